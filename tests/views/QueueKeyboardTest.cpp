// The keyboard in the main window: the queue list's current row, selection and keys, and the
// window's Tab stops.
#include "views/BatchQueueView.h"
#include "views/MainWindow.h"
#include "views/ModelMenuCard.h"
#include "views/QueueItemDelegate.h"
#include "views/QueueListModel.h"
#include "views/QueueListView.h"
#include "views/SegmentedControl.h"
#include "views/SettingsSidebar.h"
#include "views/ToggleSwitch.h"
#include "views/ToolbarView.h"

#include "QueueViewTestSupport.h"
#include "support/QtPrinters.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QToolButton>

using namespace quorel;
using namespace quorel::test;

namespace {

// Five rows: 0 idle, 1 idle, 2 processing (a batch runs), 3 completed with an output, 4 queued.
class QueueKeyboardTest : public ::testing::Test {
protected:
    // Indexes into queue.items(). SetUp gives the items statuses that match them, so a change to
    // the number or order of the added images has to keep both rows in place.
    static constexpr int kProcessing = 2, kCompleted = 3;

    // The queue gets its mixed statuses before the view is built, so the view starts from rows
    // that are already idle, processing, completed and queued. A failed ASSERT in here keeps the
    // test body from running.
    void SetUp() override
    {
        queue.setItemProcessor(&processor);
        addImages(queue, dir, 5);
        ASSERT_TRUE(waitForMetadata(queue));
        const QString output = dir.filePath(QStringLiteral("item3_enhanced.png"));
        // The output is twice the 8 x 6 source, and the dimensions set on the item below have to
        // agree with it.
        ASSERT_TRUE(writeTestImage(output, 16, 12));
        ResizerItemPtr done = queue.items()[kCompleted];
        done->setStatus(ItemProcessingStatus::completed());
        done->setOutputURL(QUrl::fromLocalFile(output));
        done->setOutputDimensions(QSizeF(16, 12));
        done->setOutputFileSize(QFileInfo(output).size());
        // The batch takes the first item that is not done; let it be row 2.
        for (int row : {0, 1})
            queue.items()[row]->setStatus(ItemProcessingStatus::completed());
        queue.startProcessing(options);
        ASSERT_EQ(queue.items()[kProcessing]->status().kind(), ItemProcessingStatus::Kind::processing);
        // Only now may rows 0 and 1 go back to idle. Before startProcessing they had to look done,
        // or the batch would have taken row 0.
        for (int row : {0, 1})
            queue.items()[row]->setStatus(ItemProcessingStatus::idle());

        view = std::make_unique<BatchQueueView>(queue, options);
        view->resize(900, 600);
        view->show();
        // hasFocus() is true only in the active window, so the focus calls below depend on this
        // wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        list()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(list()->hasFocus());
    }

