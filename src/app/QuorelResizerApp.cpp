#include "app/QuorelResizerApp.h"

#include "app/AppDelegate.h"
#include "app/AppNotifications.h"
#include "app/MenuCommands.h"
#include "app/OpenPanels.h"
#include "app/SingleInstance.h"
#include "app/SiteLinks.h"
#include "models/ResizerOptions.h"
#include "models/QueueStore.h"
#include "models/ResizerQueue.h"
#include "views/MainWindow.h"

#include <QApplication>
#include <QMenuBar>
#include <QSettings>

namespace quorel {

QuorelResizerApp::QuorelResizerApp()
    : m_appDelegate(std::make_unique<AppDelegate>())
    , m_queue(std::make_unique<ResizerQueue>())
    , m_options(std::make_unique<ResizerOptions>())
    , m_mainWindow(std::make_unique<MainWindow>(*m_queue, *m_options))
{
    MainWindow &window = *m_mainWindow;
    // Closing goes through quit() like the menu command, not through Qt's last-window rule.
    window.setAttribute(Qt::WA_QuitOnClose, false);
    connect(&window, &MainWindow::closed, this, &QuorelResizerApp::quit);
    window.setSupportPageURL(SiteLinks::supportPageURL());
    window.setPendingURLsDrain(&AppDelegate::drainPendingDroppedURLs);
    connect(&window, &MainWindow::showAboutWindowRequested, &AppNotifications::shared(),
            &AppNotifications::postShowAboutWindow);
    connect(&AppNotifications::shared(), &AppNotifications::openDroppedFiles, &window, &MainWindow::openDroppedFiles);
    m_queue->setOpenPanelPresenter([this](ResizerQueue::OpenPanel kind) {
        return OpenPanels::present(kind, m_mainWindow.get());
    });
    // Built here and not in the initialiser list, since it needs the window's menu bar and the
    // other objects finished.
    m_menuCommands = std::make_unique<MenuCommands>(*window.menuBar(), window, *m_queue, *m_options, *m_appDelegate);
    connect(m_menuCommands.get(), &MenuCommands::quitRequested, this, &QuorelResizerApp::quit);
}

// The window goes before the models it shows, the menus before the window they sit in.
QuorelResizerApp::~QuorelResizerApp()
{
    // Reset by hand because the queue store is declared last and would otherwise be destroyed
    // before both. It now goes after them, but still ahead of the queue and options it refers to.
    m_menuCommands.reset();
    m_mainWindow.reset();
}

void QuorelResizerApp::launch(const QList<QUrl> &openedFiles)
{
    // Handed over before the window is shown, so the URLs are already waiting when it takes the
    // pending list.
    m_appDelegate->openURLs(openedFiles);
    QSettings settings;
    m_mainWindow->restoreWindowState(settings);
    m_mainWindow->show();
    m_appDelegate->applicationDidFinishLaunching();

    m_queueStore = std::make_unique<QueueStore>(*m_queue, *m_options, QueueStore::defaultFilePath());
    QString problem;
    // A missing snapshot alone is not reported; only a filled `problem` is logged, and the launch
    // goes on either way.
    if (std::optional<QueueSnapshot> saved = m_queueStore->load(&problem))
        offerRestore(std::move(*saved));
    else if (!problem.isEmpty())
        qWarning().noquote() << "Saved queue not restored:" << problem;
    // Comes after `load()`, so saving cannot overwrite the stored queue before it has been read.
    m_queueStore->startSaving();
}

void QuorelResizerApp::offerRestore(QueueSnapshot saved)
{
    const qsizetype count = saved.items.size();
    // A bar over the work area: the window stays usable, and nothing waits on the answer.
    m_mainWindow->offerQueueRestore(count, [this, saved = std::move(saved)](bool restore) {
        if (restore)
            m_queueStore->restore(saved);
        else // dismissed for good: the next launch asks no more
            m_queueStore->saveNow();
    });
}

void QuorelResizerApp::quit()
{
    // Quitting closes every window, and the main window's close leads back here.
    if (m_quitting)
        return;
    m_quitting = true;
    QSettings settings;
    // Saved while the window still exists and before quitting closes it. The store is null until
    // `launch()` has created it, hence the check.
    m_mainWindow->saveWindowState(settings);
    if (m_queueStore)
        m_queueStore->flush();
    QCoreApplication::quit();
    // Lowered again so that a later call runs the whole sequence instead of returning at the
    // guard.
    m_quitting = false;
}

void QuorelResizerApp::listenForOtherLaunches(SingleInstance &instance)
{
    // A launch that brings files triggers both connections: its URLs go to the delegate, then the
    // window comes forward.
    connect(&instance, &SingleInstance::openRequested, m_appDelegate.get(), &AppDelegate::openURLs);
    connect(&instance, &SingleInstance::activationRequested, this, &QuorelResizerApp::bringWindowForward);
}

void QuorelResizerApp::bringWindowForward()
{
    // Only a minimised window is returned to normal; calling this unconditionally would shrink a
    // maximised one.
    if (m_mainWindow->isMinimized())
        m_mainWindow->showNormal();
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}

} // namespace quorel
