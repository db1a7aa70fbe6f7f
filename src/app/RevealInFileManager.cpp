/*
 * Builds the queue's action for showing a file, with a folder opener as the fallback and a failure
 * callback as the last resort.
 */
#include "app/RevealInFileManager.h"

#include "platform/FileManagerRevealer.h"

#include <QFileInfo>

namespace quorel {

ResizerQueue::FileAction revealInFileManager(QDBusConnection bus, std::function<bool(const QUrl &folder)> openFolder,
                                             std::function<void(const QString &filePath)> failed)
{
    return [bus = std::move(bus), openFolder = std::move(openFolder), failed = std::move(failed)](const QString &path) {
        // The fallback holds its own copies, so it does not depend on this call's variables.
        const platform::FileManagerRevealer revealer(bus, [openFolder, failed, path](const QUrl &folder) {
            // A missing opener counts as a failure; a missing failure callback is skipped.
            if (!(openFolder && openFolder(folder)) && failed)
                failed(path);
        });
        revealer.reveal(path);
    };
}

QString fileManagerUnavailableText(const QString &filePath)
{
    return QStringLiteral("No file manager is available to show \u201C%1\u201D.").arg(QFileInfo(filePath).fileName());
}

} // namespace quorel
