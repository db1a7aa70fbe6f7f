/*
 * Runs a real ResizerQueue against a scripted processor, so that a test decides when and how each
 * job ends. A start hands a waiting item to m_processor, which records it in jobs; succeedLast,
 * failLast and cancelLast then end the latest job. The queue takes the result and moves on before
 * that call returns, so the next line can already look at the following job. Files have to be
 * added before a start, and addItems waits until the queue has taken them in.
 */
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"

#include "support/QtPrinters.h"
#include "support/StandInProcessors.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorel;

using quorel::test::ScriptedProcessor;
using quorel::test::waitUntil;
using quorel::test::writeFile;

namespace {

class BatchRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_queue.setItemProcessor(&m_processor);
        m_queue.setCompletionSound([this] { ++m_sounds; });
    }

    // Adds n files (not images: the batch never looks at pixels here).
    void addItems(int n)
    {
        QList<QUrl> urls;
        for (int i = 0; i < n; ++i) {
            // Numbers are padded to four digits, so 7 gives item0007.png and name order agrees
            // with list order even for the 2000 files of the largest test.
            const QString path = m_dir.filePath(QStringLiteral("item%1.png").arg(i, 4, 10, QLatin1Char('0')));
            ASSERT_TRUE(writeFile(path, "x"));
            urls << QUrl::fromLocalFile(path);
        }
        // The spy exists before addURLs runs, so a signal sent during that call is counted too. It
        // is new for each call, which is why exactly one signal is expected even when a test adds
        // items repeatedly.
        QSignalSpy finished(&m_queue, &ResizerQueue::intakeFinished);
        m_queue.addURLs(urls);
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    }

    ResizerItemPtr item(int i) const { return m_queue.items().at(i); }
    // The queue's item the latest job was started for (every source path here is distinct).
    ResizerItemPtr lastJobItem() const
    {
        // A job is matched to its item by source path. At least one job must have been recorded,
        // as last() needs a non-empty list; the result is null when no item has that path.
        for (const ResizerItemPtr &candidate : m_queue.items()) {
            if (candidate->sourcePath() == m_processor.jobs.last().sourcePath)
                return candidate;
        }
        return {};
    }
    ItemProcessingStatus::Kind kind(int i) const { return item(i)->status().kind(); }

    QTemporaryDir m_dir;
    ResizerQueue m_queue;
    ResizerOptions m_options;
    ScriptedProcessor m_processor;
    // Raised by the completion callback set in SetUp. It tells a batch that ran to its end from
    // one that was stopped.
    int m_sounds = 0;
};

using Kind = ItemProcessingStatus::Kind;

} // namespace

TEST_F(BatchRunTest, RunsWaitingItemsInOrderAndEndsWithOneSound)
{
    m_queue.startProcessing(m_options); // empty queue
    EXPECT_FALSE(m_queue.isProcessing());

    addItems(3);
    m_queue.startProcessing(m_options);
    ASSERT_TRUE(m_queue.isProcessing());
    ASSERT_EQ(m_processor.jobs.size(), 1);
    EXPECT_EQ(m_processor.jobs[0].sourcePath, item(0)->sourcePath());
    EXPECT_EQ(kind(0), Kind::processing);
    EXPECT_EQ(item(0)->stageDescription(), "Preparing...");
    EXPECT_EQ(kind(1), Kind::idle); // not marked up front
    EXPECT_EQ(m_queue.currentProcessingIndex(), 0);

    m_queue.startProcessing(m_options); // already running
    EXPECT_EQ(m_processor.jobs.size(), 1);

    m_processor.jobs[0].progress(0.5, "Processing: 50%");
    EXPECT_EQ(item(0)->progress(), 0.5);
    EXPECT_EQ(item(0)->stageDescription(), "Processing: 50%");
    // The overall figure is the mean over all three items: 0.5 for the first and nothing yet for
    // the others, so about 0.167.
    EXPECT_DOUBLE_EQ(m_queue.overallProgress(), 0.5 / 3);

    // The duration is shown with one decimal, so 3.27 becomes "3.3s". This success also starts
    // item 1, which is why failLast below hits that item.
    m_processor.succeedLast(3.27);
    EXPECT_EQ(kind(0), Kind::completed);
    EXPECT_EQ(item(0)->stageDescription(), "Done (3.3s)");
    EXPECT_EQ(item(0)->progress(), 1.0);
    EXPECT_EQ(item(0)->outputURL(), QUrl::fromLocalFile("/out/item0000.png"));
    m_processor.failLast("Could not read image 'item0001.png'.");
    EXPECT_EQ(item(1)->status(), ItemProcessingStatus::failed("Could not read image 'item0001.png'."));
    EXPECT_EQ(item(1)->stageDescription(), "Could not read image 'item0001.png'.");
    EXPECT_EQ(m_processor.jobs.size(), 3); // a failure does not stop the batch
    EXPECT_EQ(m_sounds, 0);
    m_processor.succeedLast();

    EXPECT_FALSE(m_queue.isProcessing());
    EXPECT_FALSE(m_queue.currentProcessingIndex());
    EXPECT_EQ(m_sounds, 1);
    EXPECT_EQ(m_queue.completedCount(), 2);
    EXPECT_EQ(m_queue.failedCount(), 1);
    // A failed item adds nothing even when the batch is over: two completed out of three give
    // about 0.667, not 1.
    EXPECT_DOUBLE_EQ(m_queue.overallProgress(), 2.0 / 3);
}

