/*
 * Checks that files opened with the program reach its queue once and in order, whether they come
 * with the first launch, while the window is open or from a later launch. AppDelegate keeps opened
 * URLs in a static pending list and posts a notification for them, and tests that run a whole app
 * expect that list to end up empty. Later launches claim the same endpoints as the running copy
 * and hand their URLs over, by D-Bus or by a local socket. The last test covers the queue saved by
 * an earlier session. Intake is asynchronous, so tests wait for it before they compare names.
 */
#include "app/AppDelegate.h"
#include "AppTestSupport.h"
#include "app/AppNotifications.h"
#include "app/QuorelResizerApp.h"
#include "app/SingleInstance.h"
#include "models/QueueStore.h"
#include "models/ResizerOptions.h"
#include "support/PrivateBus.h"
#include "support/QtPrinters.h"
#include "views/DropZoneView.h"
#include "views/MainWindow.h"
#include "views/RestoreQueueBar.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include <future>

using namespace quorel;

using namespace quorel::test;

namespace {

// Both sides must be given the same endpoints to meet. The socket lies in the test's own temporary
// directory, so it differs from test to test, while the bus name and path are constant.
SingleInstance::Endpoints testEndpoints(const QTemporaryDir &dir)
{
    return {QStringLiteral("com.orvik.QuorelResizer"), QStringLiteral("/com/orvik/QuorelResizer"),
            QDir(dir.path()).filePath(QStringLiteral("instance.socket"))};
}

// A later launch runs on its own thread: its blocking hand-over must not stall this event loop.
SingleInstance::Role launchAgain(std::function<QDBusConnection()> bus, SingleInstance::Endpoints endpoints,
                                 QList<QUrl> urls)
{
    // Capturing by value gives the worker its own copies of the endpoints, the URLs and the bus
    // factory. The factory is called on the worker thread, so the connection is obtained there
    // too.
    auto future = std::async(std::launch::async, [=] {
        SingleInstance later(bus(), endpoints);
        return later.claimOrHandOver(urls);
    });
    // Polls with a zero timeout, since a plain wait would block the thread that has to answer the
    // hand-over. A timeout here is only recorded; get() then still blocks until the worker
    // returns.
    EXPECT_TRUE(waitUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return future.get();
}

class AppDelegateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Points Qt's writable standard paths at test locations, away from the user's own settings
        // and data.
        QStandardPaths::setTestModeEnabled(true);
        ASSERT_TRUE(dir.isValid());
        // The pending list is static, so URLs left by an earlier test in the same process would
        // show up in this one.
        AppDelegate::drainPendingDroppedURLs();
    }
    // GoogleTest calls this even after a failed ASSERT in the test body, so a test that stops
    // early leaves no URLs behind.
    void TearDown() override { AppDelegate::drainPendingDroppedURLs(); }

    QTemporaryDir dir;
};

TEST_F(AppDelegateTest, PendingListIsDrainedWhole)
{
    AppDelegate delegate;
    QList<QList<QUrl>> posted;
    // The delegate is the context object, so the connection to the shared notifier ends with this
    // test and cannot later call a lambda that refers to a dead local.
    QObject::connect(&AppNotifications::shared(), &AppNotifications::openDroppedFiles, &delegate,
                     [&](const QList<QUrl> &urls) { posted.append(urls); });

    delegate.openFiles({dir.filePath("b.png"), "relative.png"});
    delegate.openURLs({});
    delegate.openURLs({QUrl("file:///c.png")});
    // The notification waits for the next turn of the event loop.
    EXPECT_TRUE(posted.isEmpty());
    const QList<QUrl> expected = {QUrl::fromLocalFile(dir.filePath("b.png")),
                                  QUrl::fromLocalFile(QDir::current().absoluteFilePath("relative.png")),
                                  QUrl("file:///c.png")};
    // Draining comes before the event loop runs, which shows that a scheduled notification carries
    // its own URLs and is not cancelled by an emptied list.
    EXPECT_EQ(AppDelegate::drainPendingDroppedURLs(), expected);
    EXPECT_TRUE(AppDelegate::drainPendingDroppedURLs().isEmpty());
    QCoreApplication::processEvents();
    // Three calls give two batches, the first with two URLs and the second with one: the call with
    // an empty list posts nothing.
    EXPECT_EQ(posted, QList<QList<QUrl>>({expected.mid(0, 2), expected.mid(2)}));
}

