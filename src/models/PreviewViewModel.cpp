/*
 * Loads the two images of a comparison, turns zoom, wheel and drag input into zoom, pan and
 * divider values, and fetches sharper crops of a chosen part. loadImages() decodes both files on a
 * small private pool and posts the pair back through the event loop; once that has stored the
 * paths, requestSharpRegion() can start crops from the same files. Both kinds of result carry the
 * load generation they were started under and are dropped when it has moved on. Model state is
 * touched on the GUI thread alone: workers get copies of what they need.
 */
#include "models/PreviewViewModel.h"

#include <QCoreApplication>
#include <QHashFunctions>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace quorel {

namespace {

// Preview decodes run here rather than in the global pool, so a slow region decode never waits
// behind unrelated work, and an application shutdown waits for them.
QThreadPool *previewPool()
{
    // Built on first use and never deleted, so it needs no place in the order of static
    // destruction. The post routine makes the application's teardown wait for running decodes.
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setObjectName(QStringLiteral("com.orvik.quorelresizer.preview"));
        created->setMaxThreadCount(2);
        qAddPostRoutine([] { previewPool()->waitForDone(); });
        return created;
    }();
    return pool;
}

// Regions cached per model, in KiB: a few canvas-sized pairs, so panning back and forth is instant
// without holding much beyond the two display copies.
constexpr qsizetype kRegionCacheKiB = 32 * 1024;

// The painter's native format: drawing anything else converts the whole source on every frame.
void prepareForPainting(QImage &image)
{
    if (!image.isNull())
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
}

// A cache cost in KiB, at least 1 so that a tiny image still counts. A 1920 x 1080 crop takes
// 8,294,400 bytes, or 8100 KiB, so its pair costs 16200 and two such pairs fit in the 32768 limit.
qsizetype costKiB(const QImage &image)
{
    return std::max<qsizetype>(1, image.sizeInBytes() / 1024);
}

QString localPath(const QUrl &url)
{
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

} // namespace

size_t qHash(const PreviewViewModel::RegionKey &key, size_t seed)
{
    return qHashMulti(seed, key.region.x(), key.region.y(), key.region.width(), key.region.height(), key.maxPx.width(),
                      key.maxPx.height());
}

namespace {

PreviewViewModel::Decoders &defaultDecoders()
{
    static PreviewViewModel::Decoders decoders;
    return decoders;
}

// Runs on pool threads and reads the shared decoders without a lock, which is why they have to be
// set before any model starts work. Models given their own decoders use this shared hook too.
void releaseDecodeMemory()
{
    if (const std::function<void()> &release = defaultDecoders().releaseMemory)
        release();
}

} // namespace

void PreviewViewModel::setDefaultDecoders(Decoders decoders)
{
    defaultDecoders() = std::move(decoders);
}

PreviewViewModel::PreviewViewModel(QObject *parent)
    : PreviewViewModel(defaultDecoders().display, defaultDecoders().region, parent)
{
}

PreviewViewModel::PreviewViewModel(DisplayDecode displayDecode, RegionDecode regionDecode, QObject *parent)
    : QObject(parent)
    , m_displayDecode(std::move(displayDecode))
    , m_regionDecode(std::move(regionDecode))
    , m_regionCache(kRegionCacheKiB)
{
}

PreviewViewModel::~PreviewViewModel() = default;

void PreviewViewModel::waitForDecodes()
{
    previewPool()->waitForDone();
}

QString PreviewViewModel::noOutputMessage()
{
    return QStringLiteral("No output file available to compare yet.");
}

QString PreviewViewModel::undecodableMessage()
{
    return QStringLiteral("Could not decode original or output image for preview.");
}

void PreviewViewModel::setPreviewMode(PreviewMode value)
{
    m_previewMode = value;
    Q_EMIT previewModeChanged();
    Q_EMIT changed();
}

void PreviewViewModel::setSplitRatio(double value)
{
    m_splitRatio = value;
    Q_EMIT splitRatioChanged();
    Q_EMIT changed();
}

void PreviewViewModel::setZoomScale(double value)
{
    m_zoomScale = value;
    Q_EMIT zoomScaleChanged();
    Q_EMIT changed();
    // A picture at or below fit size has nothing to pan.
    if (value <= 1.0)
        setPanOffset(QPointF(0, 0));
}

