/*
 * Builds the menu bar once and then keeps it in step with the application's state. Each build
 * function adds one menu and connects its actions to the queue, the window, the theme controller
 * or the delegate; quitting is only signalled, for the owner to carry out. Actions whose title,
 * check or enabled state can change are kept as members. Changes in the queue, options or theme
 * all lead to one refresh, which works out every such state anew, so no handler has to update the
 * menus itself.
 */
#include "app/MenuCommands.h"

#include "app/AppDelegate.h"
#include "app/SiteLinks.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "theme/ThemeController.h"
#include "views/MainWindow.h"

#include <QActionGroup>
#include <QDesktopServices>
#include <QMenu>
#include <QMenuBar>

namespace quorel {

namespace {

// An empty or invalid address is dropped silently, so a link without a site does nothing.
void openInBrowser(const QUrl &url)
{
    if (url.isValid() && !url.isEmpty())
        QDesktopServices::openUrl(url);
}

} // namespace

MenuCommands::MenuCommands(QMenuBar &menuBar, MainWindow &window, ResizerQueue &queue, ResizerOptions &options,
                           AppDelegate &appDelegate, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_queue(queue)
    , m_options(options)
    , m_appDelegate(appDelegate)
{
    // The menus appear in the order of these calls. All five must run before the first refresh,
    // which uses action pointers that are null until then.
    buildFileMenu(menuBar);
    buildViewMenu(menuBar);
    buildProcessMenu(menuBar);
    buildAppearanceMenu(menuBar);
    buildHelpMenu(menuBar);

    connect(&m_queue, &ResizerQueue::changed, this, &MenuCommands::refresh);
    connect(&m_queue, &ResizerQueue::itemChanged, this, &MenuCommands::refresh);
    connect(&m_options, &ResizerOptions::showSidebarChanged, this, &MenuCommands::refresh);
    connect(&ThemeController::shared(), &ThemeController::themeChanged, this, &MenuCommands::refresh);
    // No signal has arrived yet, so this call gives the sidebar and start actions their first
    // titles and the themes their first check.
    refresh();
}

void MenuCommands::buildFileMenu(QMenuBar &menuBar)
{
    QMenu *menu = menuBar.addMenu(QStringLiteral("&File"));
    QAction *openImages = menu->addAction(QStringLiteral("Open Images..."));
    openImages->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(openImages, &QAction::triggered, this, [this] { m_queue.presentOpenFilesPanel(); });
    QAction *openFolder = menu->addAction(QStringLiteral("Open Folder..."));
    openFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    connect(openFolder, &QAction::triggered, this, [this] { m_queue.presentOpenFolderPanel(); });
    menu->addSeparator();
    // Closing the only window quits, as the title bar's close button does.
    QAction *closeWindow = menu->addAction(QStringLiteral("Close Window"));
    closeWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(closeWindow, &QAction::triggered, &m_window, &QWidget::close);
    QAction *quit = menu->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    // Passes the request on as a signal; nothing is closed or saved here.
    connect(quit, &QAction::triggered, this, &MenuCommands::quitRequested);
}

void MenuCommands::buildViewMenu(QMenuBar &menuBar)
{
    QMenu *menu = menuBar.addMenu(QStringLiteral("&View"));
    // Added without a title, because refresh picks "Hide Sidebar" or "Show Sidebar" from the
    // options.
    m_toggleSidebar = menu->addAction(QString());
    m_toggleSidebar->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
    connect(m_toggleSidebar, &QAction::triggered, &m_window, &MainWindow::toggleSidebarAnimated);
}

void MenuCommands::buildProcessMenu(QMenuBar &menuBar)
{
    QMenu *menu = menuBar.addMenu(QStringLiteral("&Process"));
    m_startStop = menu->addAction(QString());
    m_startStop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    // The queue is asked at the moment of the click, so the choice does not depend on the title
    // shown. Stopping goes straight to the queue, while starting goes through the window.
    connect(m_startStop, &QAction::triggered, this, [this] {
        if (m_queue.isProcessing())
            m_queue.stopProcessing();
        else
            m_window.startProcessing();
    });
    menu->addSeparator();
    m_clearCompleted = menu->addAction(QStringLiteral("Clear Completed"));
    m_clearCompleted->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    connect(m_clearCompleted, &QAction::triggered, this, [this] { m_queue.clearCompleted(); });
    m_clearAll = menu->addAction(QStringLiteral("Clear All"));
    m_clearAll->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K));
    connect(m_clearAll, &QAction::triggered, this, [this] { m_queue.clearAll(); });
}

