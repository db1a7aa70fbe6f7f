#include "platform/FileManagerRevealer.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <utility>

namespace quorel::platform {

namespace {
const QString kService = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");
const QString kInterface = QStringLiteral("org.freedesktop.FileManager1");
} // namespace

FileManagerRevealer::FileManagerRevealer(QDBusConnection bus, FolderOpener openFolder)
    : m_bus(std::move(bus))
    , m_openFolder(std::move(openFolder))
{
}

QByteArray FileManagerRevealer::fileUri(const QString &filePath)
{
    // Encode the on-disk bytes rather than trusting QUrl, which leaves characters such as
    // '[' and ']' bare in paths; file managers decode every escape alike.
    const QByteArray bytes = QFile::encodeName(QFileInfo(filePath).absoluteFilePath());
    return QByteArrayLiteral("file://") + bytes.toPercentEncoding(QByteArrayLiteral("/"));
}

void FileManagerRevealer::reveal(const QString &filePath) const
{
    if (filePath.isEmpty())
        return;

    const QUrl folderUrl = QUrl::fromLocalFile(QFileInfo(filePath).absolutePath());
    FolderOpener openFolder = m_openFolder;
    if (!m_bus.isConnected()) {
        // A pending call on a dead connection never finishes, so no watcher would ever fire.
        if (openFolder)
            openFolder(folderUrl);
        return;
    }

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("ShowItems"));
    call << QStringList{QString::fromLatin1(fileUri(filePath))} << QString();

    // The watcher owns the fallback by value: this revealer is usually a temporary.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [openFolder = std::move(openFolder), folderUrl](QDBusPendingCallWatcher *self) {
                         if (self->isError() && openFolder)
                             openFolder(folderUrl);
                         self->deleteLater();
                     });
}

} // namespace quorel::platform
