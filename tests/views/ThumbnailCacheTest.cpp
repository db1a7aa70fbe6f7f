#include "views/ThumbnailCache.h"
#include "views/ThumbnailLoader.h"

#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

using namespace quorel;
using quorel::test::waitUntil;
using quorel::test::writeTestImage;

namespace {

// 10 x 10 ARGB32: 400 bytes.
QImage tileOf(int widthPx = 10)
{
    QImage tile(widthPx, 10, QImage::Format_ARGB32_Premultiplied);
    tile.fill(Qt::red);
    return tile;
}

} // namespace

TEST(ThumbnailCache, StaysWithinItsBytesAndEvictsTheLeastRecentlyUsed)
{
    ThumbnailCache cache(1200);
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid(), d = QUuid::createUuid(),
                e = QUuid::createUuid();
    cache.insert(a, tileOf());
    cache.insert(b, tileOf());
    cache.insert(c, tileOf());
    EXPECT_EQ(cache.sizeBytes(), 1200);
    EXPECT_FALSE(cache.find(a).isNull()); // a is now the most recent; b the least

    cache.insert(d, tileOf());
    EXPECT_FALSE(cache.contains(b));
    EXPECT_TRUE(cache.contains(a) && cache.contains(c) && cache.contains(d));
    EXPECT_EQ(cache.sizeBytes(), 1200);

    // Recency now d, a, c: a tile twice the size pushes out the two oldest.
    cache.touch(a);
    cache.insert(e, tileOf(20));
    EXPECT_FALSE(cache.contains(c));
    EXPECT_FALSE(cache.contains(d));
    EXPECT_TRUE(cache.contains(a) && cache.contains(e));
    EXPECT_EQ(cache.sizeBytes(), 1200);

    // Replacing a tile counts its bytes once; one larger than the whole cache is not kept and
    // pushes nothing out.
    cache.insert(a, tileOf());
    EXPECT_EQ(cache.sizeBytes(), 1200);
    cache.insert(b, tileOf(40));
    EXPECT_FALSE(cache.contains(b));
    EXPECT_EQ(cache.count(), 2);
    cache.remove(e);
    EXPECT_EQ(cache.sizeBytes(), 400);
    EXPECT_TRUE(cache.find(e).isNull());
}

TEST(ThumbnailCache, RowsOnScreenComeFirstThenTheNearestBelowBeforeAbove)
{
    struct Case {
        const char *name;
        int first, last, count, limit;
        QList<int> expected;
    };
    const Case cases[] = {
        {"middle", 10, 12, 100, 7, {10, 11, 12, 13, 9, 14, 8}},
        {"top", 0, 2, 10, 6, {0, 1, 2, 3, 4, 5}},
        {"bottom", 7, 9, 10, 5, {7, 8, 9, 6, 5}},
        {"fewer rows than the limit", 0, 1, 3, 10, {0, 1, 2}},
        {"limit below the screen", 0, 5, 10, 3, {0, 1, 2}},
        {"no rows", -1, -1, 0, 10, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thumbnailRowOrder(c.first, c.last, c.count, c.limit), c.expected);
    }
}