    QueueListView *list() const { return qobject_cast<QueueListView *>(view->listView()); }
    int currentRow() const { return list()->currentIndex().row(); }
    // The selection model gives rows in no promised order. Sorting lets a selection made as row 3
    // and then row 0 compare equal to {0, 3}.
    QList<int> selectedRows() const
    {
        QList<int> rows;
        for (const QModelIndex &index : list()->selectionModel()->selectedRows())
            rows << index.row();
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Looks up the queue's own selected id, not the view's current index, so comparing it with
    // currentRow() checks that the two stay in step. It gives -1 when nothing is selected or the
    // id is no longer in the queue.
    int selectedRow() const
    {
        const std::optional<QUuid> id = queue.selectedItemId();
        for (int row = 0; id && row < queue.items().size(); ++row) {
            if (queue.items()[row]->id() == *id)
                return row;
        }
        return -1;
    }
    // Removal shifts row numbers, so the removal test compares file names in queue order instead.
    QStringList names() const
    {
        QStringList all;
        for (const ResizerItemPtr &item : queue.items())
            all << item->fileName();
        return all;
    }

    // Members are destroyed in reverse order: the view goes first, then the options and queue it
    // refers to, then the processor the queue was given. Keep that order when adding members.
    QTemporaryDir dir;
    ScriptedProcessor processor;
    ResizerQueue queue;
    ResizerOptions options;
    std::unique_ptr<BatchQueueView> view;
};

TEST_F(QueueKeyboardTest, ArrowsMoveTheCurrentRowAndShiftOrCtrlExtendTheSelection)
{
    // Taking the focus gives the list a current row, selected.
    EXPECT_EQ(currentRow(), 0);
    EXPECT_EQ(selectedRow(), 0);
    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int current;
        QList<int> selected;
    } steps[] = {
            {"down", Qt::Key_Down, Qt::NoModifier, 1, {1}},
            {"shift down", Qt::Key_Down, Qt::ShiftModifier, 2, {1, 2}},
            {"shift down again", Qt::Key_Down, Qt::ShiftModifier, 3, {1, 2, 3}},
            {"shift up shrinks", Qt::Key_Up, Qt::ShiftModifier, 2, {1, 2}},
            {"plain down starts over", Qt::Key_Down, Qt::NoModifier, 3, {3}},
            {"ctrl home adds the first", Qt::Key_Home, Qt::ControlModifier, 0, {0, 3}},
            {"end", Qt::Key_End, Qt::NoModifier, 4, {4}},
            {"down stays at the end", Qt::Key_Down, Qt::NoModifier, 4, {4}},
            {"shift home", Qt::Key_Home, Qt::ShiftModifier, 0, {0, 1, 2, 3, 4}},
            {"up stays at the top", Qt::Key_Up, Qt::NoModifier, 0, {0}},
    };
    // The steps share one list, so each starts where the previous one ended and they can't be
    // reordered. After "plain down starts over" leaves {3}, Ctrl+Home makes row 0 current and
    // keeps row 3, giving {0, 3}. Shift+Home later extends from row 4, the row End chose, and so
    // covers 0 to 4.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        QTest::keyClick(list(), s.key, s.modifiers);
        EXPECT_EQ(currentRow(), s.current);
        EXPECT_EQ(selectedRow(), s.current) << "the queue's selected item is the current row";
        EXPECT_EQ(selectedRows(), s.selected);
    }
    QTest::keyClick(list(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selectedRows(), QList<int>({0, 1, 2, 3, 4}));

    // A click elsewhere sets the selection to its row, and the keys go on from there.
    const QRect row3 = list()->visualRect(list()->model()->index(3, 0));
    // visualRect is in viewport coordinates, and the viewport is where clickAt sends its events.
    clickAt(list(), QPoint(row3.left() + 30, row3.center().y()));
    EXPECT_EQ(selectedRows(), QList<int>({3}));
    QTest::keyClick(list(), Qt::Key_Up);
    EXPECT_EQ(currentRow(), 2);
}

TEST_F(QueueKeyboardTest, DeleteAndBackspaceRemoveTheSelectedRowsButTheOneProcessing)
{
    // Row 1 is idle, so Delete may take it. item2.png then moves up from row 2 to row 1 and
    // becomes current.
    QTest::keyClick(list(), Qt::Key_Down);
    QTest::keyClick(list(), Qt::Key_Delete);
    EXPECT_EQ(names(), QStringList({"item0.png", "item2.png", "item3.png", "item4.png"}));
    // The row that took its place is current.
    EXPECT_EQ(names().at(currentRow()), "item2.png");

    // Select all includes the processing row, so that row survives because the removal passes over
    // it, not because it was unselected.
    QTest::keyClick(list(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(list(), Qt::Key_Backspace);
    EXPECT_EQ(names(), QStringList({"item2.png"}));
    // With the others gone the processing item sits at index 0, and removing its neighbours has
    // not ended its job.
    EXPECT_EQ(queue.items()[0]->status().kind(), ItemProcessingStatus::Kind::processing);
}

TEST_F(QueueKeyboardTest, ReturnAndSpaceOpenTheComparisonOfAFinishedRowOnly)
{
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space, Qt::Key_Enter}) {
        SCOPED_TRACE(int(key));
        // The previous key left the list on row 3, so each pass has to return to row 0 first.
        QTest::keyClick(list(), Qt::Key_Home);
        QTest::keyClick(list(), key);
        EXPECT_FALSE(queue.isShowingPreview()) << "row 0 has no output";
        // Three steps lead from row 0 to kCompleted.
        QTest::keyClick(list(), Qt::Key_Down);
        QTest::keyClick(list(), Qt::Key_Down);
        QTest::keyClick(list(), Qt::Key_Down);
        QTest::keyClick(list(), key);
        EXPECT_TRUE(queue.isShowingPreview());
        EXPECT_EQ(queue.previewItem(), queue.items()[kCompleted]);
        // Closes what this key opened. Otherwise the next key's check on row 0 would find the
        // preview still showing.
        queue.setIsShowingPreview(false);
        queue.setPreviewItem({});
    }
}

TEST_F(QueueKeyboardTest, TheCurrentRowDrawsAFocusRingOnlyWhileTheListHasFocus)
{
    // The grabbed image is in device pixels while visualRect is in logical ones, hence the
    // multiplication: at a ratio of 2, logical x = 1 is read at x = 2.
    const auto ringPixel = [&] {
        const QRect row = list()->visualRect(list()->model()->index(0, 0));
        const QImage image = list()->viewport()->grab().toImage();
        // On the ring, halfway down the row's left edge.
        const QPoint at(row.left() + 1, row.center().y());
        return image.pixelColor(at * image.devicePixelRatio());
    };
    const QColor focused = ringPixel();
    list()->clearFocus();
    const QColor unfocused = ringPixel();
    EXPECT_NE(focused, unfocused);
}

// From the first toolbar button, Tab visits the toolbar's buttons left to right, then the work
// area and its queue list, then the side bar, and every stop is a control that shows it has the
// focus.
TEST(MainWindowTabStops, TabVisitsTheToolbarInReadingOrderAndNoInvisibleStop)
{
    // Two items show the queue list in the work area and none shows the drop zone, and each brings
    // its own Tab stops.
    for (const int items : {2, 0}) {
        SCOPED_TRACE(items ? "queue" : "drop zone");
        QTemporaryDir dir;
        ScriptedProcessor processor;
        ResizerQueue queue;
        queue.setItemProcessor(&processor);
        ResizerOptions options;
        if (items)
            addImages(queue, dir, items);
        MainWindow window(queue, options);
        window.setSupportPageURL(QUrl(QStringLiteral("https://example.invalid/#support")));
        window.resize(1100, 720);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        // Hidden and disabled buttons take no Tab stop, and Qt's own overflow button is left out
        // by its object name. findChildren follows the object tree, so sorting by x gives the
        // order seen on screen.
        const auto toolbarButtons = [&] {
            QList<QWidget *> shown;
            for (QToolButton *button : window.toolbar()->findChildren<QToolButton *>()) {
                if (button->isVisible() && button->isEnabled()
                    && button->objectName() != QLatin1String("qt_toolbar_ext_button"))
                    shown << button;
            }
            std::sort(shown.begin(), shown.end(), [](QWidget *a, QWidget *b) { return a->x() < b->x(); });
            return shown;
        }();
        ASSERT_GE(toolbarButtons.size(), 6);
        // Each shows when it has the focus.
        for (QWidget *button : toolbarButtons) {
            SCOPED_TRACE(button->objectName().toStdString());
            // Parks the focus elsewhere so that the first picture shows the button without it.
            window.settingsSidebar()->modeControl()->setFocus();
            const QImage unfocused = button->grab().toImage();
            button->setFocus(Qt::TabFocusReason);
            EXPECT_NE(button->grab().toImage(), unfocused);
        }
        toolbarButtons.first()->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), toolbarButtons.first());

