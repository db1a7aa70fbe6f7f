#pragma once

#include "models/ResizerItem.h"
#include "views/ThumbnailCache.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>

namespace quorel {

// Rows whose thumbnails are wanted, most wanted first: the rows on screen from the top down, then
// the rows around them, nearest first and the next one below before the one above (lists are
// mostly read downwards), at most `limit` in all.
QList<int> thumbnailRowOrder(int firstVisible, int lastVisible, int rowCount, int limit);

// Square row thumbnails made on worker threads in the order the list wants them and kept in a
// ThumbnailCache. Two workers take the wanted rows in order, and a scroll re-orders the work at
// once: what scrolled away and has not started is dropped. GUI thread only.
class ThumbnailLoader : public QObject
{
    Q_OBJECT

public:
    // An upright picture of the file whose longest side is at most maxSidePx; null when it cannot
    // be read. Runs on worker threads, several at once.
    using Decode = ResizerItem::ThumbnailDecoder;

    static constexpr qsizetype kDefaultCapacityBytes = 8 * 1024 * 1024;
    static constexpr int kMaxDecodesInFlight = 2;

    struct Request {
        QUuid key;
        QString path;
    };

    // With the decoder installed for items (ResizerItem::setThumbnailDecoder); without one no
    // thumbnail is made.
    explicit ThumbnailLoader(QObject *parent = nullptr);
    ThumbnailLoader(Decode decode, qsizetype capacityBytes, QObject *parent = nullptr);
    ~ThumbnailLoader() override;

    // Tiles are squares of sidePx device pixels with corners rounded by cornerRadiusPx (outside
    // them transparent), drawn at devicePixelRatio; a new size drops every tile.
    void setTileSize(int sidePx, qreal devicePixelRatio, qreal cornerRadiusPx = 0);
    int tileSidePx() const;
    // How many tiles of the current size the cache holds.
    int tileCapacity() const;

    // Replaces what is wanted, most wanted first, at most tileCapacity() of them. Wanted tiles
    // already made become the most recently used, in that order; requests not started that are
    // no longer wanted are dropped.
    void setWanted(const QList<Request> &wanted);
    // The tile made for `key`, marked as used; a null image until it is made.
    QImage tile(const QUuid &key);
    bool hasTile(const QUuid &key) const { return m_cache.contains(key); }
    qsizetype cachedBytes() const { return m_cache.sizeBytes(); }

    // Blocks until every decode in flight has finished (shutdown, tests).
    static void waitForDecodes();

Q_SIGNALS:
    // A wanted tile is ready (or could not be made: the row keeps its placeholder).
    void tileReady(const QUuid &key);
    void tileFailed(const QUuid &key);

private:
    struct Queue;
    static void work(const std::shared_ptr<Queue> &queue, const QPointer<ThumbnailLoader> &self);
    void finishDecode(quint64 generation, const QUuid &key, const QImage &tile);

    std::shared_ptr<Queue> m_queue;
    ThumbnailCache m_cache;
    QList<Request> m_wanted;
    QSet<QUuid> m_wantedKeys;
    QSet<QUuid> m_failed;
};

} // namespace quorel
