#include "views/ThumbnailLoader.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace quorel {

namespace {

QThreadPool *thumbnailPool()
{
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setObjectName(QStringLiteral("com.orvik.quorelresizer.thumbnails"));
        created->setMaxThreadCount(ThumbnailLoader::kMaxDecodesInFlight);
        qAddPostRoutine([] { thumbnailPool()->waitForDone(); });
        return created;
    }();
    return pool;
}

// The file's picture filling a square: the short side fits, the overflow is cropped around the
// centre. Done here, on the worker, so that a paint only copies pixels.
QImage makeTile(const ThumbnailLoader::Decode &decode, const QString &path, int sidePx, qreal devicePixelRatio,
                qreal cornerRadiusPx)
{
    // Twice the side leaves a wide picture's short side enough pixels to fill the square.
    const QImage picture = decode(path, std::max(128, sidePx * 2));
    if (picture.isNull())
        return {};
    const QImage scaled = picture.scaled(sidePx, sidePx, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage tile(sidePx, sidePx, QImage::Format_ARGB32_Premultiplied);
    tile.fill(Qt::transparent);
    {
        QPainter painter(&tile);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(0, 0, sidePx, sidePx), cornerRadiusPx, cornerRadiusPx);
        painter.setClipPath(shape);
        painter.drawImage(QPointF((sidePx - scaled.width()) / 2, (sidePx - scaled.height()) / 2), scaled);
    }
    tile.setDevicePixelRatio(devicePixelRatio);
    return tile;
}

} // namespace

QList<int> thumbnailRowOrder(int firstVisible, int lastVisible, int rowCount, int limit)
{
    QList<int> rows;
    if (rowCount <= 0 || limit <= 0)
        return rows;
    firstVisible = std::clamp(firstVisible, 0, rowCount - 1);
    lastVisible = std::clamp(lastVisible, firstVisible, rowCount - 1);
    rows.reserve(std::min(limit, rowCount));
    for (int row = firstVisible; row <= lastVisible && rows.size() < limit; ++row)
        rows.append(row);
    for (int distance = 1; rows.size() < limit; ++distance) {
        const int below = lastVisible + distance;
        const int above = firstVisible - distance;
        if (below >= rowCount && above < 0)
            break;
        if (below < rowCount)
            rows.append(below);
        if (above >= 0 && rows.size() < limit)
            rows.append(above);
    }
    return rows;
}

ThumbnailLoader::ThumbnailLoader(QObject *parent)
    : QObject(parent)
    , m_decode(ResizerItem::thumbnailDecoder())
    , m_cache(kDefaultCapacityBytes)
{
}

ThumbnailLoader::ThumbnailLoader(Decode decode, qsizetype capacityBytes, QObject *parent)
    : QObject(parent)
    , m_decode(std::make_shared<const Decode>(std::move(decode)))
    , m_cache(capacityBytes)
{
}

ThumbnailLoader::~ThumbnailLoader() = default;

void ThumbnailLoader::setTileSize(int sidePx, qreal devicePixelRatio, qreal cornerRadiusPx)
{
    sidePx = std::max(sidePx, 1);
    if (sidePx == m_sidePx && devicePixelRatio == m_devicePixelRatio && cornerRadiusPx == m_cornerRadiusPx)
        return;
    m_sidePx = sidePx;
    m_devicePixelRatio = devicePixelRatio;
    m_cornerRadiusPx = cornerRadiusPx;
    ++m_generation;
    m_cache.clear();
    m_inFlight.clear();
    m_failed.clear();
    startDecodes();
}

int ThumbnailLoader::tileCapacity() const
{
    const qsizetype tileBytes = qsizetype(m_sidePx) * m_sidePx * 4;
    return int(std::max<qsizetype>(1, m_cache.capacityBytes() / tileBytes));
}

void ThumbnailLoader::setWanted(const QList<Request> &wanted)
{
    m_wanted = wanted;
    m_wantedKeys.clear();
    m_wantedKeys.reserve(wanted.size());
    for (const Request &request : wanted)
        m_wantedKeys.insert(request.key);
    // The least wanted first, so that the most wanted ends up the most recently used.
    for (auto it = m_wanted.crbegin(); it != m_wanted.crend(); ++it)
        m_cache.touch(it->key);
    startDecodes();
}

QImage ThumbnailLoader::tile(const QUuid &key)
{
    return m_cache.find(key);
}

void ThumbnailLoader::startDecodes()
{
    if (!m_decode || !*m_decode)
        return;
    for (const Request &request : std::as_const(m_wanted)) {
        if (m_inFlight.size() >= kMaxDecodesInFlight)
            break;
        if (m_cache.contains(request.key) || m_inFlight.contains(request.key) || m_failed.contains(request.key))
            continue;
        m_inFlight.insert(request.key);
        QPointer<ThumbnailLoader> self(this);
        thumbnailPool()->start([self, decode = m_decode, request, generation = m_generation, side = m_sidePx,
                                dpr = m_devicePixelRatio, radius = m_cornerRadiusPx] {
            QImage tile;
            // Nothing may leave a pool task: an exception there ends the process.
            try {
                tile = makeTile(*decode, request.path, side, dpr, radius);
            } catch (...) {
                tile = {};
            }
            QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, generation, key = request.key, tile = std::move(tile)] {
                        if (self)
                            self->finishDecode(generation, key, tile);
                    },
                    Qt::QueuedConnection);
        });
    }
}

void ThumbnailLoader::finishDecode(quint64 generation, const QUuid &key, const QImage &tile)
{
    if (generation != m_generation)
        return;
    m_inFlight.remove(key);
    // A tile that scrolled away while it was made is not kept: it could push out one still wanted.
    if (!m_wantedKeys.contains(key)) {
        startDecodes();
        return;
    }
    if (tile.isNull())
        m_failed.insert(key);
    else
        m_cache.insert(key, tile);
    startDecodes();
    if (tile.isNull())
        Q_EMIT tileFailed(key);
    else
        Q_EMIT tileReady(key);
}

void ThumbnailLoader::waitForDecodes()
{
    thumbnailPool()->waitForDone();
}

} // namespace quorel
