/*
 * Drives the main window with synthetic mouse and key events and compares it with the queue and
 * options models it is built on. The fixture makes those models, a HeldProcessor in place of the
 * job runner, and a shown window for each of its tests. Changes go in on one side, by a click or a
 * model setter, and are checked on the other. Layout and other work that needs the event loop is
 * flushed or waited for before it is checked. Override cursors are application-wide, so their
 * count is also checked after the window is gone. The last test runs one resize through the real
 * job runner.
 */
#include "views/MainWindow.h"
#include "AppTestSupport.h"
#include "codec/ImageHeader.h"
#include "engine/JobRunner.h"
#include "support/QtPrinters.h"
#include "theme/ThemeController.h"
#include "views/BatchQueueView.h"
#include "views/DropZoneView.h"
#include "views/QueueListModel.h"
#include "views/SidebarColumn.h"
#include "views/SidebarDivider.h"
#include "views/ToolbarView.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

using namespace quorel;

using namespace quorel::test;

namespace {

// Depth of the override-cursor stack, found by popping it; pushes back what it popped.
int overrideCursorDepth()
{
    QList<Qt::CursorShape> shapes;
    while (const QCursor *cursor = QGuiApplication::overrideCursor()) {
        // Cursors come off top first, so prepending leaves the bottom one at the front and the
        // loop below pushes them back in their old order. Only shapes are kept; a cursor made from
        // a bitmap would lose its image.
        shapes.prepend(cursor->shape());
        QGuiApplication::restoreOverrideCursor();
    }
    for (Qt::CursorShape shape : shapes)
        QGuiApplication::setOverrideCursor(shape);
    return static_cast<int>(shapes.size());
}

// A button's text as drawn: "&&" is a literal "&", a single "&" marks a mnemonic.
QString shownText(const QAbstractButton *button)
{
    QString text = button->text();
    // The doubled "&" is parked as \x01 so that the next step removes only mnemonic marks. "&A &&
    // B" becomes "&A \x01 B", then "A \x01 B", then "A & B".
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&'));
    return text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

// GoogleTest builds a new fixture for each test, so queue, options and window start fresh. What is
// shared by the whole process, such as the theme and the override cursors, does not, and a test
// has to put it back.
class MainWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Sends the standard writable locations to test folders, so it has to come before anything
        // that might read or write the user's own settings.
        QStandardPaths::setTestModeEnabled(true);
        ASSERT_TRUE(dir.isValid());
        queue.setItemProcessor(&processor);
        window = std::make_unique<MainWindow>(queue, options);
        window->resize(1100, 700);
        window->show();
        // Mouse events go to the native window and visibility is checked later, so the window must
        // really be on screen. A failed assertion here keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override
    {
        // The window goes first because its destruction has to give back a cursor it still holds.
        // GoogleTest calls this even after a failed assertion in the body, so a cursor left behind
        // is reported with the test that left it.
        window.reset();
        EXPECT_EQ(overrideCursorDepth(), 0);
    }

    // In the divider's own coordinates; callers map it to the window before sending events.
    QPoint dividerCentre() const
    {
        SidebarDivider *divider = window->sidebarDivider();
        return divider->rect().center();
    }

    // Presses on the divider, moves by `dx` (in a few steps) and releases.
    void dragDivider(int dx, int dy = 0)
    {
        SidebarDivider *divider = window->sidebarDivider();
        const QPoint start = divider->mapTo(window.get(), dividerCentre());
        // Events go to the window handle, not to the divider, so Qt itself picks the widget under
        // the pointer and produces the enter and leave events.
        QTest::mouseMove(window->windowHandle(), start);
        QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, start);
        // Integer division truncates, but the fourth step lands exactly on the full distance: a dx
        // of -9 moves to -2, -4, -6 and -9.
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(window->windowHandle(), start + QPoint(dx * step / 4, dy * step / 4));
        QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, start + QPoint(dx, dy));
        QApplication::processEvents();
    }

    // Members are destroyed in reverse order. The window is built on the queue and options and the
    // queue holds the processor's address, so each must be declared after what it uses.
    QTemporaryDir dir;
    HeldProcessor processor;
    ResizerQueue queue;
    ResizerOptions options;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, TitleAndMinimumSize)
{
    EXPECT_EQ(window->windowTitle(), "Quorel Resizer");
    EXPECT_EQ(window->minimumSize(), QSize(800, 560));
    window->resize(300, 200);
    QApplication::processEvents();
    // The request for 300 by 200 lies below the minimum, so Qt raises it. The comparison is not
    // exact, as a platform may make the window larger still.
    EXPECT_GE(window->width(), 800);
    EXPECT_GE(window->height(), 560);
}

