#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace quorel {

// The application's own notifications, as signals of one shared object: files opened from outside
// the window (from the delegate to the main window) and requests for the About window (from the
// toolbar to the delegate). GUI thread only.
class AppNotifications : public QObject
{
    Q_OBJECT

public:
    static AppNotifications &shared();

    // Emits `openDroppedFiles` on the next turn of the event loop, so that a window shown in the
    // same turn has already taken the pending list.
    void postOpenDroppedFiles(const QList<QUrl> &urls);
    void postShowAboutWindow();

Q_SIGNALS:
    void openDroppedFiles(const QList<QUrl> &urls);
    void showAboutWindow();

private:
    AppNotifications() = default;
};

} // namespace quorel
