#include "app/AppDelegate.h"

#include "app/AppNotifications.h"
#include "theme/ThemeController.h"
#include "update/UpdateManager.h"
#include "views/AboutView.h"
#include "views/UpdateWindowController.h"
#include "platform/WindowSystem.h"
#include "update/UpdateChannel.h"

#include <QApplication>
#include <QFileInfo>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace quorel {

std::mutex AppDelegate::s_pendingLock;
QList<QUrl> AppDelegate::s_pendingURLs;

AppDelegate::AppDelegate(QObject *parent)
    : QObject(parent)
{
    connect(&AppNotifications::shared(), &AppNotifications::showAboutWindow, this, &AppDelegate::showAboutAction);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    ThemeController::shared().refreshSystemAppearance();
    if (updateChannelConfigured())
        checkForUpdates(false);
}

void AppDelegate::checkForUpdates(bool isManual)
{
    // Without a site and key this copy cannot fetch a release it could trust; it was installed
    // some other way, and updates the same way.
    if (!updateChannelConfigured()) {
        if (isManual)
            UpdateWindowController::shared().showUpdatesFromInstallation();
        return;
    }
    // The update window follows the manager from its first check on.
    UpdateWindowController::shared().setCompositingQuery(windowSystemComposites);
    UpdateManager::shared().checkForUpdates(isManual);
}

void AppDelegate::openFiles(const QStringList &paths)
{
    QList<QUrl> urls;
    urls.reserve(paths.size());
    // Relative paths resolve against the current working directory, so they must be made absolute
    // before it can change.
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    enqueueOpenedURLs(urls);
}

void AppDelegate::openURLs(const QList<QUrl> &urls)
{
    enqueueOpenedURLs(urls);
}

void AppDelegate::enqueueOpenedURLs(const QList<QUrl> &urls)
{
    if (urls.isEmpty())
        return;
    {
        // The lock ends before the post below: a receiver that drains during the post would
        // otherwise lock this non-recursive mutex twice.
        const std::lock_guard lock(s_pendingLock);
        s_pendingURLs.append(urls);
    }
    AppNotifications::shared().postOpenDroppedFiles(urls);
}

QList<QUrl> AppDelegate::drainPendingDroppedURLs()
{
    QList<QUrl> taken;
    const std::lock_guard lock(s_pendingLock);
    // The swap empties the shared list under the lock, so each queued entry is handed out once.
    taken.swap(s_pendingURLs);
    return taken;
}

namespace {

std::unique_ptr<QWidget> makeAboutWindow()
{
    // A dialog to the window manager: titled and closable only. As a plain window many managers
    // add minimise and maximise buttons whatever the hints say; the size is fixed below.
    auto window = std::make_unique<QWidget>(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                                                             | Qt::CustomizeWindowHint);
    window->setWindowTitle(QStringLiteral("About Quorel Resizer"));
    // Only the main window's closing ends the application.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    auto *layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget *host = window.get();
    auto *view = new AboutView([host] { host->close(); }, host);
    QObject::connect(view, &AboutView::checkForUpdatesRequested, view, [] { AppDelegate::checkForUpdates(true); });
    layout->addWidget(view);
    window->setFixedSize(window->sizeHint());
    return window;
}

void centreOnScreen(QWidget &window)
{
    const QScreen *screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window.frameGeometry();
    // In a 1920x1040 area at the origin, a 400x300 frame lands at (760, 370).
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
}

} // namespace

void AppDelegate::showAboutAction()
{
    // Closing only hides the window, so later calls reuse it and centre it again.
    if (!m_aboutWindow)
        m_aboutWindow = makeAboutWindow();
    centreOnScreen(*m_aboutWindow);
    m_aboutWindow->show();
    m_aboutWindow->raise();
    m_aboutWindow->activateWindow();
}

} // namespace quorel