TEST_F(MainWindowTest, LayoutPutsTheSidebarAtTheRightEdgeAtItsWidth)
{
    SidebarColumn *column = window->sidebarColumn();
    QWidget *root = window->centralWidget();
    EXPECT_EQ(column->width(), 380);
    // QRect::right() is the last pixel inside, x + width - 1. In a root 1100 wide the column
    // covers 720 to 1099, the line is pixel 719 and the work area ends at 718, which gives the + 2
    // below.
    EXPECT_EQ(column->geometry().right(), root->width() - 1);
    // The 1-point line sits between the work area and the column; the hit area is centred on it.
    EXPECT_EQ(window->workArea()->geometry().right() + 2, column->x());
    EXPECT_EQ(window->sidebarDivider()->width(), 8);
    // With the column at 720, a hit area 8 wide starts at 715, and 715 + 4 is the line's pixel
    // 719. It therefore overlaps both neighbours by a few pixels.
    EXPECT_EQ(window->sidebarDivider()->x() + SidebarDivider::kHitAreaWidth / 2, column->x() - 1);
    EXPECT_GE(window->workArea()->minimumWidth(), 320);

    options.setSidebarWidth(420);
    QApplication::processEvents();
    EXPECT_EQ(column->width(), 420);
    EXPECT_EQ(column->geometry().right(), root->width() - 1);
}

TEST_F(MainWindowTest, WorkAreaShowsTheDropZoneOnlyWhileTheQueueIsEmpty)
{
    auto *stack = window->workArea()->findChild<QStackedWidget *>();
    ASSERT_NE(stack, nullptr);
    EXPECT_NE(qobject_cast<DropZoneView *>(stack->currentWidget()), nullptr);
    ASSERT_TRUE(addAndWait(queue, makeImages(dir, 2), 2));
    EXPECT_NE(qobject_cast<BatchQueueView *>(stack->currentWidget()), nullptr);
    queue.clearAll();
    // There is no wait before this check: the page has to switch back within clearAll() itself.
    EXPECT_NE(qobject_cast<DropZoneView *>(stack->currentWidget()), nullptr);
}

