/*
 * Runs the application's event loop to check which actions end it, and launches again to check
 * that the window size and sidebar width come back. The tests call launch() themselves, since some
 * need several runs in a row or a stored value in place first. Settings under mainWindow carry
 * over between runs inside a test and are wiped before and after it.
 */
#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/QuorelResizerApp.h"
#include "support/QtPrinters.h"
#include "views/MainWindow.h"

#include <QApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

using namespace quorel;

using namespace quorel::test;

namespace {

class QuitPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QStandardPaths::setTestModeEnabled(true);
        QSettings().remove(QStringLiteral("mainWindow"));
        AppDelegate::drainPendingDroppedURLs();
    }

    void TearDown() override
    {
        // Destroyed before the settings are wiped, so that anything saved on the way out goes too.
        app.reset();
        QSettings().remove(QStringLiteral("mainWindow"));
    }

    void launch()
    {
        app = std::make_unique<QuorelResizerApp>();
        app->queue().setItemProcessor(&processor);
        app->launch();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
        app->mainWindow().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&app->mainWindow()));
    }

    // Runs the application's event loop, does `action` in it, and tells whether the loop ended
    // through a normal quit (so aboutToQuit went out once) within a generous time.
    static bool quitsOn(const std::function<void()> &action)
    {
        // Has to be watching before exec(), as the signal goes out while the loop is ending.
        QSignalSpy aboutToQuit(QCoreApplication::instance(), &QCoreApplication::aboutToQuit);
        QTimer::singleShot(0, action);
        QTimer guard;
        guard.setSingleShot(true);
        // A normal quit gives code 0, so ending a stuck loop with 7 makes the result false.
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        guard.start(20000);
        const int code = QApplication::exec();
        return code == 0 && aboutToQuit.count() == 1;
    }

    HeldProcessor processor;
    std::unique_ptr<QuorelResizerApp> app;
};

TEST_F(QuitPathTest, QuitCtrlWAndClosingTheWindowAllQuitTheApplication)
{
    const struct {
        const char *name;
        std::function<void(QuorelResizerApp &)> action;
    } cases[] = {
            {"File > Quit", [](QuorelResizerApp &a) { menuItem(*a.mainWindow().menuBar(), "Quit")->trigger(); }},
            {"Ctrl+Q", [](QuorelResizerApp &a) { QTest::keyClick(&a.mainWindow(), Qt::Key_Q, Qt::ControlModifier); }},
            {"Ctrl+W", [](QuorelResizerApp &a) { QTest::keyClick(&a.mainWindow(), Qt::Key_W, Qt::ControlModifier); }},
            {"window closed", [](QuorelResizerApp &a) { a.mainWindow().close(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        launch();
        QuorelResizerApp &running = *app;
        EXPECT_TRUE(quitsOn([&running, &c] { c.action(running); }));
        // Gone before the next launch(), whose assignment would otherwise build the new
        // application while the old one still lives.
        app.reset();
    }
}

TEST_F(QuitPathTest, WindowOpensAtTheDefaultSizeThenWhereItWasLeft)
{
    launch();
    EXPECT_EQ(app->mainWindow().size(), QSize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight));
    EXPECT_EQ(app->options().sidebarWidth(), 380);

    app->mainWindow().resize(1000, 650);
    // Lies within the divider's limits of 300 and 460, so it should come back unchanged.
    app->options().setSidebarWidth(420);
    QuorelResizerApp &running = *app;
    ASSERT_TRUE(quitsOn([&running] { running.mainWindow().close(); }));
    app.reset();

    launch();
    EXPECT_EQ(app->mainWindow().size(), QSize(1000, 650));
    EXPECT_EQ(app->options().sidebarWidth(), 420);
}

TEST_F(QuitPathTest, StoredSidebarWidthIsKeptWithinTheDividersLimits)
{
    const struct {
        const char *name;
        // Numbers outside the range go to the nearer limit, 9000 to 460 and 12 to 300. Text that
        // gives no usable number falls back to the default of 380; nan has its own case because
        // plain comparisons with the limits don't catch it.
        QVariant stored;
        double expected;
    } cases[] = {
            {"too wide", 9000.0, 460},
            {"too narrow", 12.0, 300},
            {"not a number", QStringLiteral("wide"), 380},
            {"nan", QStringLiteral("nan"), 380},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QSettings().setValue(QStringLiteral("mainWindow/sidebarWidth"), c.stored);
        launch();
        EXPECT_EQ(app->options().sidebarWidth(), c.expected);
        app.reset();
    }
}

} // namespace
