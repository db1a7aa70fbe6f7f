#include "codec/ImageFormat.h"

#include <iterator>

namespace quorel::codec {

namespace {

constexpr ImageFormat kFormats[] = {
        {"png", EncoderType::png, "png"},     {"jpg", EncoderType::jpeg, "jpg"},
        {"jpeg", EncoderType::jpeg, "jpg"},   {"webp", EncoderType::png, "webp"},
        {"tif", EncoderType::tiff, nullptr},  {"tiff", EncoderType::tiff, nullptr},
        {"heic", EncoderType::heic, nullptr}, {"heif", EncoderType::heic, nullptr},
        {"bmp", EncoderType::bmp, nullptr},   {"gif", EncoderType::gif, nullptr},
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

} // namespace quorel::codec