        QList<QWidget *> stops{QApplication::focusWidget()};
        // Follows real Tab presses until the focus is back at the first stop. The bound ends the
        // loop if the chain never closes.
        for (int i = 0; i < 200; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget *focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            if (focus == stops.first())
                break;
            stops << focus;
        }
        // A list of widget classes, not a look at pixels. A new kind of focusable control has to
        // be added here or it counts as an invisible stop.
        const auto shownAsFocused = [](QWidget *w) {
            return qobject_cast<QAbstractButton *>(w) || qobject_cast<QComboBox *>(w) || qobject_cast<QLineEdit *>(w)
                   || qobject_cast<QAbstractSlider *>(w) || qobject_cast<SegmentedControl *>(w)
                   || qobject_cast<ToggleSwitch *>(w) || qobject_cast<ModelMenuCard *>(w)
                   || qobject_cast<QueueListView *>(w);
        };
        for (QWidget *stop : stops) {
            EXPECT_TRUE(stop->isVisible()) << stop->metaObject()->className();
            EXPECT_TRUE(shownAsFocused(stop)) << "an invisible stop: " << stop->metaObject()->className() << " "
                                              << stop->objectName().toStdString();
        }
        ASSERT_GE(stops.size(), toolbarButtons.size() + 1);
        EXPECT_EQ(stops.mid(0, toolbarButtons.size()), toolbarButtons);
        // Then the work area, then the side bar.
        QStringList workArea;
        // One index runs through the stops: past the toolbar, over the stops inside the work area,
        // and on to the end, where each remaining stop must belong to the side bar.
        qsizetype next = toolbarButtons.size();
        for (; next < stops.size() && window.workArea()->isAncestorOf(stops[next]); ++next) {
            auto *button = qobject_cast<QAbstractButton *>(stops[next]);
            // Buttons are named by their text and other widgets by their class, so the queue list
            // appears with its namespace.
            workArea << (button ? button->text() : QString::fromLatin1(stops[next]->metaObject()->className()));
        }
        if (items)
            EXPECT_EQ(workArea, QStringList({"Clear All", "quorel::QueueListView"}));
        else
            EXPECT_EQ(workArea, QStringList({"Choose Images...", "Choose Folder..."}));
        // Makes sure the loop below has stops to check.
        EXPECT_GT(stops.size() - next, 5);
        for (; next < stops.size(); ++next)
            EXPECT_TRUE(window.settingsSidebar()->isAncestorOf(stops[next])) << stops[next]->metaObject()->className();
    }
}

} // namespace
