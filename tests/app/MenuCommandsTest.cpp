/*
 * Drives the menu bar of a complete application with key presses and triggered actions, then reads
 * back the queue, options, theme and windows to see what the commands did. The fixture builds a
 * new application per test, with a processor and an open panel that record what reaches them, and
 * waits until the window is active because shortcuts need that. The theme controller and the
 * update card are shared objects that outlive a test, so the theme is put back afterwards and the
 * card is closed by the test that opens it.
 */
#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/QuorelResizerApp.h"
#include "app/SiteLinks.h"
#include "support/QtPrinters.h"
#include "theme/ThemeController.h"
#include "update/UpdateChannel.h"
#include "update/UpdateManager.h"
#include "views/MainWindow.h"
#include "views/SidebarColumn.h"
#include "views/ToolbarView.h"
#include "views/UpdateModalView.h"
#include "views/UpdateWindowController.h"

#include <QApplication>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace quorel;

using namespace quorel::test;

namespace {

class MenuCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Test mode redirects the standard paths, so it comes before the application is built and
        // can look anything up there.
        QStandardPaths::setTestModeEnabled(true);
        themeBefore = ThemeController::shared().theme();
        AppDelegate::drainPendingDroppedURLs();
        app = std::make_unique<QuorelResizerApp>();
        // Both replacements go in before launch, so no command can reach the real processor or
        // open a blocking dialog. The presenter returns an empty list, as a cancelled panel would.
        app->queue().setItemProcessor(&processor);
        app->queue().setOpenPanelPresenter([this](ResizerQueue::OpenPanel kind) {
            openPanels.append(kind);
            return QList<QUrl>();
        });
        app->launch();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
        window().activateWindow();
        // Window shortcuts fire only in the active window. Without this wait the key presses of
        // the tests could be lost.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    }

    void TearDown() override
    {
        // The window goes first, while the processor and the panel list it was given still exist;
        // then the shared theme is restored. This runs even when an assertion in SetUp failed.
        app.reset();
        ThemeController::shared().setTheme(themeBefore);
    }

    MainWindow &window() { return app->mainWindow(); }
    QMenuBar &bar() { return *window().menuBar(); }
    // Finds an item by the title it has at this moment: the side bar item answers to "Hide
    // Sidebar" or "Show Sidebar", never to both.
    QAction *item(const QString &text)
    {
        QAction *action = menuItem(bar(), text);
        EXPECT_NE(action, nullptr) << text.toStdString();
        return action;
    }
    // The start/stop item, whatever its title is now.
    QAction *startStopItem() { return menuTitled(bar(), "Process")->actions().first(); }

    QTemporaryDir dir;
    HeldProcessor processor;
    QList<ResizerQueue::OpenPanel> openPanels;
    AppTheme themeBefore = AppTheme::system;
    // Declared last so that it is destroyed before the members above, which its queue refers to.
    std::unique_ptr<QuorelResizerApp> app;
};

