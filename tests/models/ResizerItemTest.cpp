/*
 * Checks what a ResizerItem reports about its status, sizes and dimensions, and how its metadata
 * reaches it. Creating an item sets off a read of the source on a pool thread, and the answer
 * arrives later with the changed signal, so tests wait for that before they look at sizes. The
 * reader is one setting shared by all items; a test that replaces it must put readSourceMetadata
 * back, or the tests after it would read through the replacement.
 */
#include "models/ResizerItem.h"

#include "engine/SourceMetadataReader.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <new>

using namespace quorel;

using quorel::test::waitUntil;
using quorel::test::writeFile;
using quorel::test::writeTestImage;

namespace {

// Metadata writes the size and the dimensions together, in one change.
ResizerItemPtr createAndWaitForMetadata(const QString &path)
{
    ResizerItemPtr item = ResizerItem::create(QUrl::fromLocalFile(path));
    // Connecting after create works only because the answer is delivered through this thread's
    // events and not from within create itself.
    QSignalSpy spy(item.data(), &ResizerItem::changed);
    // EXPECT is used here because the ASSERT macros return without a value, which a function
    // returning an item does not allow.
    EXPECT_TRUE(waitUntil([&] { return spy.count() >= 1; }));
    QCoreApplication::processEvents();
    return item;
}

} // namespace

TEST(ItemProcessingStatus, TitlesIconsColoursAndEquality)
{
    struct Case {
        ItemProcessingStatus status;
        const char *title;
        const char *icon;
        StatusColor color;
    };
    const Case cases[] = {
        {ItemProcessingStatus::idle(), "Ready", "circle", StatusColor::secondary},
        {ItemProcessingStatus::queued(), "Queued", "clock", StatusColor::orange},
        {ItemProcessingStatus::processing(), "Processing", "hourglass.bottomhalf.filled", StatusColor::blue},
        {ItemProcessingStatus::completed(), "Done", "checkmark.circle.fill", StatusColor::green},
        {ItemProcessingStatus::failed("disk full"), "Error: disk full", "exclamationmark.triangle.fill",
         StatusColor::red},
        {ItemProcessingStatus::cancelled(), "Cancelled", "xmark.circle", StatusColor::gray},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.status.title(), QString::fromUtf8(c.title));
        EXPECT_EQ(c.status.iconName(), QString::fromUtf8(c.icon));
        EXPECT_EQ(c.status.color(), c.color);
        // Each status is compared with every row, itself included. Two are equal only when both
        // references name the same row, which the address comparison tells.
        for (const Case &other : cases)
            EXPECT_EQ(c.status == other.status, &c == &other);
    }
    // The error text is part of a failure's identity, so two failures with different texts are
    // different statuses.
    EXPECT_EQ(ItemProcessingStatus::failed("a"), ItemProcessingStatus::failed("a"));
    EXPECT_NE(ItemProcessingStatus::failed("a"), ItemProcessingStatus::failed("b"));
    // An empty error text must not make a failure look like another case.
    EXPECT_NE(ItemProcessingStatus::failed(""), ItemProcessingStatus::idle());
}

TEST(ResizerItem, NewItemState)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("Fotó mit Leerzeichen.png");
    ASSERT_TRUE(writeTestImage(path, 8, 6));
    // Two items for the same file still get different ids, so an id names the entry and not its
    // path.
    const ResizerItemPtr a = ResizerItem::create(QUrl::fromLocalFile(path));
    const ResizerItemPtr b = ResizerItem::create(QUrl::fromLocalFile(path));
    EXPECT_NE(a->id(), b->id());
    EXPECT_EQ(a->fileName(), "Fotó mit Leerzeichen.png");
    EXPECT_EQ(a->status(), ItemProcessingStatus::idle());
    EXPECT_EQ(a->stageDescription(), "Ready");
    EXPECT_EQ(a->progress(), 0.0);
    EXPECT_EQ(a->formattedOutputSize(), "-");
    EXPECT_FALSE(a->executionDuration());
}

