#include "engine/JobRunner.h"
#include "engine/PathNames.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"

#include "support/StandInProcessors.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

using namespace quorel;

using quorel::test::waitUntil;
using quorel::test::writeFile;
using quorel::test::writeTestImage;

namespace {

// Shared ground for the queue tests: relative names go in and come out, so expected lists need not
// know where the temporary folder is.
class ResizerQueueTest : public ::testing::Test
{
protected:
    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    QUrl url(const QString &relative) const { return QUrl::fromLocalFile(path(relative)); }

    // Runs one intake call to its end.
    void add(const QList<QUrl> &urls)
    {
        // Attached before the call, so the end of the intake cannot be missed.
        QSignalSpy finished(&m_queue, &ResizerQueue::intakeFinished);
        m_queue.addURLs(urls);
        // An empty list starts no intake and so sends no intakeFinished; waiting for it would only
        // time out.
        if (!urls.isEmpty()) {
            ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        }
    }

    // Lists the rows in queue order. Tests about folder scans sort the result first, because the
    // file system decides the order of entries.
    QStringList names() const
    {
        QStringList result;
        for (const ResizerItemPtr &item : m_queue.items())
            result << QDir(m_dir.path()).relativeFilePath(item->sourcePath());
        return result;
    }

    // Callers pass names such as "set/one.png" without making the folder, so they rely on
    // writeTestImage() to create missing parents.
    void image(const QString &relative) { ASSERT_TRUE(writeTestImage(path(relative), 4, 4)); }

    // Declared before the queue, and therefore destroyed after it: the files are still there while
    // the queue shuts down.
    QTemporaryDir m_dir;
    ResizerQueue m_queue;
};

// root/ holds what a real photo folder may hold next to its images.
void makeMixedTree(const QString &root)
{
    ASSERT_TRUE(writeTestImage(root + "/A.PNG", 4, 4));
    ASSERT_TRUE(writeFile(root + "/notes.txt", "text"));
    ASSERT_TRUE(writeTestImage(root + "/.hidden.png", 4, 4));
    ASSERT_TRUE(writeTestImage(root + "/sub/photo.heic", 16, 16));
    // Here x.png is a folder. Its name must not make it pass for an image, and the real image
    // inside has to be found.
    ASSERT_TRUE(writeTestImage(root + "/x.png/inner.jpg", 4, 4));
    ASSERT_TRUE(writeTestImage(root + "/.cache/secret.png", 4, 4));
    // Both links point back into the tree, so a scan that followed them would reach the same
    // images a second time under other names.
    ASSERT_TRUE(QFile::link(root + "/sub", root + "/link-to-sub"));
    ASSERT_TRUE(QFile::link(root + "/A.PNG", root + "/link-to-a.png"));
}

// A chain of folders under `parent` whose full path outgrows PATH_MAX, so that even root cannot
// open its deepest levels by name; holds `fileName` at the bottom. Removed again on destruction.
class TooDeepFolder
{
public:
    // Builds the chain through directory descriptors. Each call names a single 200-character
    // folder relative to the level above, so no call ever passes the long path. With the slash, 24
    // levels come to 24 x 201 = 4824 characters, beyond the 4096 of PATH_MAX on Linux, while each
    // name stays under the usual limit of 255.
    TooDeepFolder(const QString &parent, const char *fileName)
    {
        // Entry 0 is the existing parent folder; entry i is the i-th folder made below it.
        m_levels.push_back(::open(QFile::encodeName(parent).constData(), O_DIRECTORY | O_RDONLY));
        // Stops at the first folder that cannot be opened. The negative descriptor is then last in
        // the list, no file is made, and isValid() returns false.
        for (int level = 0; level < 24 && m_levels.back() >= 0; ++level) {
            ::mkdirat(m_levels.back(), kName.c_str(), 0755);
            m_levels.push_back(::openat(m_levels.back(), kName.c_str(), O_DIRECTORY | O_RDONLY));
        }
        if (m_levels.back() >= 0) {
            const int file = ::openat(m_levels.back(), fileName, O_CREAT | O_WRONLY, 0644);
            m_created = file >= 0;
            ::close(file);
            // Keeps the pointer and not a copy, so the name must outlive this object. The callers
            // pass string literals.
            m_fileName = fileName;
        }
    }
    // Must run before the fixture's temporary folder is cleaned up, since the deepest levels
    // cannot be reached by their full path. A local object in the test body guarantees that order.
    ~TooDeepFolder()
    {
        // The file goes first, because a folder can be removed only when it is empty.
        if (m_created)
            ::unlinkat(m_levels.back(), m_fileName, 0);
        // Works from the bottom up: level i is closed and then removed through the descriptor of
        // level i - 1, which is still open. The loop ends before entry 0, so the parent folder is
        // closed but not removed.
        for (size_t i = m_levels.size() - 1; i > 0; --i) {
            ::close(m_levels[i]);
            ::unlinkat(m_levels[i - 1], kName.c_str(), AT_REMOVEDIR);
        }
        ::close(m_levels.front());
    }
    // Check this before relying on the folder; without it, a chain that could not be built would
    // look like a scan that skipped it.
    bool isValid() const { return m_created; }

private:
    // 200 characters per level. A test that spells out the deep path must use the same length and
    // the same number of levels.
    inline static const std::string kName = std::string(200, 'd');
    std::vector<int> m_levels;
    const char *m_fileName = nullptr;
    bool m_created = false;
};

} // namespace