TEST_F(MainWindowTest, ToolbarItemsInOrderWithHelpTexts)
{
    ToolbarView *toolbar = window->toolbar();
    struct Item {
        QToolButton *button;
        const char *objectName;
        const char *text;
        const char *toolTip;
    };
    // Listed from left to right; the loop below relies on this order when it asks for a growing x.
    const Item items[] = {
        {toolbar->donateButton(), "donateButton", "Donate",
         "Support development at https://example.invalid/quorel-resizer/#support"},
        {toolbar->appearanceButton(), "appearanceButton", "", "Switch Appearance: System, Light, or Dark Mode"},
        {toolbar->aboutButton(), "aboutButton", "", "About Quorel Resizer"},
        {toolbar->sidebarButton(), "sidebarButton", "", "Toggle Sidebar (Ctrl+B)"},
        {toolbar->addFilesButton(), "addFilesButton", "Add Files", "Add images (Ctrl+O)"},
        {toolbar->addFolderButton(), "addFolderButton", "Add Folder", "Add folder (Ctrl+Shift+O)"},
        {toolbar->startStopButton(), "startStopButton", "Upscale & Resize", "Start processing batch (Ctrl+R)"},
    };
    // The donate button shows only while a support page is set, and its tooltip carries the
    // address, so this must precede the loop, which expects every listed button to be visible.
    window->setSupportPageURL(QUrl("https://example.invalid/quorel-resizer/#support"));
    QCoreApplication::processEvents(); // the tool bar lays out a shown action on its next pass

    int previousX = -1;
    for (const Item &item : items) {
        SCOPED_TRACE(item.objectName);
        ASSERT_NE(item.button, nullptr);
        EXPECT_EQ(item.button->objectName(), item.objectName);
        EXPECT_EQ(shownText(item.button), QString::fromUtf8(item.text));
        EXPECT_EQ(item.button->toolTip(), QString::fromUtf8(item.toolTip));
        EXPECT_FALSE(item.button->icon().isNull());
        EXPECT_TRUE(item.button->isVisible());
        // Mapped to the toolbar so that the positions compare even if a button sits inside another
        // widget.
        const int x = item.button->mapTo(toolbar, QPoint()).x();
        EXPECT_GT(x, previousX);
        previousX = x;
    }
    // Three separators: after the donate button, after the side-bar button, before the start button.
    int separators = 0;
    // Hidden separators are left out of the count, so one that stays in the action list but
    // disappears with the donate button lowers it from 3 to 2.
    for (QAction *action : toolbar->actions())
        separators += action->isSeparator() && action->isVisible() ? 1 : 0;
    EXPECT_EQ(separators, 3);

    // Without the maker's site, no donate button and no separator after it.
    window->setSupportPageURL(QUrl());
    QCoreApplication::processEvents();
    EXPECT_FALSE(toolbar->donateButton()->isVisible());
    separators = 0;
    for (QAction *action : toolbar->actions())
        separators += action->isSeparator() && action->isVisible() ? 1 : 0;
    EXPECT_EQ(separators, 2);
}

TEST_F(MainWindowTest, AppearanceMenuPicksTheTheme)
{
    // The controller is shared by the whole process and outlives the fixture, so the theme found
    // here is restored at the end.
    const AppTheme before = ThemeController::shared().theme();
    QMenu *menu = window->toolbar()->appearanceButton()->menu();
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    for (QAction *action : menu->actions()) {
        // Only the checkable actions are theme choices; any other entry or separator in the menu
        // is passed over.
        if (action->isCheckable())
            titles.append(action->text());
    }
    EXPECT_EQ(titles, QStringList({"System", "Light", "Dark"}));

    const struct {
        const char *title;
        AppTheme theme;
    } cases[] = {{"Dark", AppTheme::dark}, {"Light", AppTheme::light}, {"System", AppTheme::system}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        for (QAction *action : menu->actions()) {
            if (action->text() == c.title)
                action->trigger();
        }
        EXPECT_EQ(ThemeController::shared().theme(), c.theme);
        // Every choice is checked, not just the triggered one, so a previous mark that stays on
        // fails too.
        for (QAction *action : menu->actions()) {
            if (action->isCheckable()) {
                EXPECT_EQ(action->isChecked(), action->text() == c.title) << action->text().toStdString();
            }
        }
    }
    ThemeController::shared().setTheme(before);
}

