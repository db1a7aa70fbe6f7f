#pragma once

#include "models/QueueSnapshot.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <memory>

namespace quorel {

class QueueStore;

class AppDelegate;
class MainWindow;
class MenuCommands;
class ResizerOptions;
class ResizerQueue;
class SingleInstance;

// The running application: one queue and one options object for the whole run, the one main
// window with its menus, and the delegate. Quit, Ctrl+W and closing the window all end in
// `quit()`, so whatever must happen before exit hangs on QCoreApplication::aboutToQuit.
class QuorelResizerApp : public QObject
{
    Q_OBJECT

public:
    QuorelResizerApp();
    ~QuorelResizerApp() override;

    AppDelegate &appDelegate() const { return *m_appDelegate; }
    ResizerQueue &queue() const { return *m_queue; }
    ResizerOptions &options() const { return *m_options; }
    MainWindow &mainWindow() const { return *m_mainWindow; }
    MenuCommands &menuCommands() const { return *m_menuCommands; }

    // Takes `openedFiles` as files opened with the application, shows the window and runs the
    // launch tasks.
    void launch(const QList<QUrl> &openedFiles = {});

    // Files and activations of later launches reach this copy through `instance`.
    void listenForOtherLaunches(SingleInstance &instance);

    // The one way out: keeps the window's size and place, then leaves the event loop.
    void quit();

private:
    void bringWindowForward();
    void offerRestore(QueueSnapshot saved);

    std::unique_ptr<AppDelegate> m_appDelegate;
    std::unique_ptr<ResizerQueue> m_queue;
    std::unique_ptr<ResizerOptions> m_options;
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<MenuCommands> m_menuCommands;
    // Saves the queue as it changes; goes first, while the queue and options it reads still exist.
    std::unique_ptr<QueueStore> m_queueStore;
    bool m_quitting = false;
};

} // namespace quorel