TEST_F(ResizerQueueTest, FolderScanGoesOnPastFoldersItCannotRead)
{
    // Several siblings, so whatever order the file system lists them in, some come after the
    // folder that cannot be read.
    QStringList expected;
    for (const char *folder : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        image(QStringLiteral("root/%1/in-%1.png").arg(folder));
        expected << QStringLiteral("root/%1/in-%1.png").arg(folder);
    }
    // Lies beside the top of the deep chain: what can be read in that folder has to be found
    // although the scan fails further down.
    image("root/deep/top.png");
    expected << "root/deep/top.png";
    // lost.png is left out of the expected list on purpose, since no scan by path can reach it.
    const TooDeepFolder deep(path("root/deep"), "lost.png");
    ASSERT_TRUE(deep.isValid());
    // Permissions stop everyone but root; the folder beyond PATH_MAX stops root as well.
    image("root/locked/hidden-by-mode.png");
    ASSERT_EQ(::chmod(QFile::encodeName(path("root/locked")).constData(), 0), 0);
    // Mode bits do not hold back root, so under root the locked folder is read and its image
    // counts as found.
    if (::geteuid() == 0)
        expected << "root/locked/hidden-by-mode.png";

    // The mode is put back right after the scan and before the comparison, because the temporary
    // folder could not be removed by an ordinary user otherwise.
    add({url("root")});
    ::chmod(QFile::encodeName(path("root/locked")).constData(), 0755);
    QStringList found = names();
    found.sort();
    expected.sort();
    EXPECT_EQ(found, expected);
}

TEST_F(ResizerQueueTest, FolderScanTakesVisibleSupportedRegularFiles)
{
    makeMixedTree(path("root"));
    add({url("root")});
    QStringList found = names();
    found.sort();
    // No text file, nothing hidden, the folder named like an image entered, links not followed.
    EXPECT_EQ(found, QStringList({"root/A.PNG", "root/sub/photo.heic", "root/x.png/inner.jpg"}));
    // Taking files in starts no work: the rows wait as idle until a batch is started.
    for (const ResizerItemPtr &item : m_queue.items())
        EXPECT_EQ(item->status(), ItemProcessingStatus::idle());
}