TEST_F(AppDelegateTest, FilesOpenedAtLaunchAreAddedOnceInOrderWithTheFirstSelected)
{
    const QList<QUrl> urls = makeImages(dir, 3);
    QuorelResizerApp app;
    app.launch(urls);
    // Stops the test on failure, because first() below needs a queue that is not empty.
    ASSERT_TRUE(waitUntil([&] { return app.queue().items().size() == 3; }));
    ASSERT_TRUE(settleIntake(app.queue()));
    EXPECT_EQ(sourceNames(app.queue()), QStringList({"image1.png", "image2.png", "image3.png"}));
    EXPECT_EQ(app.queue().selectedItemId(), app.queue().items().first()->id());
    EXPECT_TRUE(AppDelegate::drainPendingDroppedURLs().isEmpty());
}

TEST_F(AppDelegateTest, FilesOpenedWhileTheWindowIsShownAreAddedOnce)
{
    QuorelResizerApp app;
    app.launch();
    // The window is up before any file is opened, so the URLs arrive through the delegate and not
    // as launch arguments.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    const QList<QUrl> urls = makeImages(dir, 2);
    app.appDelegate().openURLs(urls);
    ASSERT_TRUE(waitUntil([&] { return app.queue().items().size() == 2; }));
    EXPECT_TRUE(AppDelegate::drainPendingDroppedURLs().isEmpty());
    ASSERT_TRUE(settleIntake(app.queue()));
    EXPECT_EQ(sourceNames(app.queue()), QStringList({"image1.png", "image2.png"}));
}

TEST_F(AppDelegateTest, FilesOfASecondLaunchReachTheRunningCopyOnce)
{
    // A bus of its own keeps the test apart from a copy running in the user's session.
    PrivateBus bus;
    ASSERT_TRUE(bus.start()) << bus.errorOutput().toStdString();
    const QList<QUrl> first = makeImages(dir, 2, "first");
    const QList<QUrl> second = makeImages(dir, 1, "second");
    const SingleInstance::Endpoints endpoints = testEndpoints(dir);

    SingleInstance running(bus.connect("primary"), endpoints);
    // The first copy must hold the role before later launches start, or one of them could become
    // primary itself. Its own files are not handed over but go to launch() below.
    ASSERT_EQ(running.claimOrHandOver(first), SingleInstance::Role::primary);
    QuorelResizerApp app;
    app.listenForOtherLaunches(running);
    app.launch(first);
    ASSERT_TRUE(waitUntil([&] { return app.queue().items().size() == 2; }));

    // The cases share one app and build on each other: after the first, the queue holds three
    // names, and resending all three or sending none must leave it so.
    const struct {
        const char *name;
        QList<QUrl> urls;
        QStringList expected;
    } launches[] = {
        {"new file", second, {"first1.png", "first2.png", "second1.png"}},
        {"same files again", first + second, {"first1.png", "first2.png", "second1.png"}},
        {"no files", {}, {"first1.png", "first2.png", "second1.png"}},
    };
    int index = 0;
    for (const auto &launch : launches) {
        SCOPED_TRACE(launch.name);
        // Qt identifies bus connections by name, so each launch gets a fresh one: later0, later1,
        // later2.
        const QString connection = QStringLiteral("later%1").arg(index++);
        auto later = [&bus, connection] { return bus.connect(connection); };
        EXPECT_EQ(launchAgain(later, endpoints, launch.urls), SingleInstance::Role::handedOver);
        ASSERT_TRUE(settleIntake(app.queue()));
        EXPECT_EQ(sourceNames(app.queue()), launch.expected);
    }
    EXPECT_TRUE(AppDelegate::drainPendingDroppedURLs().isEmpty());
}