TEST_F(MenuCommandsTest, MenusItemsAndShortcuts)
{
    QStringList menus;
    for (QAction *action : bar().actions())
        menus.append(action->text().remove('&'));
    EXPECT_EQ(menus, QStringList({"File", "View", "Process", "Appearance", "Help"}));

    // The two lists run in parallel with the menu's actions, separators included: "Clear
    // Completed" is third in its menu, so its Ctrl+K is third too, after the empty sequence of the
    // separator.
    const struct {
        const char *menu;
        QStringList items; // "-" is a separator
        QList<QKeySequence> shortcuts;
    } cases[] = {
        {"File",
         {"Open Images...", "Open Folder...", "-", "Close Window", "Quit"},
         {QKeySequence("Ctrl+O"), QKeySequence("Ctrl+Shift+O"), {}, QKeySequence("Ctrl+W"), QKeySequence("Ctrl+Q")}},
        {"View", {"Hide Sidebar"}, {QKeySequence("Ctrl+B")}},
        {"Process",
         {"Start Processing", "-", "Clear Completed", "Clear All"},
         {QKeySequence("Ctrl+R"), {}, QKeySequence("Ctrl+K"), QKeySequence("Ctrl+Shift+K")}},
        {"Appearance",
         {"-", "System", "Light", "Dark"},
         {{}, QKeySequence("Ctrl+Alt+0"), QKeySequence("Ctrl+Alt+1"), QKeySequence("Ctrl+Alt+2")}},
        {"Help",
         {"About Quorel Resizer", "-", "Quorel Resizer Website", QString::fromUtf8("Donate / Support\u2026"), "-",
          QString::fromUtf8("Check for Updates\u2026")},
         {{}, {}, {}, {}, {}, {}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.menu);
        QMenu *menu = menuTitled(bar(), c.menu);
        ASSERT_NE(menu, nullptr);
        QStringList items;
        QList<QKeySequence> shortcuts;
        // A section title is a separator that carries text, so the first Appearance entry counts
        // as "-" here and its text is checked after the loop.
        for (QAction *action : menu->actions()) {
            items.append(action->isSeparator() ? QStringLiteral("-") : action->text());
            shortcuts.append(action->shortcut());
        }
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(shortcuts, c.shortcuts);
    }
    // The appearance picker is titled as a section.
    EXPECT_EQ(menuTitled(bar(), "Appearance")->actions().first()->text(), "Appearance");

    // Site items are there only when the build knows the maker's site; the update check always is.
    const bool hasSite = !SiteLinks::primarySiteURL().isEmpty();
    // Hidden actions stay in the menu's action list, which is why the table above names the site
    // items whether or not the build has a site.
    EXPECT_EQ(item("Quorel Resizer Website")->isVisible(), hasSite);
    EXPECT_EQ(item(QString::fromUtf8("Donate / Support\u2026"))->isVisible(), hasSite);
    EXPECT_TRUE(item(QString::fromUtf8("Check for Updates\u2026"))->isVisible());
}

TEST_F(MenuCommandsTest, ProcessItemsFollowTheQueue)
{
    ResizerQueue &queue = app->queue();
    struct Expected {
        const char *startTitle;
        bool start;
        bool clearCompleted;
        bool clearAll;
    };
    // The start item is fetched by position because its title is one of the things that change.
    auto expectItems = [&](const Expected &e) {
        EXPECT_EQ(startStopItem()->text(), QString::fromUtf8(e.startTitle));
        EXPECT_EQ(startStopItem()->isEnabled(), e.start);
        EXPECT_EQ(item("Clear Completed")->isEnabled(), e.clearCompleted);
        EXPECT_EQ(item("Clear All")->isEnabled(), e.clearAll);
    };
    {
        SCOPED_TRACE("empty");
        expectItems({"Start Processing", false, false, false});
    }
    ASSERT_TRUE(addAndWait(queue, makeImages(dir, 3), 3));
    {
        SCOPED_TRACE("three waiting");
        expectItems({"Start Processing", true, false, true});
    }
    // The status is set on the item itself, not through a queue command, so this also checks that
    // the menu hears of changes made by a single item.
    queue.items().first()->setStatus(ItemProcessingStatus::completed());
    {
        SCOPED_TRACE("one completed");
        expectItems({"Start Processing", true, true, true});
    }
    QTest::keyClick(&window(), Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(queue.isProcessing());
    {
        SCOPED_TRACE("running, one completed");
        // Clearing completed items is barred during a batch although one is there to clear;
        // clearing everything stays possible.
        expectItems({"Stop Processing", true, false, true});
    }
    QTest::keyClick(&window(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_FALSE(queue.isProcessing());
    {
        SCOPED_TRACE("stopped");
        expectItems({"Start Processing", true, true, true});
    }
    QTest::keyClick(&window(), Qt::Key_K, Qt::ControlModifier);
    // Three items less the completed one leave two, so stopping the batch did not turn the others
    // into completed ones.
    EXPECT_EQ(queue.items().size(), 2);
    QTest::keyClick(&window(), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(queue.items().isEmpty());
    {
        SCOPED_TRACE("cleared");
        expectItems({"Start Processing", false, false, false});
    }
}

TEST_F(MenuCommandsTest, StartFromTheMenuCommitsTheFieldBeingEdited)
{
    auto *field = new QLineEdit(QStringLiteral("1920"));
    window().sidebarColumn()->setContent(field);
    // The option changes only when the field reports that editing is finished. A shortcut neither
    // presses Return nor moves the focus, so the start command has to bring that about itself
    // before the batch reads its options.
    QObject::connect(field, &QLineEdit::editingFinished, &app->options(),
                     [&] { app->options().setTargetWidth(field->text().toLongLong()); });
    ASSERT_TRUE(addAndWait(app->queue(), makeImages(dir, 1), 1));
    field->setFocus();
    // With the old text selected the digits replace it; otherwise the field would read 19203000.
    field->selectAll();
    QTest::keyClicks(field, "3000");
    QTest::keyClick(field, Qt::Key_R, Qt::ControlModifier);
    // Must stop the test on failure, since first() on an empty list is invalid.
    ASSERT_EQ(processor.targetWidthAtStart.size(), 1);
    EXPECT_EQ(processor.targetWidthAtStart.first(), 3000);
    app->queue().stopProcessing();
}

TEST_F(MenuCommandsTest, ShortcutsRunTheirCommands)
{
    ResizerOptions &options = app->options();
    QTest::keyClick(&window(), Qt::Key_B, Qt::ControlModifier);
    EXPECT_FALSE(options.showSidebar());
    // The item changes its title and must keep its shortcut, or the side bar could not be brought
    // back with the same keys.
    EXPECT_EQ(item("Show Sidebar")->shortcut(), QKeySequence("Ctrl+B"));
    QTest::keyClick(&window(), Qt::Key_B, Qt::ControlModifier);
    EXPECT_TRUE(options.showSidebar());
    EXPECT_NE(menuItem(bar(), "Hide Sidebar"), nullptr);

    // Neighbouring rows differ, so each later key press has to change the theme. The last row
    // leaves System chosen, which makes the switch to dark after the loop a real change.
    const struct {
        Qt::Key key;
        AppTheme theme;
        const char *checked;
    } themes[] = {{Qt::Key_2, AppTheme::dark, "Dark"}, {Qt::Key_1, AppTheme::light, "Light"}, {Qt::Key_0, AppTheme::system, "System"}};
    for (const auto &c : themes) {
        SCOPED_TRACE(c.checked);
        QTest::keyClick(&window(), c.key, Qt::ControlModifier | Qt::AltModifier);
        EXPECT_EQ(ThemeController::shared().theme(), c.theme);
        // All three titles are looked at, so a check mark left behind on the previous theme fails
        // as well.
        for (const char *title : {"System", "Light", "Dark"})
            EXPECT_EQ(item(title)->isChecked(), qstrcmp(title, c.checked) == 0) << title;
    }
    // A theme chosen elsewhere moves the check mark too.
    ThemeController::shared().setTheme(AppTheme::dark);
    EXPECT_TRUE(item("Dark")->isChecked());

    QTest::keyClick(&window(), Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(&window(), Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    // The order matters: Ctrl+O asks for files, and adding Shift asks for folders.
    EXPECT_EQ(openPanels, QList<ResizerQueue::OpenPanel>({ResizerQueue::OpenPanel::files, ResizerQueue::OpenPanel::folders}));
}

TEST_F(MenuCommandsTest, AboutShowsOneWindowAgainAndAgain)
{
    item("About Quorel Resizer")->trigger();
    QWidget *about = app->appDelegate().aboutWindow();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->windowTitle(), "About Quorel Resizer");
    about->close();
    EXPECT_FALSE(about->isVisible());

    // The toolbar's button reaches the same window through the application's notification.
    QTest::mouseClick(window().toolbar()->aboutButton(), Qt::LeftButton);
    // The same pointer shows that closing only hid the window and that both ways in share it.
    EXPECT_EQ(app->appDelegate().aboutWindow(), about);
    EXPECT_TRUE(about->isVisible());
    const QRect screen = about->screen()->availableGeometry();
    // One pixel is allowed for rounding: a frame 401 wide on a screen 800 wide starts at 199 or
    // 200, so its centre is 399 or 400 against the screen's 399.
    EXPECT_LE(std::abs(about->frameGeometry().center().x() - screen.center().x()), 1);
    about->close();
}

TEST_F(MenuCommandsTest, ClosingTheMainWindowQuits)
{
    // An open About window must not keep the application alive.
    app->appDelegate().showAboutAction();
    // Queued with a zero delay so that the close happens inside exec(). Closing earlier would ask
    // an event loop to quit that is not running yet.
    QTimer::singleShot(0, &window(), [this] { window().close(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // If nothing quits, the loop ends after ten seconds with 99, and the test fails instead of
    // hanging.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window().isVisible());
}

} // namespace

namespace {

// The menu bar comes on top of the window's 800 × 560 points, which are the content's.
TEST_F(MenuCommandsTest, MinimumSizeLeavesTheContentItsOwnUnderTheMenuBar)
{
    // A native menu bar takes no room inside the window, and the height sums below would mean
    // nothing.
    ASSERT_FALSE(bar().isNativeMenuBar());
    window().resize(300, 200);
    QApplication::processEvents();
    EXPECT_GE(window().width(), MainWindow::kMinimumWidth);
    EXPECT_GE(window().height() - bar().height(), MainWindow::kMinimumHeight);
    // QRect::bottom() is top + height - 1, hence the added one: the content has to reach the
    // window's lower edge.
    EXPECT_EQ(window().centralWidget()->geometry().bottom() + 1, window().height());
}

} // namespace

namespace {

// In a copy built without an update source, "Check for Updates…" opens the update card saying
// where its updates come from, rather than being left out.
TEST_F(MenuCommandsTest, CheckForUpdatesWithoutAnUpdateSourceSaysWhereUpdatesComeFrom)
{
    if (updateChannelConfigured())
        GTEST_SKIP() << "this build has an update source";
    item(QString::fromUtf8("Check for Updates\u2026"))->trigger();
    UpdateWindowController &card = UpdateWindowController::shared();
    ASSERT_NE(card.window(), nullptr);
    EXPECT_TRUE(card.window()->isVisible());
    EXPECT_TRUE(card.view()->showsInstallationNotice());
    // The manager is shared too, and its idle state shows that the card was opened without
    // starting a check.
    EXPECT_EQ(UpdateManager::shared().state().kind, UpdateState::Kind::idle) << "no check was started";
    card.close();
}

} // namespace

namespace {

// The About window is a fixed-size dialog that can only be closed: as a plain window, window
// managers give it minimise and maximise buttons.
TEST_F(MenuCommandsTest, AboutIsAFixedSizeDialogThatOnlyCloses)
{
    item("About Quorel Resizer")->trigger();
    QWidget *about = app->appDelegate().aboutWindow();
    ASSERT_NE(about, nullptr);
    const Qt::WindowFlags flags = about->windowFlags();
    // Qt::Dialog includes the bit of Qt::Window, so the whole type field is compared; testing for
    // a common bit would accept a plain window.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    // Without this hint Qt adds the default title bar buttons, and leaving out the minimise and
    // maximise hints would have no effect.
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(about->minimumSize(), about->maximumSize());
    // This keeps an open About window from counting when Qt decides whether the last window has
    // closed, which ClosingTheMainWindowQuits relies on.
    EXPECT_FALSE(about->testAttribute(Qt::WA_QuitOnClose));
    about->close();
}

} // namespace