TEST_F(ResizerQueueTest, DuplicatesAreTakenOnce)
{
    image("set/one.png");
    image("set/two.jpg");
    image("Ünïcode name with spaces.jpeg");
    struct Case {
        const char *name;
        // The outer list holds one entry per addURLs() call, the inner one the URLs of that call,
        // so repeats within a call and between calls are both covered.
        QList<QList<QUrl>> calls;
        int expected;
    };
    // Files are compared by cleaned path: "set/../set/./one.png" is the same file as
    // "set/one.png". A folder counts as its images, so "set" together with "set/one.png" gives 2
    // rows and not 3.
    const Case cases[] = {
        {"same folder twice", {{url("set")}, {url("set")}}, 2},
        {"folder and its file together", {{url("set"), url("set/one.png")}}, 2},
        {"file then its folder", {{url("set/one.png")}, {url("set")}}, 2},
        {"same file twice in one call", {{url("set/two.jpg"), url("set/two.jpg")}}, 1},
        {"dot-dot path to a queued file", {{url("set/one.png")}, {url("set/../set/./one.png")}}, 1},
        {"non-ASCII name with spaces", {{url("Ünïcode name with spaces.jpeg"), url("Ünïcode name with spaces.jpeg")}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing must also forget which paths were taken, or the next case would find its files
        // refused as duplicates.
        m_queue.clearAll();
        for (const QList<QUrl> &call : c.calls)
            add(call);
        EXPECT_EQ(m_queue.items().size(), c.expected);
    }
}

TEST_F(ResizerQueueTest, OverlappingIntakeCallsAppendEachFileOnce)
{
    image("a.png");
    image("b.png");
    QSignalSpy finished(&m_queue, &ResizerQueue::intakeFinished);
    // No event loop runs between the two calls, so the second starts before the first has shown
    // its rows. Comparing with the visible rows at call time would not be enough to keep a.png and
    // b.png single.
    m_queue.addURLs({url("a.png"), url("b.png")});
    m_queue.addURLs({url("b.png"), url("a.png")});
    // Both calls report their end, even though one of them may have had nothing left to add.
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }));
    EXPECT_EQ(m_queue.items().size(), 2);
}

TEST_F(ResizerQueueTest, OneChangePerIntakeAndSelectionRule)
{
    image("a.png");
    image("b.png");
    image("c.png");
    QSignalSpy inserted(&m_queue, &ResizerQueue::itemsInserted);
    QSignalSpy aboutToInsert(&m_queue, &ResizerQueue::itemsAboutToBeInserted);
    add({url("a.png"), url("b.png")});
    EXPECT_EQ(inserted.count(), 1);
    ASSERT_EQ(aboutToInsert.count(), 1);
    // The signal carries the first and last index, both included: two files in an empty queue are
    // 0 and 1.
    EXPECT_EQ(aboutToInsert.first().at(0).value<qsizetype>(), 0);
    EXPECT_EQ(aboutToInsert.first().at(1).value<qsizetype>(), 1);
    EXPECT_EQ(names(), QStringList({"a.png", "b.png"}));
    // Nothing was selected before, so the intake selects the first row.
    EXPECT_EQ(m_queue.selectedItemId(), m_queue.items().at(0)->id());

    // An existing selection stays where the user put it when more files arrive.
    m_queue.setSelectedItemId(m_queue.items().at(1)->id());
    add({url("c.png")});
    EXPECT_EQ(m_queue.selectedItemId(), m_queue.items().at(1)->id());

    // With nothing selected, the first item of the queue is chosen, not the new one.
    m_queue.setSelectedItemId(std::nullopt);
    image("d.png");
    add({url("d.png")});
    EXPECT_EQ(m_queue.selectedItemId(), m_queue.items().at(0)->id());
}