TEST_F(AppDelegateTest, WithoutABusTheLocalSocketCarriesTheFiles)
{
    const QList<QUrl> urls = makeImages(dir, 2);
    const SingleInstance::Endpoints endpoints = testEndpoints(dir);
    // No connection was ever opened under this name, so Qt returns a disconnected one and only the
    // socket is left.
    auto noBus = [] { return QDBusConnection(QStringLiteral("quorel-no-bus")); };

    SingleInstance running(noBus(), endpoints);
    ASSERT_EQ(running.claimOrHandOver({}), SingleInstance::Role::primary);
    QuorelResizerApp app;
    app.listenForOtherLaunches(running);
    app.launch();

    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        EXPECT_EQ(launchAgain(noBus, endpoints, urls), SingleInstance::Role::handedOver);
        ASSERT_TRUE(waitUntil([&] { return app.queue().items().size() == 2; }));
    }
    // On the second pass the size is already 2 and the wait above can end at once, so a duplicate
    // would only show after intake settles.
    ASSERT_TRUE(settleIntake(app.queue()));
    EXPECT_EQ(sourceNames(app.queue()), QStringList({"image1.png", "image2.png"}));
}

TEST_F(AppDelegateTest, AStaleSocketFileDoesNotStopTheFirstLaunch)
{
    const SingleInstance::Endpoints endpoints = testEndpoints(dir);
    // An ordinary file occupies the socket path, and with no bus the claim depends on that path
    // alone.
    ASSERT_TRUE(writeFile(endpoints.socketPath, "left over"));
    SingleInstance running(QDBusConnection(QStringLiteral("quorel-no-bus")), endpoints);
    EXPECT_EQ(running.claimOrHandOver({}), SingleInstance::Role::primary);
}

} // namespace

// A queue saved by an earlier run is offered back at launch in a bar over the work area, with no
// dialog: Restore brings the items back, Dismiss leaves the queue empty, and files added first
// take the offer's place. Either way the bar goes.
TEST_F(AppDelegateTest, LaunchOffersTheQueueOfTheLastSession)
{
    const QList<QUrl> urls = makeImages(dir, 2);
    const QList<QUrl> other = makeImages(dir, 1, QStringLiteral("other"));
    const struct {
        const char *name;
        std::function<void(QuorelResizerApp &)> answer;
        QStringList names;
        // Tells whether the saved options came back too: "_restored" is set only in the saved
        // session, so the other two answers must end with "_enhanced".
        const char *suffix;
    } cases[] = {
            {"restore",
             [](QuorelResizerApp &app) { app.mainWindow().restoreBar()->restoreButton()->click(); },
             {"image1.png", "image2.png"},
             "_restored"},
            {"dismiss",
             [](QuorelResizerApp &app) { app.mainWindow().restoreBar()->dismissButton()->click(); },
             {},
             "_enhanced"},
            {"files added", [&](QuorelResizerApp &app) { app.queue().addURLs(other); }, {"other1.png"}, "_enhanced"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Plays the earlier session, once per case so that each starts from a newly saved
            // queue. The block ends before the app is created, and the store, declared last, is
            // destroyed before the queue and options it was given.
            ResizerQueue queue;
            ResizerOptions options;
            queue.addURLs(urls);
            ASSERT_TRUE(settleIntake(queue));
            QueueStore store(queue, options, QueueStore::defaultFilePath());
            store.startSaving();
            options.setFileSuffix(QStringLiteral("_restored"));
            // Saves now, so that the changed suffix is stored before the app launches.
            store.flush();
        }
        QuorelResizerApp app;
        app.launch();
        RestoreQueueBar *bar = app.mainWindow().restoreBar();
        ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); }));
        EXPECT_EQ(bar->questionLabel()->text(), "Restore the 2 images from your last session?");
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        for (const QDialog *dialog : app.mainWindow().findChildren<QDialog *>())
            EXPECT_FALSE(dialog->isVisible()) << dialog->objectName().toStdString();
        // Above the drop zone.
        EXPECT_LT(bar->y(), app.mainWindow()
                                    .workArea()
                                    ->findChild<DropZoneView *>()
                                    ->mapTo(app.mainWindow().workArea(), QPoint())
                                    .y());
        // The offer alone must not fill the queue; items come only with the answer.
        EXPECT_TRUE(app.queue().items().isEmpty());
        c.answer(app);
        // For "dismiss" the expected size is 0 and this holds at once, so the checks after
        // settling are the ones that count.
        ASSERT_TRUE(waitUntil([&] { return app.queue().items().size() == c.names.size(); }));
        ASSERT_TRUE(settleIntake(app.queue()));
        EXPECT_FALSE(bar->isVisible());
        EXPECT_EQ(sourceNames(app.queue()), c.names);
        EXPECT_EQ(app.options().fileSuffix(), c.suffix);
    }
}
