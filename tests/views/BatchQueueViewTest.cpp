/*
 * Drives a ResizerQueue and checks what a BatchQueueView, or in two tests a bare QueueListModel,
 * makes of it: header texts, buttons, row signals, repainted areas, drops and spacing. Changes go
 * in through the queue and its items, and processing is played by a scripted processor whose jobs
 * the test moves along by hand. Some effects are immediate and others wait for the event loop, so
 * the tests call settle() or waitUntil() where a check depends on the latter. The repaint tests
 * first let the view come to rest, because a late thumbnail or metadata change would paint too.
 */
#include "views/BatchQueueView.h"
#include "views/QueueListModel.h"
#include "views/QueueListView.h"
#include "views/QueueProgressBar.h"

#include "QueueViewTestSupport.h"
#include "support/QtPrinters.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QPaintEvent>
#include <QScrollBar>

using namespace quorel;

using namespace quorel::test;
using Kind = ItemProcessingStatus::Kind;

namespace {

// Each test gets a fresh instance, so queue, files and recorded jobs do not carry over from one
// test to the next.
class BatchQueueViewTest : public ::testing::Test
{
protected:
    // Work started by the queue lands in m_processor.jobs, where a test reports progress and
    // completion itself. Nothing finishes until the test says so.
    void SetUp() override { m_queue.setItemProcessor(&m_processor); }

    // A failed ASSERT in here leaves only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well. The fixed size also decides how many rows fit on
    // screen, which the scrolling test relies on.
    void show(BatchQueueView &view)
    {
        view.resize(900, 600);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    // Looks the position up afresh on each call, so after a removal the same number names another
    // item.
    ResizerItemPtr item(int i) const { return m_queue.items().at(i); }
    // Header updates that follow an item's own change are batched; let them land.
    static void settle() { QCoreApplication::processEvents(); }

    QTemporaryDir m_dir;
    ResizerQueue m_queue;
    ResizerOptions m_options;
    ScriptedProcessor m_processor;
};

} // namespace

TEST_F(BatchQueueViewTest, CountSaysImageOrImages)
{
    BatchQueueView view(m_queue, m_options);
    ASSERT_NO_FATAL_FAILURE(show(view));
    struct Case {
        int add;
        const char *text;
    };
    // The first number is what is added in that step and the text gives the running total: 1, then
    // 1 + 1 = 2, then 2 + 9 = 11.
    const Case cases[] = {{1, "1 image"}, {1, "2 images"}, {9, "11 images"}};
    int added = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The running total goes into the prefix (batch0_, batch1_, batch2_) so that the batches
        // do not share file names.
        ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, c.add, QStringLiteral("batch%1_").arg(added)));
        added += c.add;
        EXPECT_EQ(view.countLabel()->text(), c.text);
        EXPECT_EQ(view.listModel()->rowCount(), added);
    }
}

TEST_F(BatchQueueViewTest, BadgesAppearWithTheFirstDoneOrFailedItem)
{
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 4));
    BatchQueueView view(m_queue, m_options);
    ASSERT_NO_FATAL_FAILURE(show(view));
    struct Case {
        const char *name;
        int row;
        ItemProcessingStatus status;
        const char *done; // nullptr: badge hidden
        const char *failed;
    };
    // The cases build on each other and depend on their order: row 0 is done, row 1 fails, row 2
    // is done, then row 1 goes back to the queue. That last step takes the failed count to zero,
    // and its badge must go away again.
    const Case cases[] = {
        {"nothing finished", -1, {}, nullptr, nullptr},
        {"first done", 0, ItemProcessingStatus::completed(), "1 done", nullptr},
        {"first failed", 1, ItemProcessingStatus::failed("x"), "1 done", "1 failed"},
        {"second done", 2, ItemProcessingStatus::completed(), "2 done", "1 failed"},
        {"failed one re-queued", 1, ItemProcessingStatus::queued(), "2 done", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Row -1 stands for no change, which checks the view as it first appears.
        if (c.row >= 0)
            item(c.row)->setStatus(c.status);
        settle();
        EXPECT_EQ(view.doneBadge()->isVisible(), c.done != nullptr);
        if (c.done) {
            EXPECT_EQ(view.doneLabel()->text(), c.done);
        }
        EXPECT_EQ(view.failedBadge()->isVisible(), c.failed != nullptr);
        if (c.failed) {
            EXPECT_EQ(view.failedLabel()->text(), c.failed);
        }
    }
}

