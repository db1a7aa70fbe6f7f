#pragma once

#include "models/ResizerQueue.h"

#include <QDBusConnection>
#include <QUrl>

#include <functional>

namespace quorel {

// The queue's "Show in File Manager": the desktop's file manager shows the file selected, or,
// when there is none on the bus, whatever opens folders opens its folder. When that fails too
// (nothing is installed to open a folder), `failed` is called with the file's path, later, on
// this thread, so that the window can say so instead of doing nothing.
ResizerQueue::FileAction revealInFileManager(QDBusConnection bus, std::function<bool(const QUrl &folder)> openFolder,
                                             std::function<void(const QString &filePath)> failed);

// What the window says then.
QString fileManagerUnavailableText(const QString &filePath);

} // namespace quorel
