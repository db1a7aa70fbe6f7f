#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <functional>

namespace quorel::platform {

// Asks the desktop's file manager (org.freedesktop.FileManager1) to show a file selected in its
// folder window; when the bus, the service or the call fails, opens the containing folder instead.
// Never blocks: the reply is handled later on the calling thread's event loop.
class FileManagerRevealer
{
public:
    using FolderOpener = std::function<void(const QUrl &folderUrl)>;

    FileManagerRevealer(QDBusConnection bus, FolderOpener openFolder);

    void reveal(const QString &filePath) const;

    // `file://` URI of `filePath` made absolute, every byte outside [A-Za-z0-9-._~/] percent-encoded.
    static QByteArray fileUri(const QString &filePath);

private:
    QDBusConnection m_bus;
    FolderOpener m_openFolder;
};

} // namespace quorel::platform