// A large folder arrives in parts, so the first rows show at once: a first screenful, then larger
// parts, each appended in the order of the scan, and the intake ends once, after the last.
TEST_F(ResizerQueueTest, ALargeIntakeArrivesInPartsInScanOrderAndEndsOnce)
{
    // Sized for exactly three parts: a full first one, a full larger one, and a rest of 7.
    const int count = int(ResizerQueue::kFirstIntakePart + ResizerQueue::kIntakePart + 7);
    image("source.png");
    ASSERT_TRUE(QDir().mkpath(path("many")));
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i) {
        // Hard links: distinct regular files, made quickly.
        const QString name = QStringLiteral("many/%1.png").arg(i, 4, 10, QLatin1Char('0'));
        const QByteArray source = QFile::encodeName(path("source.png"));
        ASSERT_EQ(::link(source.constData(), QFile::encodeName(path(name)).constData()), 0);
        urls << url(name);
    }
    QSignalSpy aboutToInsert(&m_queue, &ResizerQueue::itemsAboutToBeInserted);
    QSignalSpy finished(&m_queue, &ResizerQueue::intakeFinished);
    // Records isTakingIn() at the moment each part is announced, which cannot be asked afterwards.
    std::vector<bool> takingInAtEachPart;
    QObject::connect(&m_queue, &ResizerQueue::itemsInserted, &m_queue,
                     [&] { takingInAtEachPart.push_back(m_queue.isTakingIn()); });
    m_queue.addURLs(urls);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));

    ASSERT_EQ(aboutToInsert.count(), 3);
    // First and last row of each part, both included. Each part starts one past the end of the
    // part before it, and the last ends at count - 1, so there is neither a gap nor an overlap.
    const std::pair<qsizetype, qsizetype> parts[] = {
        {0, ResizerQueue::kFirstIntakePart - 1},
        {ResizerQueue::kFirstIntakePart, ResizerQueue::kFirstIntakePart + ResizerQueue::kIntakePart - 1},
        {ResizerQueue::kFirstIntakePart + ResizerQueue::kIntakePart, count - 1},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(aboutToInsert.at(i).at(0).value<qsizetype>(), parts[i].first);
        EXPECT_EQ(aboutToInsert.at(i).at(1).value<qsizetype>(), parts[i].second);
    }
    // The flag is already down when the last part is announced, so a listener can tell from it
    // that no more rows will follow.
    EXPECT_EQ(takingInAtEachPart, std::vector<bool>({true, true, false}));
    ASSERT_EQ(m_queue.items().size(), count);
    // Named files keep the order they were named in.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(m_queue.items().at(i)->sourcePath(), urls.at(i).toLocalFile());
    EXPECT_EQ(m_queue.selectedItemId(), m_queue.items().first()->id());
    // Gives a second, mistaken intakeFinished the chance to arrive before the count is checked
    // once more.
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(ResizerQueueTest, NothingToTakeChangesNothing)
{
    ASSERT_TRUE(writeFile(path("readme.txt"), "x"));
    image("keep.png");
    add({url("keep.png")});
    // With the selection cleared, an intake that adds nothing but still applies the selection rule
    // would be caught, because it would pick the first row again.
    m_queue.setSelectedItemId(std::nullopt);

    QSignalSpy changed(&m_queue, &ResizerQueue::changed);
    add({});
    // The dot is the temporary folder itself. It holds readme.txt, which is not an image, and
    // keep.png, which is already queued, so there is nothing new in it.
    add({url("readme.txt"), url(".")});
    QDir().mkpath(path("empty"));
    add({url("empty")});
    EXPECT_EQ(m_queue.items().size(), 1);
    EXPECT_FALSE(m_queue.selectedItemId());
    EXPECT_EQ(changed.count(), 0);
}