TEST_F(BatchQueueViewTest, PercentageIsTruncatedNeverRoundedUp)
{
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 1));
    BatchQueueView view(m_queue, m_options);
    ASSERT_NO_FATAL_FAILURE(show(view));
    EXPECT_FALSE(view.percentageLabel()->isVisible());
    EXPECT_FALSE(view.progressBar()->isVisible());

    m_queue.startProcessing(m_options);
    // With one item in the queue, the overall progress equals that of its single job, so the
    // values reported below can be compared directly with the bar.
    ASSERT_TRUE(m_queue.isProcessing());
    struct Case {
        double progress;
        const char *text;
    };
    // 0.619 would read 62% and 0.999 would read 100% if rounded. Cutting off the fraction keeps
    // 100% for a run that is really complete.
    const Case cases[] = {{0.0, "• 0%"}, {0.004, "• 0%"}, {0.5, "• 50%"}, {0.619, "• 61%"}, {0.999, "• 99%"}, {1.0, "• 100%"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // There is no settle() after this: label and bar have to follow a progress report before
        // the call returns.
        m_processor.jobs.last().progress(c.progress, QStringLiteral("Processing"));
        EXPECT_TRUE(view.percentageLabel()->isVisible());
        EXPECT_EQ(view.percentageLabel()->text(), c.text);
        EXPECT_TRUE(view.progressBar()->isVisible());
        EXPECT_DOUBLE_EQ(view.progressBar()->value(), c.progress);
    }
    // The same rule without a view: 99.9 gives 99 and 9.99 gives 9.
    EXPECT_EQ(BatchQueueView::percentageOf(0.999), 99);
    EXPECT_EQ(BatchQueueView::percentageOf(0.0999), 9);

    // Completing the only job ends the run, which must hide the percentage and the bar again.
    m_processor.jobs.last().completion(ItemOutcome::success(QUrl::fromLocalFile(m_dir.filePath("out.png"))));
    EXPECT_FALSE(m_queue.isProcessing());
    EXPECT_FALSE(view.percentageLabel()->isVisible());
    EXPECT_FALSE(view.progressBar()->isVisible());
}

TEST_F(BatchQueueViewTest, ClearingButtonsFollowTheirRules)
{
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 3));
    BatchQueueView view(m_queue, m_options);
    ASSERT_NO_FATAL_FAILURE(show(view));
    QAbstractButton *clearDone = view.clearDoneButton();
    QAbstractButton *clearAll = view.clearAllButton();
    EXPECT_EQ(clearDone->text(), "Clear Done");
    EXPECT_EQ(clearAll->text(), "Clear All");

    EXPECT_FALSE(clearDone->isEnabled()); // nothing done yet
    EXPECT_TRUE(clearAll->isEnabled());

    // Marked done by hand, so the run below finds two waiting items, rows 0 and 1.
    item(2)->setStatus(ItemProcessingStatus::completed());
    settle();
    EXPECT_TRUE(clearDone->isEnabled());

    m_queue.startProcessing(m_options); // runs the two waiting items
    ASSERT_TRUE(m_queue.isProcessing());
    EXPECT_FALSE(clearDone->isEnabled()); // never during a run
    EXPECT_TRUE(clearAll->isEnabled());   // always while there are items

    // jobs.last() has to be a different job on each of these two lines: completing the first makes
    // the queue start the second, which then becomes the last.
    m_processor.jobs.last().completion(ItemOutcome::success(QUrl::fromLocalFile(m_dir.filePath("o0.png"))));
    m_processor.jobs.last().completion(ItemOutcome::failure(QStringLiteral("broken")));
    ASSERT_FALSE(m_queue.isProcessing());
    EXPECT_TRUE(clearDone->isEnabled());
    QTest::mouseClick(clearDone, Qt::LeftButton);
    // Two of the three items are done, one by hand and one by the run, so the failed one is left
    // and moves up to row 0. Clear Done must not take failures with it.
    ASSERT_EQ(m_queue.items().size(), 1);
    EXPECT_EQ(item(0)->status().kind(), Kind::failed);
    EXPECT_EQ(view.listModel()->rowCount(), 1);
    EXPECT_FALSE(clearDone->isEnabled());

    // Clear All during a run stops it and empties the list.
    m_queue.retryItem(item(0)->id(), m_options);
    // The retried job is never completed, so the run is certain to be under way when Clear All is
    // clicked.
    ASSERT_TRUE(m_queue.isProcessing());
    QTest::mouseClick(clearAll, Qt::LeftButton);
    EXPECT_FALSE(m_queue.isProcessing());
    EXPECT_TRUE(m_queue.items().isEmpty());
    EXPECT_EQ(view.listModel()->rowCount(), 0);
    EXPECT_FALSE(clearAll->isEnabled());
    EXPECT_EQ(view.countLabel()->text(), "0 images");
}