TEST_F(MainWindowTest, StartButtonFollowsTheQueue)
{
    QToolButton *button = window->toolbar()->startStopButton();
    // Compares everything the button shows for one state. Icons cannot be compared by content, so
    // the name is read from the button's "iconName" property and the icon itself is only tested
    // for being there.
    auto expectButton = [&](const char *text, const char *icon, bool enabled, const char *toolTip) {
        EXPECT_EQ(shownText(button), QString::fromUtf8(text));
        EXPECT_EQ(button->property("iconName").toString(), QString::fromUtf8(icon));
        EXPECT_EQ(button->isEnabled(), enabled);
        EXPECT_EQ(button->toolTip(), QString::fromUtf8(toolTip));
        EXPECT_FALSE(button->icon().isNull());
    };
    {
        SCOPED_TRACE("empty queue");
        expectButton("Upscale & Resize", "play.fill", false, "Start processing batch (Ctrl+R)");
    }
    ASSERT_TRUE(addAndWait(queue, makeImages(dir, 3), 3));
    {
        SCOPED_TRACE("waiting items");
        expectButton("Upscale & Resize", "play.fill", true, "Start processing batch (Ctrl+R)");
    }
    // Statuses are set directly on the items while no batch runs, so the button has to react to
    // item changes and not only to the queue starting or stopping.
    for (const ResizerItemPtr &item : queue.items())
        item->setStatus(ItemProcessingStatus::completed());
    {
        SCOPED_TRACE("all completed");
        expectButton("Re-run Batch", "arrow.clockwise", true, "Start processing batch (Ctrl+R)");
    }
    // One unfinished item among three is enough to leave the re-run state, which needs all of them
    // completed.
    queue.items().first()->setStatus(ItemProcessingStatus::failed("broken"));
    {
        SCOPED_TRACE("one failed");
        expectButton("Upscale & Resize", "play.fill", true, "Start processing batch (Ctrl+R)");
    }
    QTest::mouseClick(button, Qt::LeftButton);
    // Checked straight after the click, so the queue must start within the click's own handling;
    // stopping below is held to the same.
    ASSERT_TRUE(queue.isProcessing());
    {
        SCOPED_TRACE("running");
        expectButton("Stop", "stop.fill", true, "Stop processing (Ctrl+R)");
    }
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(queue.isProcessing());
    EXPECT_EQ(shownText(button), "Upscale & Resize");
}

TEST_F(MainWindowTest, AddButtonsStayEnabledWhileABatchRuns)
{
    ASSERT_TRUE(addAndWait(queue, makeImages(dir, 1), 1));
    QTest::mouseClick(window->toolbar()->startStopButton(), Qt::LeftButton);
    ASSERT_TRUE(queue.isProcessing());
    EXPECT_TRUE(window->toolbar()->addFilesButton()->isEnabled());
    EXPECT_TRUE(window->toolbar()->addFolderButton()->isEnabled());
    // Ends the batch before TearDown destroys the window.
    queue.stopProcessing();
}

TEST_F(MainWindowTest, StartCommitsTheFieldBeingEdited)
{
    auto *field = new QLineEdit(QStringLiteral("1920"));
    window->sidebarColumn()->setContent(field);
    // Acts like a side-bar field that commits only on editingFinished, which QLineEdit emits on
    // Return or when it loses focus.
    QObject::connect(field, &QLineEdit::editingFinished, &options,
                     [&] { options.setTargetWidth(field->text().toLongLong()); });
    ASSERT_TRUE(addAndWait(queue, makeImages(dir, 1), 1));

    window->activateWindow();
    // A widget reports focus only in the active window, so the focus checks below depend on this
    // wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    field->selectAll();
    QTest::keyClicks(field, "2500");
    // Typing alone must not reach the options; otherwise the check after the click would prove
    // nothing about committing.
    ASSERT_EQ(options.targetWidth(), 1920);

    // A QToolButton does not take focus on a click by default, so the window has to end the edit
    // itself, and do so before the queue starts.
    QTest::mouseClick(window->toolbar()->startStopButton(), Qt::LeftButton);
    EXPECT_FALSE(field->hasFocus());
    ASSERT_EQ(processor.targetWidthAtStart.size(), 1);
    // The processor noted the width as the job started, so 2500 shows that the commit came before
    // the start and not just before this line.
    EXPECT_EQ(processor.targetWidthAtStart.first(), 2500);
    queue.stopProcessing();
}

