#include "views/ThumbnailLoader.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <deque>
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

struct TileSpec {
    int sidePx = 48;
    qreal devicePixelRatio = 1.0;
    qreal cornerRadiusPx = 0;
    quint64 generation = 0;
};

// The file's picture filling a square: the short side fits, the overflow is cropped around the
// centre, the corners are rounded. Done here, on the worker, so that a paint only copies pixels.
QImage makeTile(const ThumbnailLoader::Decode &decode, const QString &path, const TileSpec &spec)
{
    const int side = spec.sidePx;
    // Twice the side leaves a 2:1 picture's short side enough pixels to fill the square, and lets
    // a JPEG decode at 1/8 scale.
    const QImage picture = decode(path, side * 2);
    if (picture.isNull())
        return {};
    const QImage scaled = picture.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage tile(side, side, QImage::Format_ARGB32_Premultiplied);
    tile.fill(Qt::transparent);
    {
        QPainter painter(&tile);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(0, 0, side, side), spec.cornerRadiusPx, spec.cornerRadiusPx);
        painter.setClipPath(shape);
        painter.drawImage(QPointF((side - scaled.width()) / 2, (side - scaled.height()) / 2), scaled);
    }
    tile.setDevicePixelRatio(spec.devicePixelRatio);
    return tile;
}

} // namespace

// What the loader and its workers share. The workers take requests from the front of `pending`
// themselves, so a decode follows the last one without waiting for the GUI thread, and a scroll
// re-orders the work by replacing `pending`.
struct ThumbnailLoader::Queue {
    QMutex mutex;
    std::deque<Request> pending;
    QSet<QUuid> inFlight;
    int workers = 0;
    TileSpec spec;
    std::shared_ptr<const Decode> decode;
};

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
    : ThumbnailLoader(Decode(), kDefaultCapacityBytes, parent)
{
    m_queue->decode = ResizerItem::thumbnailDecoder();
}

ThumbnailLoader::ThumbnailLoader(Decode decode, qsizetype capacityBytes, QObject *parent)
    : QObject(parent)
    , m_queue(std::make_shared<Queue>())
    , m_cache(capacityBytes)
{
    if (decode)
        m_queue->decode = std::make_shared<const Decode>(std::move(decode));
}

ThumbnailLoader::~ThumbnailLoader()
{
    // Workers still running finish their decode and stop; nothing more is started for this loader.
    QMutexLocker lock(&m_queue->mutex);
    m_queue->pending.clear();
}

int ThumbnailLoader::tileSidePx() const
{
    QMutexLocker lock(&m_queue->mutex);
    return m_queue->spec.sidePx;
}

void ThumbnailLoader::setTileSize(int sidePx, qreal devicePixelRatio, qreal cornerRadiusPx)
{
    sidePx = std::max(sidePx, 1);
    {
        QMutexLocker lock(&m_queue->mutex);
        TileSpec &spec = m_queue->spec;
        if (sidePx == spec.sidePx && devicePixelRatio == spec.devicePixelRatio && cornerRadiusPx == spec.cornerRadiusPx)
            return;
        spec = {sidePx, devicePixelRatio, cornerRadiusPx, spec.generation + 1};
        // Tiles of the old size still being made are dropped when they arrive.
        m_queue->inFlight.clear();
    }
    m_cache.clear();
    m_failed.clear();
    setWanted(m_wanted);
}

int ThumbnailLoader::tileCapacity() const
{
    const qsizetype side = tileSidePx();
    return int(std::max<qsizetype>(1, m_cache.capacityBytes() / (side * side * 4)));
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

    QMutexLocker lock(&m_queue->mutex);
    m_queue->pending.clear();
    for (const Request &request : wanted) {
        if (!m_cache.contains(request.key) && !m_failed.contains(request.key)
            && !m_queue->inFlight.contains(request.key))
            m_queue->pending.push_back(request);
    }
    if (!m_queue->decode || !*m_queue->decode)
        return;
    const int more = std::min<int>(kMaxDecodesInFlight - m_queue->workers, int(m_queue->pending.size()));
    for (int i = 0; i < more; ++i) {
        ++m_queue->workers;
        thumbnailPool()->start([queue = m_queue, self = QPointer<ThumbnailLoader>(this)] { work(queue, self); });
    }
}

void ThumbnailLoader::work(const std::shared_ptr<Queue> &queue, const QPointer<ThumbnailLoader> &self)
{
    while (true) {
        Request request;
        TileSpec spec;
        {
            QMutexLocker lock(&queue->mutex);
            if (queue->pending.empty()) {
                --queue->workers;
                return;
            }
            request = std::move(queue->pending.front());
            queue->pending.pop_front();
            queue->inFlight.insert(request.key);
            spec = queue->spec;
        }
        QImage tile;
        // Nothing may leave a pool task: an exception there ends the process.
        try {
            tile = makeTile(*queue->decode, request.path, spec);
        } catch (...) {
            tile = {};
        }
        QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, generation = spec.generation, key = request.key, tile = std::move(tile)] {
                    if (self)
                        self->finishDecode(generation, key, tile);
                },
                Qt::QueuedConnection);
    }
}

QImage ThumbnailLoader::tile(const QUuid &key)
{
    return m_cache.find(key);
}

void ThumbnailLoader::finishDecode(quint64 generation, const QUuid &key, const QImage &tile)
{
    {
        QMutexLocker lock(&m_queue->mutex);
        if (generation != m_queue->spec.generation)
            return;
        m_queue->inFlight.remove(key);
    }
    // A tile that scrolled away while it was made is not kept: it could push out one still wanted.
    if (!m_wantedKeys.contains(key))
        return;
    if (tile.isNull()) {
        m_failed.insert(key);
        Q_EMIT tileFailed(key);
        return;
    }
    m_cache.insert(key, tile);
    Q_EMIT tileReady(key);
}

void ThumbnailLoader::waitForDecodes()
{
    thumbnailPool()->waitForDone();
}

} // namespace quorel
