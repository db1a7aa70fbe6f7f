/*
 * Checks how queue rows are laid out, painted, explained by tool tips and clicked, using real
 * shown widgets and image files on disk. Most tests fill a ResizerQueue, wait until the sources'
 * metadata has been read, put item states in place, and then show a BatchQueueView or a
 * MainWindow, because row geometry comes from the shown list. Scene packages that sequence for the
 * tests that need one row per status. Expected positions come from the delegate's static layout
 * functions, fed with the list's visual rectangle and model index, while clicks and help events go
 * through the list itself.
 */
#include "views/QueueItemDelegate.h"
#include "views/BatchQueueView.h"
#include "views/MainWindow.h"
#include "views/QueueListModel.h"
#include "views/QueueListView.h"
#include "views/SidebarColumn.h"

#include "QueueViewTestSupport.h"
#include "support/QtPrinters.h"

#include <QApplication>
#include <QFileInfo>
#include <QHelpEvent>
#include <QToolTip>

#include <vips/vips8>

#include <algorithm>

using namespace quorel;

using namespace quorel::test;
using Kind = ItemProcessingStatus::Kind;

namespace {

// The order matches the columns of the shown and enabled tables in
// ButtonsShownAndEnabledForEveryStatus, which are indexed with int(action). That works only while
// the enumerators count from 0 to 4 in this order, so a new or moved action needs the tables
// changed as well.
constexpr QueueRowAction kActions[] = {QueueRowAction::compare, QueueRowAction::open, QueueRowAction::reveal,
                                       QueueRowAction::rerun, QueueRowAction::remove};

// A shown queue whose rows are, in order: processing (a batch runs), queued, idle, completed
// with an output file, failed and cancelled.
class Scene
{
public:
    // These numbers serve both as positions in queue.items() and as model rows, so they hold only
    // until a row is removed. A test that removes one must fetch the item beforehand.
    static constexpr int kProcessing = 0, kQueued = 1, kIdle = 2, kCompleted = 3, kFailed = 4, kCancelled = 5;

