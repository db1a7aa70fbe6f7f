#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <vips/vips8>

#include <optional>

namespace quorel::codec {

// Opens `path` as a libvips source. The name goes to the file system as is, so
// brackets such as "a[shrink=2].png" are never read as load options. No value
// (and no libvips error left behind) when the path is not a readable regular file.
std::optional<vips::VSource> openSource(const QString &path);

// A file that only a buffer loader reads is held whole in memory while it decodes; beyond this
// size it is refused rather than read. Four such reads may run at once while files are added.
inline constexpr qint64 kMaxBufferedFileBytes = 250'000'000;

// Some formats (BMP among them) are read only by ImageMagick, which libvips offers for files
// and buffers but not for sources. For a file no source loader takes, returns its whole
// content when a buffer loader claims its start and it is at most kMaxBufferedFileBytes long.
// No value otherwise; `error` then says why when the file was refused for its size or memory ran out.
std::optional<QByteArray> readBufferOnlyImage(const QString &path, QString *error = nullptr);

// An image opened lazily (header parsed, pixels not yet decoded).
struct OpenedImage {
    vips::VImage image;
    QByteArray bytes; // what a buffer-loaded image reads from; must outlive `image` and all made from it
};

struct OpenImageOptions {
    VipsAccess access = VIPS_ACCESS_SEQUENTIAL;
    bool failOnError = false; // a damaged file fails instead of decoding what it can
};

// Opens a file through a source loader, or through a buffer loader (capped as above) for the
// formats only those read. No value when neither takes it; `error` then holds the user-facing
// reason when there is one worth more than "could not read".
std::optional<OpenedImage> openImage(const QString &path, OpenImageOptions options = {}, QString *error = nullptr);

// An 8-bit sRGB-valued image as exactly four uchar bands (alpha added opaque, extra bands
// dropped); throws vips::VError when that cannot be had.
vips::VImage asFourUcharBands(vips::VImage image);

// Any sRGB or grey image as an RGBA8888 QImage that takes libvips' buffer over (no copy);
// throws vips::VError when the pixels cannot be had.
QImage toOwningRgbaImage(vips::VImage image);

// The libvips error buffer is process-wide; drop whatever a failed call left in it
// so it does not leak into an unrelated later message.
void discardVipsError();

} // namespace quorel::codec