void MenuCommands::buildAppearanceMenu(QMenuBar &menuBar)
{
    QMenu *menu = menuBar.addMenu(QStringLiteral("&Appearance"));
    menu->addSection(QStringLiteral("Appearance"));
    m_themes = new QActionGroup(this);
    m_themes->setExclusive(true);
    const AppTheme themes[] = {AppTheme::system, AppTheme::light, AppTheme::dark};
    // The position in the array sets the shortcut: Ctrl+Alt+0 for system, Ctrl+Alt+1 for light and
    // Ctrl+Alt+2 for dark. Reordering the array moves the shortcuts too.
    for (int position = 0; position < 3; ++position) {
        const AppTheme theme = themes[position];
        QAction *action = menu->addAction(rawValue(theme));
        action->setCheckable(true);
        // Kept as a number so that refresh can tell which theme the action stands for.
        action->setData(static_cast<int>(theme));
        action->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key(Qt::Key_0 + position)));
        m_themes->addAction(action);
        connect(action, &QAction::triggered, this, [theme] { ThemeController::shared().setTheme(theme); });
    }
}

void MenuCommands::buildHelpMenu(QMenuBar &menuBar)
{
    QMenu *menu = menuBar.addMenu(QStringLiteral("&Help"));
    QAction *about = menu->addAction(QStringLiteral("About Quorel Resizer"));
    about->setMenuRole(QAction::NoRole);
    connect(about, &QAction::triggered, &m_appDelegate, &AppDelegate::showAboutAction);
    menu->addSeparator();
    // A build without the maker's site leaves out the links that would lead nowhere; the update
    // check stays, and in a copy without an update source says where its updates come from.
    const bool hasSite = !SiteLinks::primarySiteURL().isEmpty();
    QAction *website = menu->addAction(QStringLiteral("Quorel Resizer Website"));
    website->setVisible(hasSite);
    connect(website, &QAction::triggered, this, [] { openInBrowser(SiteLinks::primarySiteURL()); });
    QAction *donate = menu->addAction(QStringLiteral("Donate / Support\u2026"));
    donate->setVisible(hasSite);
    connect(donate, &QAction::triggered, this, [] { openInBrowser(SiteLinks::supportPageURL()); });
    menu->addSeparator();
    QAction *updates = menu->addAction(QStringLiteral("Check for Updates\u2026"));
    updates->setMenuRole(QAction::NoRole);
    // Connected before the check itself, so listeners hear of the request before the check starts.
    connect(updates, &QAction::triggered, this, &MenuCommands::checkForUpdatesRequested);
    connect(updates, &QAction::triggered, this, [] { AppDelegate::checkForUpdates(true); });
}

// Safe to call at any time after the menus are built, and as often as wanted. Setting texts and
// checks in code does not emit triggered, so it cannot set off the commands.
void MenuCommands::refresh()
{
    m_toggleSidebar->setText(m_options.showSidebar() ? QStringLiteral("Hide Sidebar") : QStringLiteral("Show Sidebar"));

    const bool processing = m_queue.isProcessing();
    const bool empty = m_queue.items().isEmpty();
    m_startStop->setText(processing ? QStringLiteral("Stop Processing") : QStringLiteral("Start Processing"));
    // Stays enabled during processing even if the queue is empty, so a run can still be stopped.
    // With nothing running, it needs at least one item.
    m_startStop->setEnabled(processing || !empty);
    // Needs a completed item and no run in progress, whereas Clear All below stays available
    // during processing.
    m_clearCompleted->setEnabled(m_queue.completedCount() > 0 && !processing);
    m_clearAll->setEnabled(!empty);

    const AppTheme current = ThemeController::shared().theme();
    // Compares each action's stored number with the theme in use: when it is dark, only the third
    // action ends up checked.
    for (QAction *action : m_themes->actions())
        action->setChecked(static_cast<AppTheme>(action->data().toInt()) == current);
}

} // namespace quorel
