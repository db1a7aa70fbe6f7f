/*
 * Relays both requests as signals of one object created on first use: opened files through a
 * queued call, About requests at once.
 */
#include "app/AppNotifications.h"

#include <QPointer>

namespace quorel {

AppNotifications &AppNotifications::shared()
{
    static AppNotifications instance;
    return instance;
}

void AppNotifications::postOpenDroppedFiles(const QList<QUrl> &urls)
{
    QMetaObject::invokeMethod(this, [this, urls] { Q_EMIT openDroppedFiles(urls); }, Qt::QueuedConnection);
}

void AppNotifications::postShowAboutWindow()
{
    Q_EMIT showAboutWindow();
}

} // namespace quorel