TEST(ResizerItem, MetadataOfImagesAndOfFilesThatAreNot)
{
    QTemporaryDir dir;
    struct Case {
        const char *name;
        // The orientation is the EXIF value. Values 6 and 8 mean a quarter turn, so a stored 40 by
        // 30 is reported as 30 by 40; value 3 is a half turn and keeps the sides as they are.
        int width, height, orientation;
        std::optional<QSizeF> expected;
    };
    const Case images[] = {
        {"tag6.jpg", 40, 30, 6, QSizeF(30, 40)},
        {"tag8.jpg", 40, 30, 8, QSizeF(30, 40)},
        {"tag3.jpg", 40, 30, 3, QSizeF(40, 30)},
        {"plain.jpg", 40, 30, 0, QSizeF(40, 30)},
        {"plain.tif", 40, 30, 0, QSizeF(40, 30)},
        {"plain.webp", 40, 30, 0, QSizeF(40, 30)},
    };
    for (const Case &c : images) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(writeTestImage(path, c.width, c.height, c.orientation));
        const ResizerItemPtr item = createAndWaitForMetadata(path);
        EXPECT_EQ(item->originalFileSize(), QFileInfo(path).size());
        EXPECT_EQ(item->originalDimensions(), c.expected);
    }

    const QByteArray text("this is not a picture\n");
    ASSERT_TRUE(writeFile(dir.filePath("notes.png"), text));
    ASSERT_TRUE(writeFile(dir.filePath("empty.jpg"), {}));
    // A source that cannot be read as an image still has to signal a change, or the wait would run
    // out. The text file keeps its real size of 22 bytes, while the empty and the absent file both
    // report 0.
    const std::pair<QString, qint64> broken[] = {
        {dir.filePath("notes.png"), text.size()},
        {dir.filePath("empty.jpg"), 0},
        {dir.filePath("deleted before it was read.png"), 0},
    };
    for (const auto &[path, size] : broken) {
        SCOPED_TRACE(path.toStdString());
        const ResizerItemPtr item = createAndWaitForMetadata(path);
        EXPECT_EQ(item->originalFileSize(), size);
        EXPECT_FALSE(item->originalDimensions());
        EXPECT_EQ(item->formattedDimensions(), "Unknown");
    }
}

TEST(ResizerItem, MetadataOfAnItemThatIsGoneIsDropped)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.png");
    ASSERT_TRUE(writeTestImage(path, 64, 64));
    // The returned pointer is a temporary, so each item is gone by the end of its statement while
    // its read may still be pending. Answers for such items must be dropped without touching them.
    for (int i = 0; i < 50; ++i)
        ResizerItem::create(QUrl::fromLocalFile(path)); // released at once
    const ResizerItemPtr kept = createAndWaitForMetadata(path);
    EXPECT_EQ(kept->originalDimensions(), QSizeF(64, 64));
}

// Nothing may leave a metadata read: an exception thrown on a pool thread ends the process.
TEST(ResizerItem, AReaderThatThrowsCostsOnlyThatItemsMetadata)
{
    QTemporaryDir dir;
    const QString good = dir.filePath("good.png");
    const QString bad = dir.filePath("bad.png");
    ASSERT_TRUE(writeTestImage(good, 6, 4));
    ASSERT_TRUE(writeTestImage(bad, 6, 4));
    // Restoring in a destructor also covers a failed ASSERT, which returns from the middle of the
    // test.
    struct Restore {
        ~Restore() { ResizerItem::setMetadataReader(readSourceMetadata); }
    } restore;
    // The flag is atomic because a pool thread sets it, and shared because the reader's copy of
    // the pointer keeps it alive for as long as the reader exists.
    auto thrown = std::make_shared<std::atomic_bool>(false);
    ResizerItem::setMetadataReader([bad, thrown](const QString &path) {
        if (path == bad) {
            *thrown = true;
            throw std::bad_alloc();
        }
        return readSourceMetadata(path);
    });

    const ResizerItemPtr failing = ResizerItem::create(QUrl::fromLocalFile(bad));
    // The good file is created only after the throw, so its metadata shows that reading still
    // works afterwards.
    ASSERT_TRUE(waitUntil([&] { return thrown->load(); }));
    const ResizerItemPtr item = createAndWaitForMetadata(good);
    EXPECT_EQ(item->originalDimensions(), QSizeF(6, 4));
    EXPECT_FALSE(failing->originalDimensions());

    // Without a reader (the command line) an item knows its file size and nothing more.
    ResizerItem::setMetadataReader({});
    // Even with an empty reader the item signals a change, this time with the file size alone.
    const ResizerItemPtr plain = ResizerItem::create(QUrl::fromLocalFile(good));
    QSignalSpy spy(plain.data(), &ResizerItem::changed);
    ASSERT_TRUE(waitUntil([&] { return spy.count() >= 1; }));
    EXPECT_EQ(plain->originalFileSize(), QFileInfo(good).size());
    EXPECT_FALSE(plain->originalDimensions());
}

