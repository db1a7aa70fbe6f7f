#include "platform/DesktopServices.h"

#include "platform/FileManagerRevealer.h"

#include <QDBusConnection>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace quorel::platform {

void DesktopServices::revealInFileManager(const QString &filePath)
{
    const FileManagerRevealer revealer(QDBusConnection::sessionBus(),
                                       [](const QUrl &folderUrl) { QDesktopServices::openUrl(folderUrl); });
    revealer.reveal(filePath);
}

void DesktopServices::openWithDefaultApplication(const QString &filePath)
{
    if (filePath.isEmpty())
        return;
    // fromLocalFile() of a relative path yields a relative "file:" URL no launcher resolves.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(filePath).absoluteFilePath()));
}

} // namespace quorel::platform