TEST_F(BatchQueueViewTest, ModelSignalsOnlyTheRowThatChanged)
{
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 5));
    // Metadata has to be in before the spy starts counting, since a late arrival could signal rows
    // that the case did not touch.
    ASSERT_TRUE(waitForMetadata(m_queue));
    QueueListModel model(m_queue);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    struct Case {
        const char *name;
        std::function<void()> change;
        // The rows expected to signal, in ascending order and without repeats, to match how the
        // signals are reduced below.
        std::vector<int> rows;
    };
    // Moving the selection names two rows, the one that loses it and the one that gains it. The
    // last case checks that items are still matched to the right rows after the ones below a
    // removed row have moved up.
    const Case cases[] = {
        {"progress of row 3", [&] { item(3)->setProgress(0.25); }, {3}},
        {"status of row 0", [&] { item(0)->setStatus(ItemProcessingStatus::queued()); }, {0}},
        {"size of row 4", [&] { item(4)->setOriginalDimensions(QSizeF(4, 4)); }, {4}},
        {"selection moves from row 0 to row 2", [&] { m_queue.setSelectedItemId(item(2)->id()); }, {0, 2}},
        {"after removing row 1, old row 3 is row 2",
         [&] {
             m_queue.removeItem(item(1)->id());
             // Throws away what the removal itself signalled, so that the change on the next line
             // is judged alone.
             changed.clear();
             item(2)->setStageDescription(QStringLiteral("Queued"));
         },
         {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        changed.clear();
        c.change();
        std::vector<int> rows;
        for (const QList<QVariant> &signal : std::as_const(changed)) {
            const auto top = signal.at(0).value<QModelIndex>();
            const auto bottom = signal.at(1).value<QModelIndex>();
            // Equal corners mean that the signal covers one row. A signal spanning the whole list
            // would make views refresh far more than needed.
            EXPECT_EQ(top, bottom);
            rows.push_back(top.row());
        }
        // One change may signal the same row more than once, and in any order. Which rows are
        // named matters here, not how often.
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        EXPECT_EQ(rows, c.rows);
    }
    // Old row 3 sits at row 2 since the removal, and both its text and its id must be found there.
    EXPECT_EQ(model.index(2).data(QueueListModel::StageRole).toString(), "Queued");
    EXPECT_EQ(model.index(2).data(QueueListModel::IdRole).toUuid(), item(2)->id());
}

// What a view repaints: the union of the regions of the paint events it receives.
class PaintedRegion : public QObject
{
public:
    // Grows with each paint event until the test empties it, so clear it right before the change
    // to be measured.
    QRegion region;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The event is recorded and then passed on. Returning true here would swallow it and the
        // widget would not paint.
        if (event->type() == QEvent::Paint)
            region += static_cast<QPaintEvent *>(event)->region();
        return QObject::eventFilter(watched, event);
    }
};