// A large drop is read in batches; each item gets the answer for its own path, whichever batch
// and whichever place in it its path had.
TEST(ResizerItem, ABatchReaderAnswersEachItemWithItsOwnMetadata)
{
    struct Restore {
        ~Restore() { ResizerItem::setMetadataReader(readSourceMetadata); }
    } restore;
    auto largestBatch = std::make_shared<std::atomic_int>(0);
    // Readers wait until every item is there, so that they find many waiting whatever the speed
    // of this machine; else a reader as fast as the items come takes them one by one.
    auto allCreated = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the reader and waited on by several threads at once,
    // which a plain future does not allow.
    const std::shared_future<void> created = allCreated->get_future().share();
    ResizerItem::setMetadataBatchReader([largestBatch, created](const QStringList &paths) {
        created.wait();
        int seen = largestBatch->load();
        // Keeps the largest batch size seen by any thread. A failed exchange reloads seen: if 3 is
        // stored, this batch has 10 and another thread stores 12 first, seen becomes 12 and the
        // loop ends without lowering it.
        while (seen < paths.size() && !largestBatch->compare_exchange_weak(seen, int(paths.size()))) {
        }
        std::vector<SourceMetadata> answers;
        // The answer is made from the path itself: /nowhere/37 gets a width of 37. An answer
        // handed to the wrong item would therefore show up as a wrong width.
        for (const QString &path : paths)
            answers.push_back({path.size(), QSizeF(path.section(QLatin1Char('/'), -1).toInt(), 1), {}});
        return answers;
    });
    std::vector<ResizerItemPtr> items;
    for (int i = 1; i <= 500; ++i)
        items.push_back(ResizerItem::create(QUrl::fromLocalFile(QStringLiteral("/nowhere/%1").arg(i))));
    // This must come before the wait below, as no reader gives an answer until the promise is
    // fulfilled.
    allCreated->set_value();
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(items.begin(), items.end(), [](const ResizerItemPtr &item) {
            return item->originalDimensions().has_value();
        });
    }));
    for (int i = 1; i <= 500; ++i)
        EXPECT_EQ(items[std::size_t(i - 1)]->originalDimensions(), QSizeF(i, 1));
    // More than one path in a call shows that reads were really grouped; the upper limit is the
    // item class's own constant.
    EXPECT_GT(largestBatch->load(), 1);
    EXPECT_LE(largestBatch->load(), ResizerItem::kMetadataBatch);
}

TEST(ResizerItem, FormattedDimensions)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("hd.png");
    ASSERT_TRUE(writeTestImage(path, 1920, 1080));
    const ResizerItemPtr item = createAndWaitForMetadata(path);
    EXPECT_EQ(item->formattedDimensions(), QStringLiteral("1920 \u00D7 1080"));
    // The fraction is cut off and not rounded, so 7680.9 is shown as 7680. The arrow and the
    // second pair appear once output dimensions are set.
    item->setOutputDimensions(QSizeF(7680.9, 4320));
    EXPECT_EQ(item->formattedDimensions(), QStringLiteral("1920 \u00D7 1080 \u2192 7680 \u00D7 4320"));
    item->setOutputFileSize(2'500'000);
    EXPECT_EQ(item->formattedOutputSize(), "2.5 MB");
}

TEST(ResizerItem, ByteCountFormatting)
{
    // Units go up in steps of 1000. KB has no decimals, MB at most one, GB and TB at most two, and
    // trailing zeros are dropped: 1,560,000 gives 1.6 MB and 2,000,000,000 gives 2 GB. Rounding
    // can carry into the next unit: 999,499 stays at 999 KB, but 999,999 would round to 1000 KB
    // and is shown as 1 MB.
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},          {999, "999 bytes"},
        {1000, "1 KB"},          {1499, "1 KB"},         {1500, "2 KB"},
        {999'499, "999 KB"},     {999'999, "1 MB"},      {1'000'000, "1 MB"},
        {1'560'000, "1.6 MB"},   {12'345'678, "12.3 MB"}, {1'234'567'890, "1.23 GB"},
        {2'000'000'000, "2 GB"}, {3'210'000'000'000, "3.21 TB"},
    };
    for (const auto &[bytes, expected] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(formatByteCount(bytes), QString::fromLatin1(expected));
    }
}