void PreviewViewModel::setPanOffset(QPointF value)
{
    m_panOffset = value;
    Q_EMIT panOffsetChanged();
    Q_EMIT changed();
}

void PreviewViewModel::setBeforeImage(const QImage &value)
{
    m_beforeImage = value;
    Q_EMIT beforeImageChanged();
    Q_EMIT changed();
}

void PreviewViewModel::setAfterImage(const QImage &value)
{
    m_afterImage = value;
    Q_EMIT afterImageChanged();
    Q_EMIT changed();
}

void PreviewViewModel::setIsLoading(bool value)
{
    m_isLoading = value;
    Q_EMIT isLoadingChanged();
    Q_EMIT changed();
}

void PreviewViewModel::setErrorMessage(const std::optional<QString> &value)
{
    m_errorMessage = value;
    Q_EMIT errorMessageChanged();
    Q_EMIT changed();
}

void PreviewViewModel::loadImages(const ResizerItemPtr &item)
{
    // Raised even for a null item, so a load still running for the previous one cannot fill in its
    // images later.
    const quint64 generation = ++m_loadGeneration;
    // A crop of the older generation returns before it resets this, so without the reset here
    // requestSharpRegion() would go on waiting for it.
    m_regionInFlight.reset();
    setIsLoading(true);
    setErrorMessage(std::nullopt);
    if (!item) {
        // Nothing to decode: the sheet shows its fallback text rather than loading forever.
        setIsLoading(false);
        return;
    }
    const QString sourcePath = item->sourcePath();
    const std::optional<QUrl> outputURL = item->outputURL();
    const QString outputPath = outputURL ? localPath(*outputURL) : QString();
    const bool hadOutput = outputURL.has_value();

    // The worker only carries this pointer along; it is tested and used on the GUI thread, where
    // the model lives.
    QPointer<PreviewViewModel> self(this);
    previewPool()->start([self, generation, sourcePath, outputPath, hadOutput, decode = m_displayDecode] {
        // One after the other, so the first decode's buffers are gone before the second starts.
        // A model without decoders shows what a file that cannot be read shows.
        DisplayImage before = decode ? decode(sourcePath) : DisplayImage{};
        prepareForPainting(before.image);
        releaseDecodeMemory();
        DisplayImage after;
        if (!outputPath.isEmpty() && decode)
            after = decode(outputPath);
        prepareForPainting(after.image);
        releaseDecodeMemory();
        // Posted to the application object, not the model, because the model may be gone by the
        // time the decode ends.
        QMetaObject::invokeMethod(
                qApp,
                [self, generation, sourcePath, outputPath, hadOutput, before = std::move(before),
                 after = std::move(after)] {
                    if (!self || self->m_loadGeneration != generation)
                        return;
                    self->m_beforePath = sourcePath;
                    self->m_afterPath = outputPath;
                    self->m_beforeFullSize = before.fullSizePx;
                    self->m_afterFullSize = after.fullSizePx;
                    self->setBeforeImage(before.image);
                    self->setAfterImage(after.image);
                    self->setIsLoading(false);
                    // One missing side is enough for a message. A remote output URL gives an empty
                    // path while hadOutput is true, so the undecodable text is shown.
                    if (before.image.isNull() || after.image.isNull())
                        self->setErrorMessage(hadOutput ? undecodableMessage() : noOutputMessage());
                },
                Qt::QueuedConnection);
    });
}

void PreviewViewModel::clearImages()
{
    ++m_loadGeneration;
    m_wantedRegion.reset();
    m_regionInFlight.reset();
    // Cache keys hold a region and a size but no file path, so crops of the old pair would match
    // requests for the next one.
    m_regionCache.clear();
    m_beforeFullSize = {};
    m_afterFullSize = {};
    m_sharpRegion = {};
    m_sharpBefore = {};
    m_sharpAfter = {};
    Q_EMIT sharpRegionChanged();
    setBeforeImage({});
    setAfterImage({});
}

void PreviewViewModel::resetZoomAndPan()
{
    setZoomScale(1.0);
    setPanOffset(QPointF(0, 0));
}

void PreviewViewModel::zoomOut()
{
    setZoomScale(std::max(m_zoomScale - kZoomStep, kMinimumZoom));
}