// A change of one item (a progress tick, a new stage text) repaints that row and leaves the
// rest of the list alone, with no layout pass over every row.
TEST_F(BatchQueueViewTest, AChangedItemRepaintsOnlyItsRow)
{
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 6));
    ASSERT_TRUE(waitForMetadata(m_queue));
    BatchQueueView view(m_queue, m_options);
    ASSERT_NO_FATAL_FAILURE(show(view));
    QueueListModel *model = view.listModel();
    // A thumbnail that arrives later repaints its row, so wait until no row lacks one before
    // measuring.
    ASSERT_TRUE(waitUntil([&] {
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row).data(QueueListModel::ThumbnailRole).value<QImage>().isNull())
                return false;
        }
        return true;
    }));
    QCoreApplication::processEvents();

    PaintedRegion painted;
    QWidget *viewport = view.listView()->viewport();
    // A scroll area paints its contents on the viewport, so the filter goes there and not on the
    // list itself.
    viewport->installEventFilter(&painted);
    const QRect row3 = view.listView()->visualRect(model->index(3));
    const struct {
        const char *name;
        std::function<void()> change;
    } cases[] = {
        {"progress", [&] { item(3)->setProgress(0.4); }},
        {"stage", [&] { item(3)->setStageDescription(QStringLiteral("AI Upscaling: 40%")); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        painted.region = QRegion();
        c.change();
        // Painting happens in a later turn of the event loop. The wait catches the first paint,
        // and settle() then collects any further ones, so a stray repaint of another row cannot go
        // unnoticed.
        ASSERT_TRUE(waitUntil([&] { return !painted.region.isEmpty(); }));
        settle();
        // Equality checks both directions: the row is repainted in full and nothing outside it is
        // touched.
        EXPECT_EQ(painted.region.boundingRect(), row3);
    }
}

// Rows added below the last one on screen leave the screen as it is (only the scroll bar grows);
// rows that come into sight, or a removal, repaint it.
TEST_F(BatchQueueViewTest, RowsAddedBelowTheScreenRepaintNothingOnIt)
{
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 20, "a"));
    ASSERT_TRUE(waitForMetadata(m_queue));
    BatchQueueView view(m_queue, m_options);
    ASSERT_NO_FATAL_FAILURE(show(view));
    QueueListView *list = view.listView();
    QueueListModel *model = view.listModel();
    // Settled: thumbnails in, nothing left to paint.
    ASSERT_TRUE(waitUntil([&] {
        // Both ends are included. Only rows on screen are waited for, as those are the ones whose
        // thumbnails could still cause painting here.
        const auto [first, last] = list->visibleRows();
        for (int row = first; row <= last; ++row) {
            if (model->index(row).data(QueueListModel::ThumbnailRole).value<QImage>().isNull())
                return false;
        }
        return true;
    }));
    settle();
    // Row 19 is the last of the 20. If it were already in sight, the rows added next would appear
    // on screen and the test would prove nothing.
    ASSERT_LT(list->visibleRows().second, 19) << "the window must show only some of the rows";

    PaintedRegion painted;
    list->viewport()->installEventFilter(&painted);
    const int rangeBefore = list->verticalScrollBar()->maximum();
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 5, "b"));
    ASSERT_TRUE(waitForMetadata(m_queue));
    // The growing scroll range shows that the list has taken in the new rows. Without this wait,
    // an empty region could just mean that nothing had happened yet.
    ASSERT_TRUE(waitUntil([&] { return list->verticalScrollBar()->maximum() > rangeBefore; }));
    settle();
    EXPECT_TRUE(painted.region.isEmpty()) << "repainted " << painted.region.boundingRect().height() << " px";

    // At the end of the list, what is added shows.
    list->scrollToBottom();
    ASSERT_TRUE(waitUntil([&] { return !painted.region.isEmpty(); }));
    settle();
    // Drops what the scrolling painted, so that the next wait can be met only by the added rows.
    painted.region = QRegion();
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 2, "c"));
    ASSERT_TRUE(waitUntil([&] { return !painted.region.isEmpty(); }));

    list->scrollToTop();
    ASSERT_TRUE(waitUntil([&] { return list->visibleRows().first == 0; }));
    settle();
    painted.region = QRegion();
    // With the list at its top, losing row 0 moves the rows below it up, so the visible part must
    // be painted anew.
    m_queue.removeItem(item(0)->id());
    ASSERT_TRUE(waitUntil([&] { return !painted.region.isEmpty(); }));
}

TEST_F(BatchQueueViewTest, ModelFollowsInsertionsRemovalsAndResets)
{
    QueueListModel model(m_queue);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 3, "a"));
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 2, "b"));
    // One signal per batch, not one per file: five files in two batches give 2.
    ASSERT_EQ(inserted.size(), 2);
    // The arguments of rowsInserted are parent, first and last row. After three files, the second
    // batch of two takes rows 3 to 4.
    EXPECT_EQ(inserted.at(1).at(1).toInt(), 3);
    EXPECT_EQ(inserted.at(1).at(2).toInt(), 4);
    auto names = [&] {
        QStringList list;
        for (int row = 0; row < model.rowCount(); ++row)
            list << model.index(row).data(QueueListModel::FileNameRole).toString();
        return list;
    };
    EXPECT_EQ(names(), QStringList({"a0.png", "a1.png", "a2.png", "b0.png", "b1.png"}));

    m_queue.removeItem(item(1)->id());
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed.at(0).at(1).toInt(), 1);
    EXPECT_EQ(names(), QStringList({"a0.png", "a2.png", "b0.png", "b1.png"}));
    // The row index stays right after a removal: a change of the last item names the last row.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Four items are left, so the last is at position 3. A model still using the old positions
    // would name row 4.
    item(3)->setProgress(0.5);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), 3);

    item(0)->setStatus(ItemProcessingStatus::completed());
    m_queue.clearCompleted();
    // Clearing the done items is announced as one reset and not as removals of single rows, so a
    // view must not expect rowsRemoved for it.
    EXPECT_EQ(reset.size(), 1);
    EXPECT_EQ(names(), QStringList({"a2.png", "b0.png", "b1.png"}));
}