TEST_F(MainWindowTest, ValidationAlertShowsTheQueuesMessageOrTheFallback)
{
    const struct {
        const char *name;
        std::optional<QString> message;
        const char *shown;
    } cases[] = {
        {"message", QStringLiteral("Choose a folder first."), "Choose a folder first."},
        {"no message", std::nullopt, "Please check your output settings."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The message is set before the flag that raises the alert, so the text is ready when the
        // alert appears.
        queue.setValidationAlertMessage(c.message);
        queue.setIsShowingValidationAlert(true);
        QMessageBox *alert = window->validationAlert();
        ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
        EXPECT_EQ(alert->text(), "Cannot Start Processing");
        EXPECT_EQ(alert->informativeText(), QString::fromUtf8(c.shown));
        EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
        ASSERT_EQ(alert->buttons().size(), 1);
        EXPECT_EQ(alert->buttons().first()->text().remove('&'), "OK");

        QTest::mouseClick(alert->buttons().first(), Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return !alert->isVisible(); }));
        // Dismissing the alert has to reset both the message and the flag, so that the next round
        // begins from a clean state and can raise it again.
        EXPECT_FALSE(queue.validationAlertMessage().has_value());
        EXPECT_FALSE(queue.isShowingValidationAlert());
    }
}

TEST_F(MainWindowTest, StartingWithoutAnOutputFolderRaisesTheAlert)
{
    ASSERT_TRUE(addAndWait(queue, makeImages(dir, 1), 1));
    // A custom destination with an empty path is the setting the queue must refuse.
    options.setOutputDestination(OutputDestination::customFolder);
    options.setCustomFolderPath(QString());
    QTest::mouseClick(window->toolbar()->startStopButton(), Qt::LeftButton);
    QMessageBox *alert = window->validationAlert();
    ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
    // Without a message from the queue the alert would show its fallback text, which differs from
    // "none", so this passes only if the queue supplied its own.
    EXPECT_EQ(alert->informativeText(), queue.validationAlertMessage().value_or("none"));
    EXPECT_FALSE(queue.isProcessing());
    alert->buttons().first()->click();
    EXPECT_FALSE(queue.isShowingValidationAlert());
}

TEST_F(MainWindowTest, PreviewSheetClosingClearsThePreviewItem)
{
    ASSERT_TRUE(addAndWait(queue, makeImages(dir, 1), 1));
    // The sheet can be closed by key, by the dialog's close() or from the model, and each way must
    // leave the queue with no preview item and the flag off.
    const struct {
        const char *name;
        std::function<void(QDialog &)> close;
    } cases[] = {
        {"escape", [](QDialog &sheet) { QTest::keyClick(&sheet, Qt::Key_Escape); }},
        {"close", [](QDialog &sheet) { sheet.close(); }},
        {"model", [this](QDialog &) { queue.setIsShowingPreview(false); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        queue.showPreview(queue.items().first());
        QDialog *sheet = window->previewSheet();
        ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet->parentWidget(), window.get());
        c.close(*sheet);
        EXPECT_TRUE(waitUntil([&] { return !sheet->isVisible(); }));
        EXPECT_TRUE(queue.previewItem().isNull());
        EXPECT_FALSE(queue.isShowingPreview());
    }
}

TEST_F(MainWindowTest, DividerDragClampsFromTheWidthAtDragStart)
{
    // The column is on the right, so width is start minus dx: 380 - (-40) is 420, and 380 + 300 is
    // cut to 460. A drag counts from a distance of 10 in any direction: (-8, 8) is about 11.3 long
    // and passes, but only its horizontal part is applied, giving 388.
    const struct {
        const char *name;
        double startWidth;
        int dx;
        int dy;
        double expected;
    } cases[] = {
        {"far left stops at 460", 380, -300, 0, 460},
        {"far right stops at 300", 380, 300, 0, 300},
        {"left widens", 380, -40, 0, 420},
        {"right narrows", 400, 30, 0, 370},
        {"shorter than 10 points changes nothing", 380, -9, 0, 380},
        {"diagonal distance counts", 380, -8, 8, 388},
        {"vertical drag changes nothing", 380, 0, 40, 380},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        options.setSidebarWidth(c.startWidth);
        QApplication::processEvents();
        dragDivider(c.dx, c.dy);
        EXPECT_DOUBLE_EQ(options.sidebarWidth(), c.expected);
        EXPECT_EQ(window->sidebarColumn()->width(), static_cast<int>(c.expected));
        // The width kept for the drag must be cleared on release, or the next drag would measure
        // from an old one.
        EXPECT_FALSE(window->sidebarDivider()->dragStartSidebarWidth().has_value());
    }
}

TEST_F(MainWindowTest, ConsecutiveDragsStartFromTheirOwnWidth)
{
    options.setSidebarWidth(380);
    dragDivider(-50);
    EXPECT_DOUBLE_EQ(options.sidebarWidth(), 430);
    dragDivider(-50);
    EXPECT_DOUBLE_EQ(options.sidebarWidth(), 460);
    // The second drag asked for 480 and stopped at 460. This one starts from the stored 460 and
    // ends at 360; starting from the unclamped 480 would give 380.
    dragDivider(100);
    EXPECT_DOUBLE_EQ(options.sidebarWidth(), 360);
}

TEST(SidebarDividerWidth, ClampsBetween300And460)
{
    // The calculation needs no window, so its limits are tried directly: 380 + 80 just reaches
    // 460, and 81 is cut to the same. A start of 200 shows that a width outside the range is
    // pulled in even without movement.
    const struct {
        double start;
        double translation;
        double expected;
    } cases[] = {{380, 0, 380}, {380, -80, 460}, {380, -81, 460}, {380, 80, 300}, {300, 1, 300}, {460, -1, 460}, {200, 0, 300}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " moved " << c.translation);
        EXPECT_DOUBLE_EQ(SidebarDivider::draggedSidebarWidth(c.start, c.translation), c.expected);
    }
}