void PreviewViewModel::zoomIn()
{
    setZoomScale(std::min(m_zoomScale + kZoomStep, kMaximumZoom));
}

void PreviewViewModel::actualSize()
{
    setZoomScale(1.0);
    setPanOffset(QPointF(0, 0));
}

void PreviewViewModel::zoomAround(double newScale, QPointF anchor, QSizeF canvasSize)
{
    newScale = std::clamp(newScale, kMinimumZoom, kMaximumZoom);
    const QSizeF canvas(std::max(canvasSize.width(), 1.0), std::max(canvasSize.height(), 1.0));
    const QPointF centre(canvas.width() / 2, canvas.height() / 2);
    // The picture point under the anchor, relative to the picture's centre at zoom 1.
    const QPointF picturePoint = (anchor - centre - m_panOffset) / m_zoomScale;
    // Solves anchor = centre + pan + picturePoint * newScale for the pan. On an 800 x 600 canvas
    // at zoom 1 without pan, anchor (600, 300) gives picture point (200, 0); at zoom 2 the wanted
    // pan is 200 - 400 = -200 across, and 400 - 200 + 400 is 600 again.
    const QPointF wanted = anchor - centre - picturePoint * newScale;
    // Comes after the sums above, which need the old scale, and before the pan, which this call
    // resets at 1 or less.
    setZoomScale(newScale);
    if (newScale <= 1.0)
        return;
    const QPointF limit = maximumPan(newScale, canvas);
    setPanOffset(QPointF(std::clamp(wanted.x(), -limit.x(), limit.x()), std::clamp(wanted.y(), -limit.y(), limit.y())));
}

PreviewViewModel::DragInteractionMode PreviewViewModel::dragModeAt(QPointF location, QSizeF canvasSize) const
{
    // At a ratio of 0.5 on an 800-point canvas the divider is at 400, so drags starting from 376
    // to 424 move it. At zoom 1 or less every drag does, as there is nothing to pan.
    const double dividerX = m_splitRatio * std::max(canvasSize.width(), 1.0);
    if (std::abs(location.x() - dividerX) <= kDividerGrabDistance || m_zoomScale <= 1.0)
        return DragInteractionMode::split;
    return DragInteractionMode::pan;
}

void PreviewViewModel::dragChanged(QPointF startLocation, QPointF location, QPointF translation, QSizeF canvasSize)
{
    const double w = std::max(canvasSize.width(), 1.0);
    const double h = std::max(canvasSize.height(), 1.0);
    // The first change decides what the whole drag does.
    if (m_dragMode == DragInteractionMode::none) {
        // Kept until dragEnded(), so a pan that crosses the divider goes on panning. Skipping
        // dragEnded() would hand this mode to the next drag.
        m_dragMode = dragModeAt(startLocation, QSizeF(w, h));
        if (m_dragMode == DragInteractionMode::pan)
            m_dragStartPan = m_panOffset;
    }
    if (m_dragMode == DragInteractionMode::split) {
        setSplitRatio(std::clamp(location.x() / w, 0.0, 1.0));
    } else if (m_dragMode == DragInteractionMode::pan) {
        const QPointF limit = maximumPan(m_zoomScale, QSizeF(w, h));
        // The translation counts from the start of the drag, so it is added to the saved pan;
        // adding it to the current one would count earlier movement again.
        const QPointF wanted = m_dragStartPan + translation;
        setPanOffset(
                QPointF(std::clamp(wanted.x(), -limit.x(), limit.x()), std::clamp(wanted.y(), -limit.y(), limit.y())));
    }
}

void PreviewViewModel::dragEnded()
{
    m_dragMode = DragInteractionMode::none;
}

QPointF PreviewViewModel::maximumPan(double zoomScale, QSizeF canvasSize)
{
    // Half of what a canvas-sized picture gains by the zoom: 800 points wide at zoom 2 overhangs
    // by 400 on each side. The floor of 0 keeps the callers' clamp ranges valid below zoom 1.
    return QPointF(std::max(0.0, canvasSize.width() * (zoomScale - 1) * 0.5),
                   std::max(0.0, canvasSize.height() * (zoomScale - 1) * 0.5));
}