// A scroll replaces what is wanted: what was asked for before and not started is never decoded,
// the newly wanted rows all get their tiles, and the cache keeps them over the rows scrolled away.
TEST(ThumbnailLoader, AScrollDropsRequestsNotStartedAndKeepsTheRowsOnScreen)
{
    QTemporaryDir dir;
    std::mutex mutex;
    QStringList decoded;
    // The decodes of the old rows wait until the scroll has happened, however slow this machine.
    std::promise<void> scrolled;
    const std::shared_future<void> afterScroll = scrolled.get_future().share();
    const auto codec = ResizerItem::thumbnailDecoder();
    ThumbnailLoader loader(
            [&](const QString &path, int maxSidePx) {
                {
                    std::lock_guard lock(mutex);
                    decoded << path;
                }
                if (path.contains("before"))
                    afterScroll.wait();
                return (*codec)(path, maxSidePx);
            },
            6 * 16 * 16 * 4, nullptr);
    loader.setTileSize(16, 1.0);
    ASSERT_EQ(loader.tileCapacity(), 6);

    auto requests = [&](const QString &prefix, int count) {
        QList<ThumbnailLoader::Request> list;
        for (int i = 0; i < count; ++i) {
            const QString path = dir.filePath(QStringLiteral("%1%2.png").arg(prefix).arg(i));
            EXPECT_TRUE(writeTestImage(path, 24, 12));
            list.append({QUuid::createUuid(), path});
        }
        return list;
    };
    const QList<ThumbnailLoader::Request> before = requests("before", 6);
    const QList<ThumbnailLoader::Request> after = requests("after", 6);
    QSignalSpy ready(&loader, &ThumbnailLoader::tileReady);

    loader.setWanted(before);
    loader.setWanted(after);
    scrolled.set_value();
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(after.begin(), after.end(), [&](const auto &r) { return loader.hasTile(r.key); });
    }));
    ThumbnailLoader::waitForDecodes();
    QCoreApplication::processEvents();

    std::lock_guard lock(mutex);
    // At most the two decodes started before the scroll ran for the old rows.
    const auto stale =
            std::count_if(decoded.begin(), decoded.end(), [](const QString &p) { return p.contains("before"); });
    EXPECT_LE(stale, ThumbnailLoader::kMaxDecodesInFlight);
    EXPECT_EQ(decoded.size(), stale + after.size());
    for (const auto &r : before)
        EXPECT_FALSE(loader.hasTile(r.key)); // made after it scrolled away: not kept
    EXPECT_EQ(ready.size(), after.size());
    const QImage tile = loader.tile(after.first().key);
    EXPECT_EQ(tile.size(), QSize(16, 16));
    EXPECT_EQ(tile.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_LE(loader.cachedBytes(), 6 * 16 * 16 * 4);
}

// Every wanted tile is made and kept when they fit; wanting more rows than fit is not asked of
// the loader (the list caps the request at tileCapacity()), so scrolling back re-makes only
// what was pushed out: the least recently wanted.
TEST(ThumbnailLoader, TheRowsWantedLastAreTheOnesKept)
{
    QTemporaryDir dir;
    std::atomic_int decodes = 0;
    const auto codec = ResizerItem::thumbnailDecoder();
    ThumbnailLoader loader(
            [&](const QString &path, int maxSidePx) {
                ++decodes;
                return (*codec)(path, maxSidePx);
            },
            3 * 8 * 8 * 4, nullptr);
    loader.setTileSize(8, 1.0);
    QList<ThumbnailLoader::Request> rows;
    for (int i = 0; i < 5; ++i) {
        const QString path = dir.filePath(QStringLiteral("r%1.png").arg(i));
        ASSERT_TRUE(writeTestImage(path, 8, 8));
        rows.append({QUuid::createUuid(), path});
    }
    auto wantAndWait = [&](QList<ThumbnailLoader::Request> wanted) {
        loader.setWanted(wanted);
        return waitUntil([&] {
            return std::all_of(wanted.begin(), wanted.end(), [&](const auto &r) { return loader.hasTile(r.key); });
        });
    };
    ASSERT_TRUE(wantAndWait({rows[0], rows[1], rows[2]}));
    ASSERT_TRUE(wantAndWait({rows[2], rows[3], rows[4]}));
    // Rows 0 and 1 went; row 2, wanted again, stayed and was not made twice.
    EXPECT_FALSE(loader.hasTile(rows[0].key));
    EXPECT_FALSE(loader.hasTile(rows[1].key));
    EXPECT_EQ(decodes.load(), 5);
    ASSERT_TRUE(wantAndWait({rows[1], rows[2], rows[3]}));
    EXPECT_EQ(decodes.load(), 6);
    EXPECT_FALSE(loader.hasTile(rows[4].key));
}
