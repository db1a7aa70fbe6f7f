#pragma once

#include <QObject>
#include <QUrl>

class QAction;
class QActionGroup;
class QMenuBar;

namespace quorel {

class AppDelegate;
class MainWindow;
class ResizerOptions;
class ResizerQueue;

// The menu bar: File, View, Process, Appearance and Help, with their shortcuts. Titles, checks
// and enabled states follow the queue, the options and the theme as they change.
class MenuCommands : public QObject
{
    Q_OBJECT

public:
    MenuCommands(QMenuBar &menuBar, MainWindow &window, ResizerQueue &queue, ResizerOptions &options,
                 AppDelegate &appDelegate, QObject *parent = nullptr);

    void refresh();

Q_SIGNALS:
    void checkForUpdatesRequested();
    // File > Quit (Ctrl+Q).
    void quitRequested();

private:
    void buildFileMenu(QMenuBar &menuBar);
    void buildViewMenu(QMenuBar &menuBar);
    void buildProcessMenu(QMenuBar &menuBar);
    void buildAppearanceMenu(QMenuBar &menuBar);
    void buildHelpMenu(QMenuBar &menuBar);

    MainWindow &m_window;
    ResizerQueue &m_queue;
    ResizerOptions &m_options;
    AppDelegate &m_appDelegate;

    QAction *m_toggleSidebar = nullptr;
    QAction *m_startStop = nullptr;
    QAction *m_clearCompleted = nullptr;
    QAction *m_clearAll = nullptr;
    QActionGroup *m_themes = nullptr;
};

} // namespace quorel