    // Kept out of a constructor because the fatal ASSERT macros need a function returning void,
    // and they leave only that function. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, so that a half-built scene ends the test as well.
    void build()
    {
        queue.setItemProcessor(&processor);
        // Replaces the desktop with a recorder, so a click on open or reveal leaves a line such as
        // "open " plus the path. Both callbacks capture this object, so a Scene has to stay where
        // it was built; the tests keep it as a local and pass it by reference.
        queue.setDesktopActions([this](const QString &file) { desktopCalls << "reveal " + file; },
                                [this](const QString &file) { desktopCalls << "open " + file; });
        addImages(queue, dir, 6);
        ASSERT_TRUE(waitForMetadata(queue));

        outputPath = dir.filePath(QStringLiteral("out/item3_enhanced.png"));
        // The output really exists on disk, so the file size set below is read from it. At 16 by
        // 12 it doubles the 8 by 6 source, which the size line test relies on.
        ASSERT_TRUE(writeTestImage(outputPath, 16, 12));
        ResizerItemPtr done = item(kCompleted);
        done->setStatus(ItemProcessingStatus::completed());
        done->setProgress(1.0);
        done->setStageDescription(QStringLiteral("Done (1.2s)"));
        done->setOutputURL(QUrl::fromLocalFile(outputPath));
        done->setOutputDimensions(QSizeF(16, 12));
        done->setOutputFileSize(QFileInfo(outputPath).size());
        // Status and stage description are separate properties. The row's text comes from the
        // stage description, so both are set to keep the row consistent.
        item(kFailed)->setStatus(ItemProcessingStatus::failed(QStringLiteral("Could not read image 'item4.png'.")));
        item(kFailed)->setStageDescription(QStringLiteral("Could not read image 'item4.png'."));
        item(kCancelled)->setStatus(ItemProcessingStatus::cancelled());
        item(kCancelled)->setStageDescription(QStringLiteral("Stopped"));
        // Started after rows 3 to 5 have their final states and before row 1 is queued. The next
        // assertion confirms that the batch took row 0, so the job reported on below belongs to
        // that row.
        queue.startProcessing(options);
        ASSERT_EQ(item(kProcessing)->status().kind(), Kind::processing);
        // The scripted processor does nothing by itself: the test plays its part and reports 40 %,
        // and the job then stays unfinished, which keeps row 0 processing for the rest of the
        // test.
        processor.jobs.last().progress(0.4, QStringLiteral("Processing: 40%"));
        queue.resetItemForProcessing(item(kQueued), true);

        // The view comes last, once the states are in place. Waiting for exposure matters because
        // the rectangles used for clicks and help events are taken from the list as shown.
        view = std::make_unique<BatchQueueView>(queue, options);
        view->resize(1000, 700);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    ResizerItemPtr item(int row) const { return queue.items().at(row); }
    QAbstractItemView *list() const { return view->listView(); }
    QModelIndex index(int row) const { return view->listModel()->index(row); }
    QRect rowRect(int row) const { return list()->visualRect(index(row)); }
    // Gives the button's rectangle in viewport coordinates, the same ones clicks and help events
    // use. It is empty when the row's status does not show that button; a disabled button still
    // has a rectangle.
    std::optional<QRect> button(int row, QueueRowAction action) const
    {
        return QueueItemDelegate::actionRect(rowRect(row), index(row), action);
    }
    // A snapshot for the row's present rectangle and data. After changing an item's text, call it
    // again to see the new elision.
    QueueRowLayout layout(int row) const { return QueueItemDelegate::layoutRow(rowRect(row), index(row)); }

    // A point of the row that is neither a button nor text: the gap left of the status column.
    QPoint blankPoint(int row) const
    {
        // Ten pixels left of the status column and four below the card's upper edge. Both offsets
        // depend on the delegate's spacing; if the row design changes, check that this point still
        // misses the text and the buttons.
        const QueueRowLayout l = layout(row);
        return QPoint(int(l.statusLine.left()) - 10, int(l.card.top()) + 4);
    }

    // Asks for help the way a resting mouse would, and returns an empty string when no tip
    // appears. Tips are global to the application, so the previous one must be gone first, or its
    // text could be taken for this position's answer. If it does not go, the odd return text makes
    // the caller's comparison fail with a readable reason.
    QString toolTipAt(const QPoint &pos) const
    {
        QToolTip::hideText();
        // Hiding fades out over a moment; wait until the last tip is gone.
        if (!waitUntil([] { return !QToolTip::isVisible(); }))
            return QStringLiteral("(a tip stayed up)");
        // The event carries the position twice, for the widget and for the screen, and goes to the
        // viewport, where an item view receives its mouse and help events. sendEvent delivers it
        // before returning, so the tip can be read straight after.
        QHelpEvent help(QEvent::ToolTip, pos, list()->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(list()->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

    // Members are destroyed in reverse order, so the view goes before the options and the queue it
    // was built on, and the directory holding the images goes last. Keep the view below those two.
    QTemporaryDir dir;
    ResizerQueue queue;
    ResizerOptions options;
    ScriptedProcessor processor;
    std::unique_ptr<BatchQueueView> view;
    QString outputPath;
    QStringList desktopCalls; // what open and reveal asked of the desktop
};

} // namespace

// Covers two separate questions for all thirty pairs of status and action: whether the button has
// a place in the row, and whether it may be used. They differ in one pair, remove on a processing
// row, which is drawn but disabled.
TEST(QueueItemDelegateTest, ButtonsShownAndEnabledForEveryStatus)
{
    Scene scene;
    ASSERT_NO_FATAL_FAILURE(scene.build());

    struct Case {
        const char *name;
        int row;
        // Indexed by int(action). For the failed row, {false, false, false, true, true} means that
        // re-run (3) and remove (4) are there and the three buttons that need an output are not.
        std::array<bool, 5> shown;    // compare, open, reveal, re-run, remove
        std::array<bool, 5> enabled;
    };
    const Case cases[] = {
        {"idle", Scene::kIdle, {false, false, false, false, true}, {false, false, false, false, true}},
        {"queued", Scene::kQueued, {false, false, false, false, true}, {false, false, false, false, true}},
        {"processing", Scene::kProcessing, {false, false, false, false, true}, {false, false, false, false, false}},
        {"completed", Scene::kCompleted, {true, true, true, true, true}, {true, true, true, true, true}},
        {"failed", Scene::kFailed, {false, false, false, true, true}, {false, false, false, true, true}},
        {"cancelled", Scene::kCancelled, {false, false, false, true, true}, {false, false, false, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (QueueRowAction action : kActions) {
            SCOPED_TRACE(QueueItemDelegate::helpText(action).toStdString());
            const int i = int(action);
            const std::optional<QRect> rect = scene.button(c.row, action);
            EXPECT_EQ(rect.has_value(), c.shown[i]);
            EXPECT_EQ(QueueItemDelegate::isActionEnabled(scene.index(c.row), action), c.enabled[i]);
            // A hidden button has no rectangle to test. For a shown one, the help event at its
            // centre also proves that hit testing agrees with the layout, and this includes the
            // disabled remove button.
            if (rect) {
                EXPECT_TRUE(scene.rowRect(c.row).contains(*rect));
                // Every shown button explains itself.
                EXPECT_EQ(scene.toolTipAt(rect->center()), QueueItemDelegate::helpText(action));
            }
        }
    }

    // Only while processing: the progress bar under the stage text.
    EXPECT_FALSE(scene.layout(Scene::kProcessing).progress.isEmpty());
    // The bar has a fixed width and does not follow the reported 40 %; the rectangle is the whole
    // track.
    EXPECT_EQ(scene.layout(Scene::kProcessing).progress.width(), 110);
    EXPECT_TRUE(scene.layout(Scene::kIdle).progress.isEmpty());
    EXPECT_TRUE(scene.layout(Scene::kCompleted).progress.isEmpty());
}

// Clicks the centre of one button per case and lets the case's own check look at the result. The
// scene is built anew each time, because removing, re-running or previewing changes the queue for
// whatever follows.
TEST(QueueItemDelegateTest, EachButtonMakesItsCall)
{
    struct Case {
        const char *name;
        int row;
        QueueRowAction action;
        // Gets the item that was in the row before the click. After a removal the row number
        // points to the next item, so the check must not look it up again by row.
        std::function<void(Scene &, const ResizerItemPtr &)> check;
    };
    const Case cases[] = {
        {"compare shows the comparison", Scene::kCompleted, QueueRowAction::compare,
         [](Scene &s, const ResizerItemPtr &item) {
             EXPECT_TRUE(s.queue.isShowingPreview());
             EXPECT_EQ(s.queue.previewItem(), item);
         }},
        {"open opens the output", Scene::kCompleted, QueueRowAction::open,
         [](Scene &s, const ResizerItemPtr &) {
             EXPECT_EQ(s.desktopCalls, QStringList{"open " + s.outputPath});
             EXPECT_FALSE(s.queue.isShowingPreview());
         }},
        {"reveal shows the output's folder", Scene::kCompleted, QueueRowAction::reveal,
         [](Scene &s, const ResizerItemPtr &) {
             EXPECT_EQ(s.desktopCalls, QStringList{"reveal " + s.outputPath});
             EXPECT_FALSE(s.queue.isShowingPreview());
         }},
        {"re-run of a completed item queues it in the running batch", Scene::kCompleted, QueueRowAction::rerun,
         [](Scene &, const ResizerItemPtr &item) {
             // The batch is still busy with row 0, so the item waits as queued instead of
             // starting, and its old output is dropped.
             EXPECT_EQ(item->status().kind(), Kind::queued);
             EXPECT_FALSE(item->outputURL());
         }},
        {"re-run of a failed item", Scene::kFailed, QueueRowAction::rerun,
         [](Scene &, const ResizerItemPtr &item) { EXPECT_EQ(item->status().kind(), Kind::queued); }},
        {"re-run of a cancelled item", Scene::kCancelled, QueueRowAction::rerun,
         [](Scene &, const ResizerItemPtr &item) { EXPECT_EQ(item->status().kind(), Kind::queued); }},
        {"remove of an idle item", Scene::kIdle, QueueRowAction::remove,
         [](Scene &s, const ResizerItemPtr &item) {
             EXPECT_EQ(s.queue.indexOfItem(item->id()), -1);
             // Six rows less the removed one; the model has to follow the queue without being
             // refreshed by the test.
             EXPECT_EQ(s.view->listModel()->rowCount(), 5);
         }},
        {"remove of a completed item", Scene::kCompleted, QueueRowAction::remove,
         [](Scene &s, const ResizerItemPtr &item) { EXPECT_EQ(s.queue.indexOfItem(item->id()), -1); }},
        {"remove while processing does nothing", Scene::kProcessing, QueueRowAction::remove,
         [](Scene &s, const ResizerItemPtr &item) {
             // kProcessing is used here as the expected position: still row 0, and still
             // processing after the click on its disabled button.
             EXPECT_EQ(s.queue.indexOfItem(item->id()), Scene::kProcessing);
             EXPECT_EQ(item->status().kind(), Kind::processing);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        ASSERT_NO_FATAL_FAILURE(scene.build());
        const ResizerItemPtr item = scene.item(c.row);
        const std::optional<QRect> rect = scene.button(c.row, c.action);
        // Needed before the rectangle is used below. The disabled remove button passes too, since
        // it is shown.
        ASSERT_TRUE(rect);
        clickAt(scene.list(), rect->center());
        c.check(scene, item);
        // A button is not a click on the row: the selection stays where it was.
        EXPECT_EQ(scene.queue.selectedItemId(), scene.item(0)->id());
    }
}

// The counterpart to re-running within a batch: with the queue stopped, the same click has to
// start processing by itself.
TEST(QueueItemDelegateTest, ReRunWhenIdleStartsABatch)
{
    Scene scene;
    ASSERT_NO_FATAL_FAILURE(scene.build());
    scene.queue.stopProcessing();
    ASSERT_FALSE(scene.queue.isProcessing());
    // Held from before the click, so that its stage text can be read afterwards without another
    // lookup.
    const ResizerItemPtr failed = scene.item(Scene::kFailed);
    clickAt(scene.list(), scene.button(Scene::kFailed, QueueRowAction::rerun)->center());
    EXPECT_TRUE(scene.queue.isProcessing());
    // Re-running resets the item and runs it with the options the view was given.
    ASSERT_FALSE(scene.processor.jobs.isEmpty());
    // The clicked item has been reset but is still waiting, because the batch begins with an
    // earlier row: the idle item in row 2 comes before the failed one in row 4.
    EXPECT_EQ(failed->stageDescription(), "Ready");
    EXPECT_EQ(scene.processor.jobs.last().sourcePath, scene.item(Scene::kIdle)->sourcePath()); // the first waiting item
}

// Clicks beside the text and the buttons, so that the row itself reacts. A single click just
// selects; a double click selects too, and shows the preview if the item has an output, which in
// this scene is true of the completed row alone.
TEST(QueueItemDelegateTest, ClickSelectsAndDoubleClickOpensThePreviewOnlyWithAnOutput)
{
    struct Case {
        const char *name;
        int row;
        bool doubleClick;
        bool previewShown;
    };
    const Case cases[] = {
        {"click on a completed row", Scene::kCompleted, false, false},
        {"double click on a completed row", Scene::kCompleted, true, true},
        {"double click on an idle row", Scene::kIdle, true, false},
        {"double click on a failed row", Scene::kFailed, true, false},
        {"click on a processing row", Scene::kProcessing, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        ASSERT_NO_FATAL_FAILURE(scene.build());
        const ResizerItemPtr item = scene.item(c.row);
        clickAt(scene.list(), scene.blankPoint(c.row), c.doubleClick);
        EXPECT_EQ(scene.queue.selectedItemId(), item->id());
        EXPECT_EQ(scene.queue.isShowingPreview(), c.previewShown);
        // Without a preview the queue must hold a null item, not the one last clicked.
        EXPECT_EQ(scene.queue.previewItem(), c.previewShown ? item : ResizerItemPtr());
        // Looks at all six rows, so a selection left behind on the old row fails as well as one
        // lacking on the new row.
        for (int row = 0; row < 6; ++row)
            EXPECT_EQ(scene.index(row).data(QueueListModel::SelectedRole).toBool(), row == c.row) << row;
    }
}

// Text that is cut in the row must remain readable through its tool tip, and the name's tip gives
// the full source path instead of the bare file name.
TEST(QueueItemDelegateTest, NameAndStageCarryTheirFullTextAsHelp)
{
    Scene scene;
    ASSERT_NO_FATAL_FAILURE(scene.build());
    const QString longStage = QStringLiteral("Could not write the output next to the source: the folder is read-only "
                                             "and no other place was chosen");
    // Must be set before the layout is taken, since the elided text is worked out at that moment.
    // The sentence is long enough to exceed the status column's maximum width.
    scene.item(Scene::kFailed)->setStageDescription(longStage);

    const QueueRowLayout failed = scene.layout(Scene::kFailed);
    EXPECT_TRUE(failed.elidedStage.endsWith(QChar(0x2026))) << failed.elidedStage.toStdString();
    EXPECT_LE(failed.statusLine.width(), QueueItemDelegate::kStatusMaxWidth);
    EXPECT_EQ(scene.toolTipAt(failed.statusText.center().toPoint()), longStage);

    const QueueRowLayout completed = scene.layout(Scene::kCompleted);
    EXPECT_EQ(completed.elidedStage, "Done (1.2s)");
    EXPECT_EQ(scene.toolTipAt(completed.name.center().toPoint()), scene.item(Scene::kCompleted)->sourcePath());
    // Proves that help belongs to the single pieces of a row: between them there is no tip at all.
    EXPECT_EQ(scene.toolTipAt(scene.blankPoint(Scene::kCompleted)), QString());

    // When and with what the source was taken, as a line of its own under the path.
    scene.item(Scene::kCompleted)->setCaptureSummary(QStringLiteral("Taken 2024-05-03 14:21 \u00B7 Canon EOS R6"));
    // The earlier layout can be reused because only its name rectangle is needed, while the tip's
    // text is read from the item when the event arrives.
    EXPECT_EQ(scene.toolTipAt(completed.name.center().toPoint()),
              scene.item(Scene::kCompleted)->sourcePath() + "\nTaken 2024-05-03 14:21 \u00B7 Canon EOS R6");
}

// Checks the model's text and the delegate's geometry together. The completed row has the arrow
// and the output size; in the idle row both rectangles are empty, so no gap or lone arrow is left
// for an output that does not exist yet.
TEST(QueueItemDelegateTest, SizeLineShowsTheOutputOnlyOnceItsSizeIsKnown)
{
    Scene scene;
    ASSERT_NO_FATAL_FAILURE(scene.build());
    const QModelIndex done = scene.index(Scene::kCompleted);
    EXPECT_EQ(done.data(QueueListModel::DimensionsRole).toString(), QStringLiteral("8 × 6 → 16 × 12"));
    EXPECT_EQ(done.data(QueueListModel::ExtensionRole).toString(), "PNG");
    EXPECT_FALSE(scene.layout(Scene::kCompleted).outputSize.isEmpty());
    EXPECT_FALSE(scene.layout(Scene::kCompleted).arrow.isEmpty());
    EXPECT_TRUE(scene.layout(Scene::kIdle).outputSize.isEmpty());
    EXPECT_TRUE(scene.layout(Scene::kIdle).arrow.isEmpty());
    EXPECT_EQ(scene.index(Scene::kIdle).data(QueueListModel::OutputSizeRole).toString(), QString());
}

// A file that cannot be decoded still gets its row. It shows "Unknown" for the dimensions and a
// painted tile of the usual 48 by 48 size in place of the picture, so its text lines up with that
// of other rows.
TEST(QueueItemDelegateTest, UnreadableItemShowsPlaceholderAndUnknownDimensions)
{
    QTemporaryDir dir;
    ResizerQueue queue;
    ResizerOptions options;
    const QString path = dir.filePath(QStringLiteral("broken.png"));
    ASSERT_TRUE(writeFile(path, "not an image"));
    // Created before the URLs are added, so the signal is counted even if it comes at once.
    QSignalSpy finished(&queue, &ResizerQueue::intakeFinished);
    queue.addURLs({QUrl::fromLocalFile(path)});
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    BatchQueueView view(queue, options);
    view.resize(800, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The failed read still delivers the file size; after it nothing more arrives.
    ASSERT_TRUE(waitUntil([&] { return queue.items().first()->originalFileSize() > 0; }));

    const QModelIndex index = view.listModel()->index(0);
    EXPECT_TRUE(index.data(QueueListModel::ThumbnailRole).value<QImage>().isNull());
    EXPECT_EQ(index.data(QueueListModel::DimensionsRole).toString(), "Unknown");
    const QueueRowLayout layout = QueueItemDelegate::layoutRow(view.listView()->visualRect(index), index);
    EXPECT_TRUE(layout.arrow.isEmpty());
    EXPECT_EQ(layout.thumbnail.size(), QSizeF(48, 48));
    // The placeholder tile is painted: its fill differs from the bare card beside it.
    const QImage shot = view.listView()->viewport()->grab().toImage();
    // Three pixels inside the tile's left edge and at half of its 48 pixel height, so clear of the
    // corners and of anything drawn in the middle. The second point lies six pixels past the right
    // edge at the same height, on the card.
    const QPoint insideTile = layout.thumbnail.topLeft().toPoint() + QPoint(3, 24);
    const QPoint besideTile = QPoint(int(layout.thumbnail.right()) + 6, insideTile.y());
    EXPECT_NE(shot.pixel(insideTile), shot.pixel(besideTile));
}

namespace {

// At the window's first-launch size, with the side bar at its default width, a finished row
// still shows its whole size change and a good part of a long name, cut in the middle.
TEST(QueueItemDelegateWindowTest, DefaultWindowShowsSizesAndMostOfALongName)
{
    QTemporaryDir dir;
    ResizerQueue queue;
    ResizerOptions options;
    // The text is the beginning of the file name; the helper adds the image's number and the
    // extension, which gives the ending "0.png" expected below.
    addImages(queue, dir, 1, QStringLiteral("2026-12-16 northern coast road trip, day three, harbour at dawn "));
    ASSERT_TRUE(waitForMetadata(queue));
    const ResizerItemPtr item = queue.items().first();
    // Large values are put on the item after its metadata has been read, so a long size line can
    // be tested without creating huge images. The output file is not written either; the row works
    // from the item's properties.
    item->setOriginalDimensions(QSizeF(4000, 3000));
    item->setOutputDimensions(QSizeF(16000, 12000));
    item->setOutputURL(QUrl::fromLocalFile(dir.filePath(QStringLiteral("out.png"))));
    item->setOutputFileSize(254'000'000);
    item->setStatus(ItemProcessingStatus::completed());
    item->setStageDescription(QStringLiteral("Done (123.4s)"));

    MainWindow window(queue, options);
    window.resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *batch = window.findChild<BatchQueueView *>();
    ASSERT_NE(batch, nullptr);
    const QModelIndex index = batch->listModel()->index(0);
    const QueueRowLayout row = QueueItemDelegate::layoutRow(batch->listView()->visualRect(index), index);

    const QString name = item->fileName();
    const QString shown = row.elidedName;
    ASSERT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    // One character is the ellipsis, so at least 20 characters of the real name must remain.
    EXPECT_GE(shown.size() - 1, 20) << shown.toStdString();
    // Cut in the middle, the text splits into a beginning and an ending of the real name. The
    // ending must still hold the number and extension, which tell apart files that share a long
    // beginning.
    const QStringList halves = shown.split(QChar(0x2026));
    EXPECT_TRUE(name.startsWith(halves.first()));
    EXPECT_TRUE(name.endsWith(halves.last()));
    EXPECT_TRUE(halves.last().endsWith(QStringLiteral("0.png")));

    EXPECT_EQ(index.data(QueueListModel::DimensionsRole).toString(), "4000 \u00d7 3000 \u2192 16000 \u00d7 12000");
    // The size line is clipped 32 points before the status column; the dimensions fit inside.
    EXPECT_LE(row.dimensions.right(), row.statusLine.left() - 32);
}

} // namespace

namespace {

// At the smallest window, names keep their extension and the size line ends in an ellipsis
// where it is cut, never in the middle of a number.
TEST(QueueItemDelegateTest, NarrowRowsElideNamesKeepingTheExtensionAndCutTheSizeLineVisibly)
{
    QTemporaryDir dir;
    ResizerQueue queue;
    ResizerOptions options;
    // One name that is short by itself and one that has to be cut, with extensions of four
    // letters, so a rule fitted to three would show up.
    const QStringList names{QStringLiteral("c.webp"), QStringLiteral("a rather long holiday photo name.jpeg")};
    for (const QString &name : names)
        ASSERT_TRUE(writeTestImage(dir.filePath(name), 16, 12));
    queue.addURLs({QUrl::fromLocalFile(dir.filePath(names[0])), QUrl::fromLocalFile(dir.filePath(names[1]))});
    ASSERT_TRUE(waitForMetadata(queue));

    MainWindow window(queue, options);
    window.resize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *batch = window.findChild<BatchQueueView *>();
    ASSERT_NE(batch, nullptr);
    const QString ellipsis(QChar(0x2026));
    // The window's own rows, and narrower ones down to where even the size line must be cut.
    for (int row = 0; row < 2; ++row)
        for (const int narrower : {0, 40, 70, 90, 110}) {
            const QModelIndex index = batch->listModel()->index(row);
            // layoutRow accepts any rectangle, so rows narrower than the smallest window allows
            // can be tried by moving the right edge: with 40, the row loses 40 pixels of width and
            // keeps its left edge.
            const QueueRowLayout layout = QueueItemDelegate::layoutRow(
                    batch->listView()->visualRect(index).adjusted(0, 0, -narrower, 0), index);
            const QString name = index.data(QueueListModel::FileNameRole).toString();
            SCOPED_TRACE(name.toStdString() + " shown as " + layout.elidedName.toStdString());
            // Takes the part from the last dot on, such as ".jpeg", and requires it to survive
            // every width.
            EXPECT_TRUE(layout.elidedName.endsWith(name.mid(name.lastIndexOf(QLatin1Char('.')))));
            const QString full = index.data(QueueListModel::DimensionsRole).toString();
            // Either the whole text, or a true beginning of it followed by an ellipsis. chopped(1)
            // removes that ellipsis before the comparison, so "16 ×…" would be accepted as a cut
            // of "16 × 12".
            EXPECT_TRUE(layout.dimensionsText == full
                        || (layout.dimensionsText.endsWith(ellipsis) && full.startsWith(layout.dimensionsText.chopped(1))))
                    << layout.dimensionsText.toStdString();
            const QString size = index.data(QueueListModel::OriginalSizeRole).toString();
            // Unlike the dimensions, the file size may also vanish completely when there is no
            // room left for it.
            EXPECT_TRUE(layout.originalSizeText.isEmpty() || layout.originalSizeText == size
                        || layout.originalSizeText.endsWith(ellipsis))
                    << layout.originalSizeText.toStdString();
            EXPECT_LE(layout.name.right(), layout.statusLine.left());
            for (const QRectF &piece : {layout.dimensions, layout.originalSize, layout.outputSize})
                EXPECT_LE(piece.right(), layout.statusLine.left()) << "the size line runs into the status column";
        }
}

} // namespace

namespace {

// At the smallest window the side bar gives up its width first, a long status shrinks to its icon
// (its text stays the help text), and the name keeps about 40 % of the row; at larger sizes the
// rows show their status text.
TEST(QueueItemDelegateWindowTest, RowsStayReadableAtEverySize)
{
    QTemporaryDir dir;
    ResizerQueue queue;
    ResizerOptions options;
    const QStringList names{QStringLiteral("harbour-at-dawn-panorama.png"), QStringLiteral("portrait-study-final.jpg"),
                            QStringLiteral("city-night-long-exposure.png")};
    QList<QUrl> urls;
    for (const QString &name : names) {
        ASSERT_TRUE(writeTestImage(dir.filePath(name), 640, 427));
        urls << QUrl::fromLocalFile(dir.filePath(name));
    }
    queue.addURLs(urls);
    // First all three sources must be in the queue; otherwise the metadata wait could finish with
    // just the early ones. Later code pairs names[row] with the model's rows, so it relies on the
    // queue keeping the order in which the URLs were added.
    ASSERT_TRUE(waitUntil([&] { return queue.items().size() == names.size(); }));
    ASSERT_TRUE(waitForMetadata(queue));
    const QString output = dir.filePath(QStringLiteral("harbour-at-dawn-panorama_enhanced.png"));
    ASSERT_TRUE(writeTestImage(output, 32, 24));
    ResizerItemPtr done = queue.items()[0];
    done->setStatus(ItemProcessingStatus::completed());
    done->setStageDescription(QStringLiteral("Done (3.3s)"));
    done->setOutputURL(QUrl::fromLocalFile(output));
    // Four times the 640 by 427 source, set on the item alone; the file written above is a small
    // stand-alone image of 32 by 24.
    done->setOutputDimensions(QSizeF(2560, 1708));
    done->setOutputFileSize(6'420'000);
    const QString failure = QStringLiteral("The upscaler stopped: vkCreateInstance failed");
    // States are set directly on the items, with no processor and no batch, so they stay the same
    // while several windows are opened on this queue.
    queue.items()[1]->setStatus(ItemProcessingStatus::failed(failure));
    queue.items()[1]->setStageDescription(failure);
    queue.items()[2]->setStatus(ItemProcessingStatus::processing());
    queue.items()[2]->setStageDescription(QStringLiteral("Upscaling... 45%"));

    const struct {
        QSize size;
        // False means that at least one row has lost its text, not that all of them have: the loop
        // below joins the rows with a logical and.
        bool statusTextShown; // for every row
    } cases[] = {{{800, 560}, false}, {{1100, 720}, true}, {{1600, 1000}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size.width());
        MainWindow window(queue, options);
        window.resize(c.size);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Lets layout work still waiting in the event loop run before widths are measured.
        QApplication::processEvents();
        // The narrow side bar is expected just for a case whose width equals kMinimumWidth, so if
        // that constant changes, the table of sizes has to follow.
        if (c.size.width() == MainWindow::kMinimumWidth)
            EXPECT_EQ(window.sidebarColumn()->width(), 300);
        else
            EXPECT_EQ(window.sidebarColumn()->width(), 380);
        auto *batch = window.findChild<BatchQueueView *>();
        ASSERT_NE(batch, nullptr);
        QAbstractItemView *list = batch->listView();
        bool everyStatusHasText = true;
        for (int row = 0; row < names.size(); ++row) {
            const QModelIndex index = batch->listModel()->index(row);
            const QueueRowLayout layout = QueueItemDelegate::layoutRow(list->visualRect(index), index);
            SCOPED_TRACE(names[row].toStdString() + " shown as " + layout.elidedName.toStdString());
            if (layout.elidedName != names[row]) {
                // Checked only for a shortened name, since a short one needs no room. The name, a
                // gap of 6 and the badge must fill 40 % of the card less 12: for a card 400 wide
                // that is 160 - 12 = 148.
                EXPECT_GE(layout.name.width() + 6 + layout.badge.width(), 0.4 * layout.card.width() - 12);
            }
            // The source's dimensions are never cut.
            EXPECT_TRUE(layout.dimensionsText.startsWith(QStringLiteral("640 \u00d7 427")))
                    << layout.dimensionsText.toStdString();
            EXPECT_LE(layout.badge.right(), layout.statusLine.left());
            // The rectangle is valid just where a bar is laid out; the badge then has to stay
            // clear of it as well as of the status line.
            if (layout.progress.isValid()) {
                EXPECT_LE(layout.badge.right(), layout.progress.left());
            }
            const QString stage = index.data(QueueListModel::StageRole).toString();
            everyStatusHasText &= !layout.elidedStage.isEmpty();
            if (layout.elidedStage.isEmpty()) {
                // The icon alone, carrying the text as help.
                EXPECT_EQ(layout.statusLine.width(), layout.statusIcon.width());
                // The previous row's tip has to be gone first, or its text could be read as this
                // row's answer.
                QToolTip::hideText();
                ASSERT_TRUE(waitUntil([] { return !QToolTip::isVisible(); }));
                const QPoint at = layout.statusIcon.center().toPoint();
                QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
                QApplication::sendEvent(list->viewport(), &help);
                EXPECT_EQ(QToolTip::text(), stage);
            }
        }
        EXPECT_EQ(everyStatusHasText, c.statusTextShown);
    }
}

} // namespace

namespace {

// Writes `frames` 64 × 48 frames (or pages) as `path`'s format, at `bitDepth` bits a sample.
bool writeStack(const QString &path, int frames, int bitDepth)
{
    try {
        // Frames that differ: an animation's encoder merges equal ones.
        std::vector<vips::VImage> all;
        // Gives each frame its own grey: 0, 10, 20 and so on, up to 230 for the 24th. The values
        // repeat from the 26th frame on, but two neighbours still differ.
        for (int i = 0; i < frames; ++i)
            all.push_back(vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)) + (i * 10 % 250));
        // One image per line makes a single tall strip, the form in which libvips holds animations
        // and multi-page files: 24 frames become 64 by 1152.
        vips::VImage stack = vips::VImage::arrayjoin(all, vips::VImage::option()->set("across", 1));
        // Adding a number leaves floating point samples, so both branches cast back to integers.
        // Multiplying by 257 stretches 0..255 over 0..65535, so 230 becomes 59110. The
        // interpretation is set along with the sample format so that the writer sees ordinary RGB
        // of that depth.
        stack = bitDepth > 8 ? (stack * 257)
                                       .cast(VIPS_FORMAT_USHORT)
                                       .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
                             : stack.cast(VIPS_FORMAT_UCHAR)
                                       .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        // Tells the writer where to split the strip; without it the frames would be stored as one
        // tall picture.
        stack.set("page-height", 48);
        // One entry per frame, in milliseconds.
        stack.set("delay", std::vector<int>(std::size_t(frames), 40));
        // The format follows from the path's extension, so the same strip can become a PNG, GIF,
        // WebP or TIFF.
        stack.write_to_file(QFile::encodeName(path).constData());
        return true;
    } catch (const vips::VError &) {
        // libvips gathers messages in a shared buffer; emptying it keeps this failure out of the
        // text of a later error.
        vips_error_clear();
        return false;
    }
}

} // namespace

// Depth and frame count are told beside the size, as the source's header gives them, and only
// where they are not an ordinary 8-bit still's.
TEST(QueueItemDelegateTest, SizeLineTellsDepthAndFramesOfUnusualSources)
{
    // Each row adds to the plain size only what is unusual: nothing for the 8-bit still, the depth
    // for 16-bit samples, and a count for more than one frame. The TIFF shows depth before count
    // and says "pages" where the animations say "frames".
    const struct {
        const char *fileName;
        int frames;
        int bitDepth;
        const char *text;
    } kCases[] = {
            {"still.png", 1, 8, "64 \u00d7 48"},
            {"deep.png", 1, 16, "64 \u00d7 48 \u00b7 16-bit"},
            {"moving.gif", 24, 8, "64 \u00d7 48 \u00b7 24 frames"},
            {"moving.webp", 3, 8, "64 \u00d7 48 \u00b7 3 frames"},
            {"pages.tif", 3, 16, "64 \u00d7 48 \u00b7 16-bit \u00b7 3 pages"},
    };
    QTemporaryDir dir;
    ResizerQueue queue;
    ResizerOptions options;
    QList<QUrl> urls;
    for (const auto &c : kCases) {
        const QString path = dir.filePath(QString::fromUtf8(c.fileName));
        ASSERT_TRUE(writeStack(path, c.frames, c.bitDepth)) << c.fileName;
        urls << QUrl::fromLocalFile(path);
    }
    QSignalSpy finished(&queue, &ResizerQueue::intakeFinished);
    queue.addURLs(urls);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    ASSERT_TRUE(waitForMetadata(queue));
    BatchQueueView view(queue, options);
    view.resize(1000, 500);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_EQ(view.listModel()->rowCount(), qsizetype(std::size(kCases)));
    for (int row = 0; row < view.listModel()->rowCount(); ++row) {
        const QModelIndex index = view.listModel()->index(row);
        // Finds the expectation by file name, so the test does not depend on row order. The result
        // is used without a check for the end, so each queued file must have its entry in the
        // table.
        const auto &c = *std::find_if(std::begin(kCases), std::end(kCases), [&](const auto &k) {
            return index.data(QueueListModel::FileNameRole).toString() == QLatin1String(k.fileName);
        });
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(index.data(QueueListModel::DimensionsRole).toString(), QString::fromUtf8(c.text));
        // Drawn whole at this width.
        EXPECT_EQ(QueueItemDelegate::layoutRow(view.listView()->visualRect(index), index).dimensionsText,
                  QString::fromUtf8(c.text));
    }
    // Optional help for looking at the rows by eye: with the variable set to a file path, a
    // picture of the list is saved there. The test's result does not depend on it.
    if (const QByteArray shot = qgetenv("QUOREL_ROW_SHOT"); !shot.isEmpty())
        view.listView()->viewport()->grab().save(QString::fromLocal8Bit(shot));
}