// A path the user named that is gone or out of reach by the time it is taken in (a dropped file
// moved away meanwhile, a dangling link, a path beyond PATH_MAX that even root cannot open) is a
// row that fails saying why when the batch runs, never a drop that silently does nothing.
TEST_F(ResizerQueueTest, PathsThatCannotBeReadBecomeFailedRowsThatSayWhy)
{
    // The link exists but its target does not, so the failure shows up when the file is opened and
    // not when the folder is listed.
    ASSERT_EQ(::symlink("nowhere.png", QFile::encodeName(path("dangling.png")).constData()), 0);
    ASSERT_TRUE(QDir().mkpath(path("deep")));
    const TooDeepFolder deep(path("deep"), "lost.png");
    ASSERT_TRUE(deep.isValid());
    // Spells out the path that TooDeepFolder built: 24 folders of 200 letters. Both numbers must
    // match that class, or the path would be merely missing and fail with another message.
    QString tooDeep = path("deep");
    for (int level = 0; level < 24; ++level)
        tooDeep += '/' + QString(200, 'd');
    tooDeep += "/lost.png";

    add({url("vanished.png"), url("dangling.png"), QUrl::fromLocalFile(tooDeep)});
    ASSERT_EQ(m_queue.items().size(), 3);
    // The real runner is used here because the texts below come from actually trying to open the
    // files.
    m_queue.setItemProcessor(&JobRunner::shared());
    ResizerOptions options;
    options.setMode(ProcessingMode::precisionResize);
    m_queue.startProcessing(options);
    ASSERT_TRUE(waitUntil([&] { return !m_queue.isProcessing(); }, std::chrono::minutes(1)));
    // The message names the file without its folder and ends with the system's reason: a missing
    // file and a dangling link read the same, while the long path has a reason of its own.
    const QString expected[] = {
            "Could not open 'vanished.png': No such file or directory.",
            "Could not open 'dangling.png': No such file or directory.",
            "Could not open 'lost.png': File name too long.",
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_queue.items().at(i)->status(), ItemProcessingStatus::failed(expected[i]));
    EXPECT_EQ(m_queue.failedCount(), 3);
}

TEST_F(ResizerQueueTest, RemoveItem)
{
    image("a.png");
    image("b.png");
    image("c.png");
    add({url("a.png"), url("b.png"), url("c.png")});
    // A copy of the list, so rows can still be looked at and changed after the queue has dropped
    // them.
    const QList<ResizerItemPtr> items = m_queue.items();
    // The status is set by hand, without a batch: it alone protects the row from removal and gives
    // currentProcessingIndex() its answer.
    items[2]->setStatus(ItemProcessingStatus::processing());

    m_queue.removeItem(items[2]->id()); // being processed
    // An id the queue does not know is ignored.
    m_queue.removeItem(QUuid::createUuid());
    EXPECT_EQ(m_queue.items().size(), 3);

    m_queue.setSelectedItemId(items[1]->id());
    // Removing a row above the running one moves it from index 2 to 1, and the processing index
    // has to follow. The selection goes by id and is unaffected.
    m_queue.removeItem(items[0]->id());
    EXPECT_EQ(m_queue.selectedItemId(), items[1]->id());
    EXPECT_EQ(m_queue.currentProcessingIndex(), 1);

    // This time the selected row itself goes, so the selection passes to the remaining one, which
    // is now at index 0.
    m_queue.removeItem(items[1]->id());
    EXPECT_EQ(m_queue.selectedItemId(), items[2]->id());
    EXPECT_EQ(m_queue.currentProcessingIndex(), 0);

    // Once it is no longer processing the row can be removed, and with an empty queue both the
    // selection and the processing index have no value.
    items[2]->setStatus(ItemProcessingStatus::failed("x"));
    m_queue.removeItem(items[2]->id());
    EXPECT_TRUE(m_queue.items().isEmpty());
    EXPECT_FALSE(m_queue.selectedItemId());
    EXPECT_FALSE(m_queue.currentProcessingIndex());
}