TEST_F(BatchQueueViewTest, FilesDroppedOnTheListAreAddedAndTextIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 1));
    BatchQueueView view(m_queue, m_options);
    ASSERT_NO_FATAL_FAILURE(show(view));
    QueueListView *list = view.listView();
    QWidget *target = list->viewport();
    const QPoint at = target->rect().center();

    const QString dropped = m_dir.filePath(QStringLiteral("dropped.png"));
    ASSERT_TRUE(writeTestImage(dropped, 5, 5));
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(dropped)});
    // Looks like a path but is plain text. What counts is whether the drag carries local file
    // addresses, not what its text looks like.
    QMimeData text;
    text.setText(QStringLiteral("/some/path.png"));
    QMimeData remote;
    remote.setUrls({QUrl(QStringLiteral("https://example.com/a.png"))});

    struct Case {
        const char *name;
        const QMimeData *data;
        bool accepted;
    };
    // The file comes last because it is the case that goes on to drop and changes the queue.
    const Case cases[] = {{"text", &text, false}, {"web address", &remote, false}, {"file", &files, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDragEnterEvent enter(at, Qt::CopyAction, c.data, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers before it returns, so the accepted flag and the highlight can be
        // checked at once.
        QApplication::sendEvent(target, &enter);
        EXPECT_EQ(enter.isAccepted(), c.accepted);
        EXPECT_EQ(m_queue.isDropTargeted(), c.accepted);
        EXPECT_EQ(list->isDropBorderVisible(), c.accepted);
        if (!c.accepted)
            continue;
        // The border lies 6 points inside the list.
        EXPECT_EQ(list->dropBorderRect(), list->rect().adjusted(6, 6, -6, -6));
        // Leaving has to take the highlight back and entering again has to restore it, before the
        // drop ends it for good.
        QDragLeaveEvent leave;
        QApplication::sendEvent(target, &leave);
        EXPECT_FALSE(m_queue.isDropTargeted());
        QApplication::sendEvent(target, &enter);
        EXPECT_TRUE(m_queue.isDropTargeted());

        // The files are taken in after the drop returns, so the spy must be listening before the
        // drop is sent.
        QSignalSpy finished(&m_queue, &ResizerQueue::intakeFinished);
        QDropEvent drop(at, Qt::CopyAction, c.data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_FALSE(m_queue.isDropTargeted());
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        ASSERT_EQ(m_queue.items().size(), 2);
        EXPECT_EQ(view.listModel()->index(1).data(QueueListModel::FileNameRole).toString(), "dropped.png");
    }

    // Over the margins around the rows, drags reach the list itself rather than its viewport.
    QDragEnterEvent overMargin(QPoint(2, 2), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list, &overMargin);
    EXPECT_TRUE(overMargin.isAccepted());
    EXPECT_TRUE(m_queue.isDropTargeted());
    QDragLeaveEvent leave;
    QApplication::sendEvent(list, &leave);
    EXPECT_FALSE(m_queue.isDropTargeted());
}

TEST_F(BatchQueueViewTest, RowsKeepTwelvePointsFromTheListEdgesAndEightBetween)
{
    ASSERT_NO_FATAL_FAILURE(addImages(m_queue, m_dir, 3));
    BatchQueueView view(m_queue, m_options);
    ASSERT_NO_FATAL_FAILURE(show(view));
    QueueListView *list = view.listView();
    const QRect first = list->visualRect(view.listModel()->index(0));
    const QRect second = list->visualRect(view.listModel()->index(1));
    // visualRect is in viewport coordinates, while the margin is measured from the edge of the
    // list, so the corner has to be mapped first.
    const QPoint firstInList = list->viewport()->mapTo(list, first.topLeft());
    EXPECT_EQ(firstInList, QPoint(12, 12));
    EXPECT_EQ(first.height(), 64);
    // bottom() of a QRect is its last pixel, not the one after it. A row from 0 to 63 followed by
    // one at 72 gives 72 - 63 - 1 = 8.
    EXPECT_EQ(second.top() - first.bottom() - 1, 8);
    // The right edge is also a last pixel: in a list 500 wide, a row ending at x = 487 leaves 500
    // - 487 - 1 = 12.
    EXPECT_EQ(list->width() - list->viewport()->mapTo(list, first.topRight()).x() - 1, 12);
}
