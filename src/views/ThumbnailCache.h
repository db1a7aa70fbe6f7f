#pragma once

#include <QHash>
#include <QImage>
#include <QUuid>

#include <list>

namespace quorel {

// Decoded row thumbnails bounded in bytes. When a new tile does not fit, the least recently used
// tiles go first; rows on screen are used at every paint and at every scroll, so they go last.
class ThumbnailCache
{
public:
    explicit ThumbnailCache(qsizetype capacityBytes);

    qsizetype capacityBytes() const { return m_capacityBytes; }
    qsizetype sizeBytes() const { return m_sizeBytes; }
    qsizetype count() const { return m_index.size(); }
    bool contains(const QUuid &key) const { return m_index.contains(key); }

    // The tile, marked as just used; a null image when there is none.
    QImage find(const QUuid &key);
    // Marks a tile as just used, if it is here.
    void touch(const QUuid &key);
    // Keeps a tile as the most recently used, replacing an older one of the same key and evicting
    // the least recently used until it fits. A tile larger than the whole cache is not kept.
    void insert(const QUuid &key, const QImage &tile);
    void remove(const QUuid &key);
    void clear();

private:
    struct Entry {
        QUuid key;
        QImage tile;
    };
    using Entries = std::list<Entry>; // most recently used first

    QHash<QUuid, Entries::iterator> m_index;
    Entries m_entries;
    qsizetype m_capacityBytes;
    qsizetype m_sizeBytes = 0;
};

} // namespace quorel