TEST_F(ResizerQueueTest, ClearCompletedKeepsEverythingElseInOrder)
{
    const QStringList files{"done1.png", "failed.png", "done2.png", "cancelled.png", "idle.png", "queued.png"};
    QList<QUrl> urls;
    for (const QString &file : files) {
        image(file);
        urls << url(file);
    }
    add(urls);
    const QList<ResizerItemPtr> items = m_queue.items();
    items[0]->setStatus(ItemProcessingStatus::completed());
    items[1]->setStatus(ItemProcessingStatus::failed("x"));
    items[2]->setStatus(ItemProcessingStatus::completed());
    items[3]->setStatus(ItemProcessingStatus::cancelled());
    items[5]->setStatus(ItemProcessingStatus::queued());

    // During a batch nothing is cleared.
    quorel::test::HeldProcessor processor;
    ResizerOptions options;
    m_queue.setItemProcessor(&processor);
    // The held processor keeps the batch open, so clearCompleted() is really called while the
    // queue is processing.
    m_queue.startProcessing(options);
    ASSERT_TRUE(m_queue.isProcessing());
    m_queue.clearCompleted();
    EXPECT_EQ(m_queue.items().size(), 6);
    m_queue.stopProcessing();
    // The processor is local while the queue belongs to the fixture and lives longer, so the
    // pointer is taken back before it dangles.
    m_queue.setItemProcessor(nullptr);
    // The batch and its stop touched the rows that were waiting, so both are set back by hand to
    // have one of each status for the clearing below.
    items[4]->setStatus(ItemProcessingStatus::idle());
    items[5]->setStatus(ItemProcessingStatus::queued());

    m_queue.setSelectedItemId(items[3]->id());
    m_queue.clearCompleted();
    EXPECT_EQ(names(), QStringList({"failed.png", "cancelled.png", "idle.png", "queued.png"}));
    EXPECT_EQ(m_queue.selectedItemId(), items[3]->id());

    // Now the selected row is itself cleared. failed.png was first, so the selection moves to
    // cancelled.png, the new first row.
    items[1]->setStatus(ItemProcessingStatus::completed());
    m_queue.setSelectedItemId(items[1]->id());
    m_queue.clearCompleted();
    EXPECT_EQ(m_queue.selectedItemId(), items[3]->id());
}

TEST_F(ResizerQueueTest, ClearAllDuringABatchStopsItAndEmptiesTheQueue)
{
    image("a.png");
    image("b.png");
    add({url("a.png"), url("b.png")});
    // These pointers keep the two items alive after the queue is emptied, so their final status
    // can be read.
    const QList<ResizerItemPtr> items = m_queue.items();
    quorel::test::HeldProcessor processor;
    ResizerOptions options;
    m_queue.setItemProcessor(&processor);
    m_queue.startProcessing(options);
    ASSERT_EQ(items[0]->status(), ItemProcessingStatus::processing());
    // A retry during a running batch waits its turn, which gives one running and one queued row
    // for clearAll() to deal with.
    m_queue.retryItem(items[1]->id(), options); // queued behind the running one
    ASSERT_EQ(items[1]->status(), ItemProcessingStatus::queued());
    m_queue.showPreview(items[0]);

    m_queue.clearAll();
    EXPECT_TRUE(m_queue.items().isEmpty());
    EXPECT_FALSE(m_queue.selectedItemId());
    EXPECT_FALSE(m_queue.currentProcessingIndex());
    EXPECT_FALSE(m_queue.isProcessing());
    // The running row ends as cancelled, and the one still waiting shows "Stopped".
    EXPECT_EQ(items[0]->status(), ItemProcessingStatus::cancelled());
    EXPECT_EQ(items[1]->stageDescription(), "Stopped");
    // The preview is the sheet's business, not the queue's.
    EXPECT_EQ(m_queue.previewItem(), items[0]);
    EXPECT_TRUE(m_queue.isShowingPreview());
    m_queue.setItemProcessor(nullptr);
}

TEST_F(ResizerQueueTest, DropsTakeFileUrlsOnly)
{
    image("dropped.webp");
    QMimeData text;
    // The text is the path of a real image, yet plain text is not a drop of files and must add
    // nothing.
    text.setText(path("dropped.webp"));
    m_queue.handleDrop(&text);
    QMimeData web;
    web.setUrls({QUrl("https://example.invalid/a.png")});
    m_queue.handleDrop(&web);
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_queue.items().isEmpty());

    QMimeData files;
    // In a mixed drop the web address is passed over and the local file is still taken.
    files.setUrls({QUrl("https://example.invalid/b.png"), url("dropped.webp")});
    QSignalSpy finished(&m_queue, &ResizerQueue::intakeFinished);
    m_queue.handleDrop(&files);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(names(), QStringList({"dropped.webp"}));
}

