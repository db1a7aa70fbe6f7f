#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <mutex>

class QWidget;

namespace quorel {

// Receives files opened from outside the window (the command line, a second launch), keeps them
// until the main window takes them, shows the About window and runs the launch tasks.
class AppDelegate : public QObject
{
    Q_OBJECT

public:
    explicit AppDelegate(QObject *parent = nullptr);
    ~AppDelegate() override;

    // Launch tasks, once the main window is up.
    void applicationDidFinishLaunching();

    // File paths, in order; relative ones are taken from the current folder.
    void openFiles(const QStringList &paths);
    // URLs as they came; intake decides what they name.
    void openURLs(const QList<QUrl> &urls);

    // Takes every URL opened and not yet taken, leaving none. Any thread.
    static QList<QUrl> drainPendingDroppedURLs();

    // Starts a release check; a manual one shows the update window at once.
    static void checkForUpdates(bool isManual);

    // Shows the one About window, centred, in front.
    void showAboutAction();
    QWidget *aboutWindow() const { return m_aboutWindow.get(); }

private:
    void enqueueOpenedURLs(const QList<QUrl> &urls);

    static std::mutex s_pendingLock;
    static QList<QUrl> s_pendingURLs;

    std::unique_ptr<QWidget> m_aboutWindow;
};

} // namespace quorel
