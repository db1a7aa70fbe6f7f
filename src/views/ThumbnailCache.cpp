/*
 * Pairs a list in order of use with a hash of iterators into it, so lookup, reordering and
 * eviction need no search; list iterators stay valid while other entries move or go.
 */
#include "views/ThumbnailCache.h"

namespace quorel {

ThumbnailCache::ThumbnailCache(qsizetype capacityBytes)
    : m_capacityBytes(capacityBytes)
{
}

QImage ThumbnailCache::find(const QUuid &key)
{
    const auto found = m_index.constFind(key);
    if (found == m_index.cend())
        return {};
    m_entries.splice(m_entries.begin(), m_entries, *found);
    return (*found)->tile;
}

void ThumbnailCache::touch(const QUuid &key)
{
    if (const auto found = m_index.constFind(key); found != m_index.cend())
        m_entries.splice(m_entries.begin(), m_entries, *found);
}

void ThumbnailCache::insert(const QUuid &key, const QImage &tile)
{
    // Removed before the checks, so a null or oversized tile still drops the old one.
    remove(key);
    const qsizetype bytes = tile.sizeInBytes();
    if (tile.isNull() || bytes > m_capacityBytes)
        return;
    while (m_sizeBytes + bytes > m_capacityBytes && !m_entries.empty())
        remove(m_entries.back().key);
    m_entries.push_front({key, tile});
    m_index.insert(key, m_entries.begin());
    m_sizeBytes += bytes;
}

void ThumbnailCache::remove(const QUuid &key)
{
    const auto found = m_index.find(key);
    if (found == m_index.end())
        return;
    // Subtracted first, since the size comes from the entry erased next.
    m_sizeBytes -= (*found)->tile.sizeInBytes();
    m_entries.erase(*found);
    m_index.erase(found);
}

void ThumbnailCache::clear()
{
    m_index.clear();
    m_entries.clear();
    m_sizeBytes = 0;
}

} // namespace quorel