TEST_F(ResizerQueueTest, OpenPanelsAddWhatTheUserChose)
{
    image("photos/a.gif");
    image("picked.bmp");
    // A genuine image of a type outside the supported extensions, so it is refused for its type
    // and not for its content.
    ASSERT_TRUE(writeTestImage(path("other.ppm"), 4, 4));
    QList<ResizerQueue::OpenPanel> asked;
    QList<QUrl> answer;
    // The presenter stands in for the file dialog. It reads answer when it is called, so changing
    // the variable sets what the next panel returns.
    m_queue.setOpenPanelPresenter([&](ResizerQueue::OpenPanel kind) {
        asked << kind;
        return answer;
    });
    QSignalSpy finished(&m_queue, &ResizerQueue::intakeFinished);

    // answer is still empty, as after a cancelled dialog. That starts no intake, which is why the
    // first intakeFinished belongs to the call after it.
    m_queue.presentOpenFilesPanel(); // cancelled
    answer = {url("other.ppm")};     // an image, but not one we take
    m_queue.presentOpenFilesPanel();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_TRUE(m_queue.items().isEmpty());

    answer = {url("picked.bmp")};
    m_queue.presentOpenFilesPanel();
    answer = {url("photos")};
    m_queue.presentOpenFolderPanel();
    // One end from the refused file plus two from these panels makes 3. The rows keep the order of
    // the calls, so the picked file comes before the folder's image.
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 3; }));
    EXPECT_EQ(names(), QStringList({"picked.bmp", "photos/a.gif"}));
    // The cancelled panel was shown too, so four requests are recorded: three for files and one
    // for folders.
    EXPECT_EQ(asked, QList<ResizerQueue::OpenPanel>({ResizerQueue::OpenPanel::files, ResizerQueue::OpenPanel::files,
                                                     ResizerQueue::OpenPanel::files,
                                                     ResizerQueue::OpenPanel::folders}));
}

TEST_F(ResizerQueueTest, RevealAndOpenGoToTheActionsTheApplicationSet)
{
    const QUrl output = url("out/a b.png");
    // Without actions (tests, the command line) neither request reaches the desktop.
    m_queue.revealInFileManager(output);
    m_queue.openImage(output);

    QStringList calls;
    m_queue.setDesktopActions([&](const QString &file) { calls << "reveal " + file; },
                              [&](const QString &file) { calls << "open " + file; });
    // The actions receive a plain local path, with the space in "a b.png" not percent-encoded. The
    // file does not exist, and the queue passes the request on all the same.
    m_queue.revealInFileManager(output);
    m_queue.openImage(output);
    EXPECT_EQ(calls, QStringList({"reveal " + path("out/a b.png"), "open " + path("out/a b.png")}));
}

TEST(PathNames, ExtensionAndBaseNameAsAFileBrowserSeesThem)
{
    struct Case {
        const char *name, *extension, *base;
    };
    // The last dot divides the name, so "holiday.tar.gz" gives "gz" and "holiday.tar". A dot at
    // the very start marks a hidden file and one at the very end belongs to the name, so ".png"
    // and "name." have no extension. In "..png" the second dot divides, which leaves "." as the
    // base. Letter case is kept.
    const Case cases[] = {
        {"a.PNG", "PNG", "a"},         {"holiday.tar.gz", "gz", "holiday.tar"}, {".png", "", ".png"},
        {"name.", "", "name."},        {"noext", "", "noext"},                  {"..png", "png", "."},
        {"cat.jpeg", "jpeg", "cat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PathNames::pathExtension(QString::fromUtf8(c.name)), QString::fromUtf8(c.extension));
        EXPECT_EQ(PathNames::deletingPathExtension(QString::fromUtf8(c.name)), QString::fromUtf8(c.base));
    }
}
