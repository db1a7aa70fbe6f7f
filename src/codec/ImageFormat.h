#pragma once

#include <QString>

#include <span>

namespace quorel::codec {

enum class EncoderType { png, jpeg, heic, tiff, bmp, gif };

// One row per file extension the application reads and writes.
struct ImageFormat {
    const char *extension; // lower case, no dot
    // What writes a file of this extension. WebP has no encoder of our own, so it gets PNG.
    EncoderType encoder;
    // The upscaler's format argument when it reads and writes the format itself (only when the
    // file needs no EXIF rotation); null when our codec must convert for it.
    const char *upscalerFlag;
    const char *displayName; // as messages name the format
    // The longest side a file of the format can have (whoever writes it); 0 when only memory limits it.
    int maxSidePx;
};

// Every supported extension.
std::span<const ImageFormat> imageFormats();

// The row of an extension in any case, without the dot; null when the format is not supported.
const ImageFormat *imageFormatForExtension(const QString &extension);

// The output format an extension (any case) selects; anything unknown, "webp" included, is PNG.
EncoderType encoderTypeForExtension(const QString &extension);

// True when the upscaler reads files of this extension and writes them as such.
bool upscalerHandlesDirectly(const QString &extension);

// The upscaler's format argument for an output extension; "png" for any it cannot write.
QString binaryFormatFlag(const QString &extension);

// The format's name in messages ("JPEG"); an unknown extension in upper case.
QString formatDisplayName(const QString &extension);

} // namespace quorel::codec
