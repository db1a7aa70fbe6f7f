#include "codec/ImageFormat.h"

#include <iterator>

namespace quorel::codec {

namespace {

// JPEG and GIF store sides in 16 bits; libwebp refuses sides beyond 16383.
constexpr ImageFormat kFormats[] = {
        {"png", EncoderType::png, "png", "PNG", 0},        {"jpg", EncoderType::jpeg, "jpg", "JPEG", 65535},
        {"jpeg", EncoderType::jpeg, "jpg", "JPEG", 65535}, {"webp", EncoderType::png, "webp", "WebP", 16383},
        {"tif", EncoderType::tiff, nullptr, "TIFF", 0},    {"tiff", EncoderType::tiff, nullptr, "TIFF", 0},
        {"heic", EncoderType::heic, nullptr, "HEIC", 0},   {"heif", EncoderType::heic, nullptr, "HEIF", 0},
        {"bmp", EncoderType::bmp, nullptr, "BMP", 0},      {"gif", EncoderType::gif, nullptr, "GIF", 65535},
};

} // namespace

std::span<const ImageFormat> imageFormats()
{
    return kFormats;
}

const ImageFormat *imageFormatForExtension(const QString &extension)
{
    for (const ImageFormat &format : kFormats) {
        if (extension.compare(QLatin1String(format.extension), Qt::CaseInsensitive) == 0)
            return &format;
    }
    return nullptr;
}

EncoderType encoderTypeForExtension(const QString &extension)
{
    const ImageFormat *format = imageFormatForExtension(extension);
    return format ? format->encoder : EncoderType::png;
}

bool upscalerHandlesDirectly(const QString &extension)
{
    const ImageFormat *format = imageFormatForExtension(extension);
    return format && format->upscalerFlag;
}

QString binaryFormatFlag(const QString &extension)
{
    const ImageFormat *format = imageFormatForExtension(extension);
    return QLatin1String(format && format->upscalerFlag ? format->upscalerFlag : "png");
}

QString formatDisplayName(const QString &extension)
{
    const ImageFormat *format = imageFormatForExtension(extension);
    return format ? QString::fromLatin1(format->displayName) : extension.toUpper();
}

} // namespace quorel::codec