TEST_F(MainWindowTest, DividerCursorPushesAndPopsInPairs)
{
    SidebarDivider *divider = window->sidebarDivider();
    // Worked out once for all cases, which holds because each round first returns the side bar to
    // a width of 380.
    const QPoint onDivider = divider->mapTo(window.get(), dividerCentre());
    const QPoint inWorkArea = window->workArea()->mapTo(window.get(), window->workArea()->rect().center());
    const QPoint inSidebar = window->sidebarColumn()->mapTo(window.get(), window->sidebarColumn()->rect().center());

    const struct {
        const char *name;
        std::function<void()> run;
        // Whether the pointer ends on the divider. It also gives the expected cursor depth, 1 or
        // 0, so a second push or a missing pop shows up.
        bool hoveringAfter;
    } cases[] = {
        {"enter", [&] { QTest::mouseMove(window->windowHandle(), onDivider); }, true},
        {"enter and leave", [&] {
             QTest::mouseMove(window->windowHandle(), onDivider);
             QTest::mouseMove(window->windowHandle(), inWorkArea);
         }, false},
        {"moving inside stays one push", [&] {
             // The offsets stay inside the hit area, so a push on every move instead of only on
             // entering would raise the depth to 3.
             QTest::mouseMove(window->windowHandle(), onDivider);
             QTest::mouseMove(window->windowHandle(), onDivider + QPoint(1, 5));
             QTest::mouseMove(window->windowHandle(), onDivider + QPoint(-1, 9));
         }, true},
        {"drag that leaves the divider", [&] {
             QTest::mouseMove(window->windowHandle(), onDivider);
             QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, onDivider);
             // While the button is held, Qt keeps sending moves to the divider even outside it.
             // The column stops at 460, so the divider cannot follow the pointer all the way and
             // ends up apart from it.
             QTest::mouseMove(window->windowHandle(), onDivider + QPoint(-150, 0));
             QTest::mouseMove(window->windowHandle(), inWorkArea);
             QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, inWorkArea);
             // One more move after the release lets Qt work out again which widget is under the
             // pointer.
             QTest::mouseMove(window->windowHandle(), inWorkArea + QPoint(0, 3));
         }, false},
        {"drag that ends into the side bar", [&] {
             QTest::mouseMove(window->windowHandle(), onDivider);
             QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, onDivider);
             QTest::mouseMove(window->windowHandle(), inSidebar);
             QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, inSidebar);
             QTest::mouseMove(window->windowHandle(), inSidebar + QPoint(0, 3));
         }, false},
        {"side bar hidden while hovering", [&] {
             QTest::mouseMove(window->windowHandle(), onDivider);
             // The pointer does not move here, so hiding the divider has to release the cursor by
             // itself.
             options.setShowSidebar(false);
         }, false},
        {"side bar hidden in the middle of a drag", [&] {
             QTest::mouseMove(window->windowHandle(), onDivider);
             QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, onDivider);
             QTest::mouseMove(window->windowHandle(), onDivider + QPoint(-30, 0));
             // Hiding has to end the drag as well: the move and release that follow must not leave
             // a start width or a cursor behind.
             options.setShowSidebar(false);
             QTest::mouseMove(window->windowHandle(), onDivider + QPoint(-60, 0));
             QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, onDivider + QPoint(-60, 0));
         }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        options.setSidebarWidth(380);
        options.setShowSidebar(true);
        QApplication::processEvents();
        // Parks the pointer away from the divider, so each case begins without hover or a pushed
        // cursor, whatever the previous one left.
        QTest::mouseMove(window->windowHandle(), inWorkArea);
        ASSERT_EQ(overrideCursorDepth(), 0);

        c.run();
        QApplication::processEvents();
        EXPECT_EQ(divider->isHoveringDivider(), c.hoveringAfter);
        EXPECT_EQ(overrideCursorDepth(), c.hoveringAfter ? 1 : 0);
        if (c.hoveringAfter) {
            EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::SizeHorCursor);
        }
        EXPECT_FALSE(divider->dragStartSidebarWidth().has_value());

        // For cases that end hovering, this leave must pop the one cursor; for the others it must
        // not pop or push anything.
        QTest::mouseMove(window->windowHandle(), inWorkArea);
        EXPECT_EQ(overrideCursorDepth(), 0);
    }
}

