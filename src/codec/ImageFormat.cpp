/*
 * Finds rows of the constant format table and answers questions about a format from them. The
 * questions asked by extension share one linear search, and each has its own answer when no row
 * matches: PNG, false, "png" or the extension in upper case. Row pointers stay valid for the whole
 * run, as the table is static.
 */
#include "codec/ImageFormat.h"

namespace quorel::codec {

std::span<const ImageFormat> imageFormats()
{
    return kImageFormats;
}

const ImageFormat *imageFormatForExtension(const QString &extension)
{
    for (const ImageFormat &format : kImageFormats) {
        for (const char *own : format.extensions) {
            // The second slot is null for a format with a single extension.
            if (own && extension.compare(QLatin1String(own), Qt::CaseInsensitive) == 0)
                return &format;
        }
    }
    return nullptr;
}

const ImageFormat *imageFormatForChoice(OutputFormat choice)
{
    for (const ImageFormat &format : kImageFormats) {
        if (format.choice == choice)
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
    // "tiff" has a row but no flag, so it gives "png" too.
    return QLatin1String(format && format->upscalerFlag ? format->upscalerFlag : "png");
}

QString formatDisplayName(const QString &extension)
{
    const ImageFormat *format = imageFormatForExtension(extension);
    return format ? QString::fromLatin1(format->displayName) : extension.toUpper();
}

} // namespace quorel::codec
