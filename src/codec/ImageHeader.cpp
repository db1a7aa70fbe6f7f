#include "codec/ImageHeader.h"

#include "codec/OpenSource.h"

namespace quorel::codec {

std::optional<ImageHeader> readImageHeader(const QString &path, QString *error)
{
    // Loading is lazy: this parses the header and stops there.
    const std::optional<OpenedImage> opened = openImage(path, {}, error);
    if (!opened)
        return std::nullopt;
    try {
        const vips::VImage &image = opened->image;
        ImageHeader header;
        header.widthPx = image.width();
        // Only the first page is loaded, but stay right if a loader stacks more.
        header.heightPx = vips_image_get_page_height(image.get_image());
        const int orientation = vips_image_get_orientation(image.get_image());
        header.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
        header.bands = image.bands();
        header.hasAlpha = image.has_alpha();
        const char *loader = nullptr;
        if (vips_image_get_string(image.get_image(), VIPS_META_LOADER, &loader) == 0 && loader)
            header.loader = QString::fromUtf8(loader);
        // Loaders log recoverable damage to the error buffer even when they succeed.
        discardVipsError();
        if (header.widthPx <= 0 || header.heightPx <= 0)
            return std::nullopt;
        return header;
    } catch (const vips::VError &) {
        discardVipsError();
        return std::nullopt;
    }
}

std::optional<QSizeF> orientedPixelSize(const QString &path)
{
    const std::optional<ImageHeader> header = readImageHeader(path);
    if (!header)
        return std::nullopt;
    return QSizeF(header->uprightSize());
}

} // namespace quorel::codec