// The engine keeps a batch from replacing its own sources and outputs: it must hear of every
// source in the queue, done or not, and of the batch's end, however it ends.
TEST_F(BatchRunTest, EachBatchNamesEverySourceAndEnds)
{
    addItems(3);
    QStringList sources;
    for (const ResizerItemPtr &i : m_queue.items())
        sources << i->sourcePath();
    // With item 1 already done only items 0 and 2 run, so two successes end the batch, yet the
    // list handed to the processor still holds all three paths.
    item(1)->setStatus(ItemProcessingStatus::completed());
    m_queue.startProcessing(m_options);
    ASSERT_EQ(m_processor.batches, QList<QStringList>({sources}));
    m_processor.succeedLast();
    EXPECT_EQ(m_processor.batchesEnded, 0);
    m_processor.succeedLast();
    EXPECT_FALSE(m_queue.isProcessing());
    EXPECT_EQ(m_processor.batchesEnded, 1);

    m_queue.startProcessing(m_options); // every item done: all run again
    EXPECT_EQ(m_processor.batches, QList<QStringList>({sources, sources}));
    m_queue.stopProcessing();
    EXPECT_EQ(m_processor.batchesEnded, 2);
}

// A start takes the waiting items if there are any; failing that, the failed and cancelled ones;
// and only when every item is completed does it run them all again. Each case below reaches one of
// these three choices.
TEST_F(BatchRunTest, WhatAStartRunsAgain)
{
    using Setup = std::vector<Kind>;
    struct Case {
        const char *name;
        Setup before;
        std::vector<int> runOrder;
    };
    const Case cases[] = {
        {"all completed run again", {Kind::completed, Kind::completed, Kind::completed}, {0, 1, 2}},
        {"only failed and cancelled", {Kind::completed, Kind::failed, Kind::cancelled}, {1, 2}},
        {"waiting items only", {Kind::idle, Kind::failed}, {0}},
    };
    auto statusOf = [](Kind k) {
        switch (k) {
        case Kind::completed: return ItemProcessingStatus::completed();
        case Kind::failed: return ItemProcessingStatus::failed("x");
        case Kind::cancelled: return ItemProcessingStatus::cancelled();
        default: return ItemProcessingStatus::idle();
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the items and the recorded jobs of the previous case
        // must go first. The same file names are then written and added again.
        m_queue.clearAll();
        m_processor.jobs.clear();
        addItems(int(c.before.size()));
        for (size_t i = 0; i < c.before.size(); ++i) {
            item(int(i))->setStatus(statusOf(c.before[i]));
            // Items that have run get an old output size, so that the loop below can see it being
            // cleared. A waiting item has none to lose.
            if (c.before[i] != Kind::idle)
                item(int(i))->setOutputFileSize(10);
        }
        m_queue.startProcessing(m_options);
        std::vector<int> order;
        // Each success either starts the next item or ends the batch, which ends the loop. In the
        // second case this records 1, then 2, and leaves the completed item 0 out.
        while (m_queue.isProcessing()) {
            order.push_back(int(m_queue.indexOfItem(lastJobItem()->id())));
            EXPECT_FALSE(lastJobItem()->outputFileSize()); // reset before the run
            m_processor.succeedLast();
        }
        EXPECT_EQ(order, c.runOrder);
        // Only the last case has two items. Its failed item must keep its status, because the
        // waiting one was enough for a batch.
        if (c.before[1] == Kind::failed && c.before.size() == 2) {
            EXPECT_EQ(kind(1), Kind::failed);
        }
    }
}

TEST_F(BatchRunTest, MissingCustomFolderStopsBeforeAnythingChanges)
{
    addItems(1);
    m_options.setOutputDestination(OutputDestination::customFolder);
    // A path of nothing but spaces counts as no folder chosen.
    m_options.setCustomFolderPath("   ");
    m_options.setTargetWidth(0);
    m_queue.startProcessing(m_options);
    EXPECT_FALSE(m_queue.isProcessing());
    EXPECT_TRUE(m_queue.isShowingValidationAlert());
    EXPECT_EQ(m_queue.validationAlertMessage(), "Please choose an output folder under Output Settings before starting.");
    EXPECT_EQ(kind(0), Kind::idle);
    EXPECT_TRUE(m_processor.jobs.isEmpty());
    EXPECT_EQ(m_options.targetWidth(), 1); // clamped all the same
}

TEST_F(BatchRunTest, StopCancelsAndLateResultsChangeNothing)
{
    addItems(3);
    m_queue.startProcessing(m_options);
    m_queue.retryItem(item(2)->id(), m_options); // queued during the batch
    EXPECT_EQ(item(2)->stageDescription(), "Queued");
    // A copy is kept because last() will name another job once the second batch starts, while the
    // callbacks of this one are still to be called.
    ScriptedProcessor::Job first = m_processor.jobs.last();

    m_queue.stopProcessing();
    EXPECT_EQ(m_processor.cancels, 1);
    EXPECT_FALSE(m_queue.isProcessing());
    EXPECT_EQ(kind(0), Kind::cancelled);
    EXPECT_EQ(item(0)->stageDescription(), "Stopped");
    EXPECT_EQ(kind(1), Kind::idle);
    // An item queued by a retry is cancelled along with the running one, whereas item 1, which was
    // merely waiting, stays idle. That leaves item 1 as the only one for the next start.
    EXPECT_EQ(kind(2), Kind::cancelled);

    // Start again at once: the old job's late report and result belong to a dead batch.
    m_queue.startProcessing(m_options);
    // One job from the stopped batch and one from the new batch.
    ASSERT_EQ(m_processor.jobs.size(), 2);
    EXPECT_EQ(lastJobItem(), item(1));
    first.progress(0.9, "late");
    first.completion(ItemOutcome::success(QUrl::fromLocalFile("/out/late.png")));
    EXPECT_EQ(kind(0), Kind::cancelled);
    EXPECT_EQ(item(0)->stageDescription(), "Stopped");
    EXPECT_EQ(m_processor.jobs.size(), 2); // the new batch did not advance
    EXPECT_EQ(kind(1), Kind::processing);

    m_processor.cancelLast(); // the engine's cancellation of the current batch
    EXPECT_EQ(kind(1), Kind::cancelled);
    // Ending the job as cancelled is not the same as stopProcessing: the batch goes on, finds
    // nothing waiting and finishes normally.
    EXPECT_EQ(m_sounds, 1); // the second batch ran out of waiting items; stops are silent
}

TEST_F(BatchRunTest, RetryDuringABatchJoinsItInListOrder)
{
    addItems(3);
    item(0)->setStatus(ItemProcessingStatus::failed("x"));
    m_queue.startProcessing(m_options); // runs 1 and 2; 0 stays failed
    EXPECT_EQ(lastJobItem(), item(1));
    m_queue.retryItem(item(0)->id(), m_options);
    EXPECT_EQ(kind(0), Kind::queued);
    m_queue.retryItem(item(1)->id(), m_options); // being processed: no effect
    EXPECT_EQ(kind(1), Kind::processing);
    // The run order is 1, 0, 2: the queue does not just move down from the item it finished, or
    // the retried item 0 would be passed over.
    m_processor.succeedLast();
    EXPECT_EQ(lastJobItem(), item(0)); // above the current one: next
    m_processor.succeedLast();
    EXPECT_EQ(lastJobItem(), item(2));
    m_processor.succeedLast();
    EXPECT_EQ(m_queue.completedCount(), 3);
}

TEST_F(BatchRunTest, RetryWhileIdleRunsEveryWaitingItem)
{
    addItems(3);
    item(0)->setStatus(ItemProcessingStatus::completed());
    item(1)->setStatus(ItemProcessingStatus::failed("x"));
    // With no batch running, a retry starts one. It takes in item 2 as well, which was waiting
    // anyway, but not the completed item 0, hence two jobs in the end.
    m_queue.retryItem(item(1)->id(), m_options);
    EXPECT_EQ(lastJobItem(), item(1));
    m_processor.succeedLast();
    EXPECT_EQ(lastJobItem(), item(2));
    m_processor.succeedLast();
    EXPECT_FALSE(m_queue.isProcessing());
    EXPECT_EQ(m_processor.jobs.size(), 2);
}

// If each refusal started the next job from inside the previous one's callback, 2000 items would
// pile up thousands of calls on the stack. The wait lets events run, so the batch may go on after
// startProcessing has returned.
TEST_F(BatchRunTest, JobsRefusedOnTheSpotDoNotNestTheLoop)
{
    addItems(2000);
    m_processor.refuseAll = true;
    m_queue.startProcessing(m_options);
    ASSERT_TRUE(waitUntil([&] { return !m_queue.isProcessing(); }, std::chrono::seconds(60)));
    EXPECT_EQ(m_queue.failedCount(), 2000);
    EXPECT_EQ(m_sounds, 1);
}