TEST_F(MainWindowTest, ClosingWhileHoveringTheDividerRestoresTheCursor)
{
    QTest::mouseMove(window->windowHandle(), window->sidebarDivider()->mapTo(window.get(), dividerCentre()));
    ASSERT_EQ(overrideCursorDepth(), 1);
    // The pointer is still on the divider and never leaves it, so destruction alone has to pop the
    // cursor. The reset in TearDown then finds nothing left to destroy.
    window.reset();
    EXPECT_EQ(overrideCursorDepth(), 0);
}

TEST_F(MainWindowTest, SidebarButtonTogglesSidebarAndDivider)
{
    QToolButton *button = window->toolbar()->sidebarButton();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(options.showSidebar());
    EXPECT_FALSE(window->sidebarDivider()->isVisible());
    // The divider must be gone at once, while the column is allowed some time to disappear. The
    // work area then takes the full width, the line's pixel included.
    EXPECT_TRUE(waitUntil([&] { return !window->sidebarColumn()->isVisible(); }));
    EXPECT_EQ(window->workArea()->width(), window->centralWidget()->width());

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(options.showSidebar());
    EXPECT_TRUE(window->sidebarColumn()->isVisible());
    // The stored width is untouched by hiding, so the column has to come back to 380, though not
    // necessarily at once.
    EXPECT_TRUE(waitUntil([&] { return window->sidebarColumn()->width() == 380; }));
    EXPECT_TRUE(window->sidebarDivider()->isVisible());
}

TEST_F(MainWindowTest, FilesOpenedFromOutsideAreAddedOnce)
{
    QList<QUrl> pending;
    // Hands over the waiting files and empties the list in one step. The same two files also
    // arrive as the argument of openDroppedFiles(), so the queue must end with two items, not
    // four.
    window->setPendingURLsDrain([&] { return std::exchange(pending, {}); });
    const QList<QUrl> urls = makeImages(dir, 2);
    pending = urls;
    window->openDroppedFiles(urls);
    EXPECT_TRUE(pending.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return queue.items().size() == 2; }));
    // The same files again, and a notification that carries nothing.
    window->openDroppedFiles(urls);
    window->openDroppedFiles({});
    // Waiting for a size of 2 would succeed at once here, so the intake is left to settle first; a
    // duplicate added late would otherwise go unnoticed.
    ASSERT_TRUE(settleIntake(queue));
    EXPECT_EQ(sourceNames(queue), QStringList({"image1.png", "image2.png"}));
}

