#include "codec/Thumbnail.h"

#include "codec/OpenSource.h"
#include "codec/UprightDecoder.h"

namespace quorel::codec {

namespace {

vips::VOption *thumbnailOptions(int maxSidePx)
{
    return vips::VImage::option()->set("height", maxSidePx)->set("size", VIPS_SIZE_DOWN);
}

vips::VImage shrinkToFit(const vips::VSource &source, int maxSidePx)
{
    const char *loader = vips_foreign_find_load_source(source.get_source());
    if (!loader)
        throw vips::VError();
    auto options = [maxSidePx] { return thumbnailOptions(maxSidePx); };
    // vips_thumbnail() would decode a HEIF's stored thumbnail item whenever that is
    // at least the target size, and it can differ from the real picture (stale
    // after edits, other crop). Decode the primary image and shrink it instead:
    // libheif cannot decode at a reduced size, so this is a full decode either way
    // once the item is ruled out.
    if (vips_isprefix("VipsForeignLoadHeif", loader)) {
        const vips::VImage full = vips::VImage::heifload_source(
                source, vips::VImage::option()->set("thumbnail", false)->set("access", VIPS_ACCESS_SEQUENTIAL));
        return full.thumbnail_image(maxSidePx, options());
    }
    // Everything else gets libvips' shrink-on-load (JPEG DCT scaling, WebP scaled
    // decode, TIFF pyramids) and EXIF auto-rotation.
    return vips::VImage::thumbnail_source(source, maxSidePx, options());
}

QImage toRgba8888(vips::VImage image)
{
    // The thumbnail arrives in sRGB or B_W (CMYK and 16-bit are converted on the way),
    // 8-bit, with or without alpha.
    return toOwningRgbaImage(image);
}

} // namespace

QImage loadThumbnail(const QString &path, int maxSidePx)
{
    if (maxSidePx <= 0)
        return {};
    std::optional<vips::VSource> source = openSource(path);
    if (!source)
        return {};
    QImage thumbnail;
    try {
        // A file claiming more pixels than any decode here accepts (a few bytes can claim
        // 100000 x 100000) would take minutes to shrink; it gets no thumbnail, as it gets no result.
        const vips::VImage header = vips::VImage::new_from_source(
                *source, "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        if ((long long)header.width() * vips_image_get_page_height(header.get_image()) > kMaxDecodedPixelCount) {
            discardVipsError();
            return {};
        }
        thumbnail = toRgba8888(shrinkToFit(*source, maxSidePx));
    } catch (const vips::VError &) {
        // Formats only a buffer loader reads (BMP) get a second chance; otherwise the null image is the answer.
        discardVipsError();
        if (const std::optional<QByteArray> whole = readBufferOnlyImage(path)) {
            VipsBlob *blob = vips_blob_new(nullptr, whole->constData(), size_t(whole->size()));
            try {
                thumbnail = toRgba8888(vips::VImage::thumbnail_buffer(blob, maxSidePx, thumbnailOptions(maxSidePx)));
            } catch (const vips::VError &) {
            }
            vips_area_unref(VIPS_AREA(blob));
        }
    }
    // Damaged files that still decode leave libjpeg's complaints in the buffer too.
    discardVipsError();
    return thumbnail;
}

} // namespace quorel::codec
