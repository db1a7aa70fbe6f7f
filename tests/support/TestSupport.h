#pragma once

#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

namespace quorel::test {

// Spins the Qt event loop until `done` holds or the timeout passes; returns `done()`.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Writes a small RGB test image with libvips; the format follows the extension.
// `orientation` > 0 stores that EXIF orientation tag. Returns false on failure.
bool writeTestImage(const QString &path, int widthPx, int heightPx, int orientation = 0);

// Writes `bytes` to `path`, creating parent folders.
bool writeFile(const QString &path, const QByteArray &bytes);

} // namespace quorel::test
