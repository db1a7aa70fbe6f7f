#pragma once

#include <QImage>
#include <QString>

namespace quorel::codec {

// Upright thumbnail whose longest side is at most maxSidePx (never enlarged),
// decoded from the full image with shrink-on-load, never from an embedded preview
// (JPEG EXIF thumbnail, HEIF thumbnail item). Always QImage::Format_RGBA8888, 8-bit
// sRGB, alpha kept (opaque when the source has none). Null QImage on any failure.
QImage loadThumbnail(const QString &path, int maxSidePx = 128);

} // namespace quorel::codec
