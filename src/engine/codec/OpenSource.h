#pragma once

#include <QString>

#include <vips/vips8>

#include <optional>

namespace quorel::codec {

// Opens `path` as a libvips source. The name goes to the file system as is, so
// brackets such as "a[shrink=2].png" are never read as load options. No value
// (and no libvips error left behind) when the path is not a readable regular file.
std::optional<vips::VSource> openSource(const QString &path);

// Some formats (BMP among them) are read only by ImageMagick, which libvips offers for files
// and buffers but not for sources. For a file no source loader takes, returns its whole
// content when a buffer loader claims its start; no value otherwise.
std::optional<QByteArray> readBufferOnlyImage(const QString &path);

// An 8-bit sRGB-valued image as exactly four uchar bands (alpha added opaque, extra bands
// dropped); throws vips::VError when that cannot be had.
vips::VImage asFourUcharBands(vips::VImage image);

// The libvips error buffer is process-wide; drop whatever a failed call left in it
// so it does not leak into an unrelated later message.
void discardVipsError();

} // namespace quorel::codec