TEST_F(MainWindowTest, AboutButtonAsksForTheAboutWindow)
{
    // Counted rather than flagged, so a request sent twice for one click fails as well.
    int requests = 0;
    QObject::connect(window.get(), &MainWindow::showAboutWindowRequested, [&] { ++requests; });
    QTest::mouseClick(window->toolbar()->aboutButton(), Qt::LeftButton);
    EXPECT_EQ(requests, 1);
}

// The window with the application's own engine, as main() wires it: a real PNG added, a precision
// resize started with the toolbar's button, run by a sandboxed worker, and finished. The row shows
// the result, and the file is there at the size asked for.
TEST(MainWindowRealJob, PrecisionResizeRunsToAFinishedRowAndAFile)
{
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir dir;
    const QString source = dir.filePath("photo.png");
    ASSERT_TRUE(writeTestImage(source, 40, 30));
    // Queue and options are declared before the window, so they outlive it when the test returns.
    ResizerQueue queue;
    ResizerOptions options;
    queue.setItemProcessor(&JobRunner::shared());
    options.setMode(ProcessingMode::precisionResize);
    options.setResizeDimensionMode(ResizeDimensionMode::targetWidth);
    options.setTargetWidth(100);
    options.setOutputFormat(OutputFormat::png);
    options.setOutputDestination(OutputDestination::customFolder);
    // The test does not create this folder, so the run has to.
    options.setCustomFolderPath(dir.filePath("out"));
    MainWindow window(queue, options);
    window.resize(1100, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(addAndWait(queue, {QUrl::fromLocalFile(source)}, 1));

    bool finished = false;
    // Connected before the click so that a quick finish cannot be missed. The signal also comes
    // when processing starts, hence the look at isProcessing(); once set, the flag stays set.
    QObject::connect(&queue, &ResizerQueue::isProcessingChanged, &queue,
                     [&] { finished = finished || !queue.isProcessing(); });
    QTest::mouseClick(window.toolbar()->startStopButton(), Qt::LeftButton);
    ASSERT_TRUE(queue.isProcessing());
    ASSERT_TRUE(waitUntil([&] { return finished; }, std::chrono::minutes(2)));

    const ResizerItemPtr item = queue.items().first();
    // The whole status is compared, and on failure the item's own message is printed, since the
    // cause lies in the worker.
    ASSERT_EQ(item->status(), ItemProcessingStatus::completed()) << item->status().message().toStdString();
    ASSERT_TRUE(item->outputURL());
    const QString output = item->outputURL()->toLocalFile();
    EXPECT_EQ(QFileInfo(output).absolutePath(), QDir(dir.filePath("out")).absolutePath());
    const std::optional<codec::ImageHeader> header = codec::readImageHeader(output);
    ASSERT_TRUE(header) << output.toStdString();
    // Only the width was asked for; the height follows from the 40 by 30 source: 100 * 30 / 40 is
    // 75. The size is read from the written file, not from the item.
    EXPECT_EQ(header->uprightSize(), QSize(100, 75));
    EXPECT_EQ(item->outputFileSize(), QFileInfo(output).size());

    // The row the user sees says the same.
    auto *list = window.findChild<QAbstractItemView *>();
    ASSERT_TRUE(list && list->model());
    const QModelIndex row = list->model()->index(0, 0);
    EXPECT_EQ(row.data(QueueListModel::StatusKindRole).toInt(), int(ItemProcessingStatus::Kind::completed));
    EXPECT_EQ(row.data(QueueListModel::OutputUrlRole).toUrl(), *item->outputURL());
    EXPECT_DOUBLE_EQ(row.data(QueueListModel::ProgressRole).toDouble(), 1.0);
    EXPECT_FALSE(row.data(QueueListModel::OutputSizeRole).toString().isEmpty());
}

} // namespace