QRectF PreviewViewModel::imageRect(QSizeF imageSize, QSizeF canvasSize, double zoomScale, QPointF panOffset)
{
    if (imageSize.isEmpty() || canvasSize.isEmpty())
        return {};
    // The smaller ratio makes the whole image fit. For 4000 x 2000 pixels on an 800 x 600 canvas
    // it is 0.2, so at zoom 1 without pan the image covers 800 x 400 points from (0, 100).
    const double fit = std::min(canvasSize.width() / imageSize.width(), canvasSize.height() / imageSize.height());
    const QSizeF drawn = imageSize * fit * zoomScale;
    const QPointF centre(canvasSize.width() / 2 + panOffset.x(), canvasSize.height() / 2 + panOffset.y());
    return QRectF(centre.x() - drawn.width() / 2, centre.y() - drawn.height() / 2, drawn.width(), drawn.height());
}

void PreviewViewModel::requestSharpRegion(const QRectF &normalizedRegion, const QSize &maxPx)
{
    if (m_beforePath.isEmpty() || m_afterPath.isEmpty() || normalizedRegion.isEmpty() || maxPx.isEmpty())
        return;
    const RegionKey key{normalizedRegion, maxPx};
    // A repeated request ends here, so a region that failed to decode is not tried again while the
    // wish stays the same.
    if (m_wantedRegion && *m_wantedRegion == key)
        return;
    m_wantedRegion = key;
    if (const RegionPair *cached = m_regionCache.object(key)) {
        showSharp(key, *cached);
        return;
    }
    // One crop is decoded at a time. When A runs and B and then C are asked for, only the wish for
    // C is left when A ends, and B is skipped.
    if (!m_regionInFlight)
        startRegionDecode(key);
}

void PreviewViewModel::clearSharpRegion()
{
    m_wantedRegion.reset();
    if (m_sharpRegion.isNull())
        return;
    m_sharpRegion = {};
    m_sharpBefore = {};
    m_sharpAfter = {};
    Q_EMIT sharpRegionChanged();
    Q_EMIT changed();
}

void PreviewViewModel::startRegionDecode(const RegionKey &key)
{
    m_regionInFlight = key;
    QPointer<PreviewViewModel> self(this);
    const quint64 generation = m_loadGeneration;
    previewPool()->start(
            [self, generation, key, beforePath = m_beforePath, afterPath = m_afterPath, decode = m_regionDecode] {
                RegionPair pair;
                if (decode)
                    pair = {decode(beforePath, key.region, key.maxPx), decode(afterPath, key.region, key.maxPx)};
                prepareForPainting(pair.before);
                prepareForPainting(pair.after);
                releaseDecodeMemory();
                QMetaObject::invokeMethod(
                        qApp,
                        [self, generation, key, pair = std::move(pair)] {
                            if (!self || self->m_loadGeneration != generation)
                                return;
                            self->m_regionInFlight.reset();
                            if (!pair.before.isNull() && !pair.after.isNull()) {
                                const qsizetype cost = costKiB(pair.before) + costKiB(pair.after);
                                // QCache owns the pair and deletes it at once if its cost is above
                                // the limit, hence showing the local copy below and not a cache
                                // lookup.
                                self->m_regionCache.insert(key, new RegionPair(pair), cost);
                            }
                            if (!self->m_wantedRegion)
                                return;
                            if (*self->m_wantedRegion == key) {
                                self->showSharp(key, pair);
                            } else if (const RegionPair *cached = self->m_regionCache.object(*self->m_wantedRegion)) {
                                self->showSharp(*self->m_wantedRegion, *cached);
                            } else {
                                self->startRegionDecode(*self->m_wantedRegion);
                            }
                        },
                        Qt::QueuedConnection);
            });
}

void PreviewViewModel::showSharp(const RegionKey &key, const RegionPair &pair)
{
    if (pair.before.isNull() || pair.after.isNull())
        return;
    m_sharpRegion = key.region;
    m_sharpBefore = pair.before;
    m_sharpAfter = pair.after;
    Q_EMIT sharpRegionChanged();
    Q_EMIT changed();
}

} // namespace quorel

// Compiled here rather than with the library's other meta-objects, so a program that uses the queue
// and not the comparison (the command line) links none of this and loads no Qt Gui.
#include "moc_PreviewViewModel.cpp"
