#include "engine/codec/UprightDecoder.h"

#include "engine/codec/ImageHeader.h"
#include "engine/codec/OpenSource.h"

#include <QFile>

namespace quorel::codec {

namespace {

bool isRgb(VipsInterpretation interpretation)
{
    return interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_RGB
           || interpretation == VIPS_INTERPRETATION_RGB16 || interpretation == VIPS_INTERPRETATION_scRGB;
}

// Palette PNGs arrive expanded to RGB; their palette is not an RGB working space to carry
// along. (GIF carries no profile, so it needs no such check.)
bool isIndexed(const vips::VImage &image)
{
    return image.get_typeof("palette-bit-depth") != 0;
}

// 16 bits to 8 as v / 257 rounded, which maps 0…65535 exactly onto 0…255; a plain cast
// would truncate and libvips' own conversions shift by 8 bits.
vips::VImage reduceTo8Bits(const vips::VImage &image, VipsInterpretation interpretation)
{
    return (image / 257.0)
            .rint()
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", interpretation));
}

// Brings any decoded image to 8-bit RGBA; returns the profile its values are in.
vips::VImage toRgba8(vips::VImage image, QByteArray &iccProfile)
{
    VipsInterpretation interpretation = image.interpretation();
    const bool hasProfile = image.get_typeof(VIPS_META_ICC_NAME) != 0;
    const bool indexed = isIndexed(image);

    if (image.format() == VIPS_FORMAT_USHORT) {
        if (interpretation == VIPS_INTERPRETATION_RGB16 || interpretation == VIPS_INTERPRETATION_sRGB
            || interpretation == VIPS_INTERPRETATION_RGB)
            interpretation = VIPS_INTERPRETATION_sRGB;
        else if (interpretation == VIPS_INTERPRETATION_GREY16 || interpretation == VIPS_INTERPRETATION_B_W)
            interpretation = VIPS_INTERPRETATION_B_W;
        if (interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_B_W)
            image = reduceTo8Bits(image, interpretation);
    }

    if (indexed && hasProfile) {
        // Palette colours in some other RGB space: move them to sRGB rather than keep a profile.
        image = image.icc_transform("srgb", vips::VImage::option()->set("embedded", true)->set("depth", 8));
    } else if (isRgb(interpretation) && interpretation != VIPS_INTERPRETATION_scRGB) {
        if (hasProfile) {
            size_t length = 0;
            const void *data = image.get_blob(VIPS_META_ICC_NAME, &length);
            iccProfile = QByteArray(static_cast<const char *>(data), qsizetype(length));
        }
    } else if (interpretation == VIPS_INTERPRETATION_CMYK) {
        // CMYK needs a profile to mean anything; libvips falls back to a generic one.
        image = image.icc_transform(
                "srgb", vips::VImage::option()->set("embedded", true)->set("input_profile", "cmyk")->set("depth", 8));
    } else {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    image = asFourUcharBands(image);
    return image;
}

bool tooLarge(long long width, long long height)
{
    return width <= 0 || height <= 0 || width * height > kMaxDecodedPixelCount;
}

std::optional<RgbaImage> finish(vips::VImage image, bool turned)
{
    if (turned)
        image = image.autorot();
    RgbaImage result;
    image = toRgba8(image, result.iccProfile);
    size_t bytes = 0;
    void *memory = image.write_to_memory(&bytes);
    result.width = image.width();
    result.height = image.height();
    result.pixels.reset(static_cast<std::uint8_t *>(memory));
    if (bytes != result.byteCount())
        return std::nullopt;
    return result;
}

// Formats only a buffer loader reads (BMP) come in whole.
std::optional<RgbaImage> decodeFromBuffer(const QString &path)
{
    // Lazy: this reads the header only, so the size can be refused before decoding.
    const std::optional<OpenedImage> opened = openImage(path, {VIPS_ACCESS_RANDOM, true});
    if (!opened)
        return std::nullopt;
    try {
        const vips::VImage &image = opened->image;
        if (tooLarge(image.width(), vips_image_get_page_height(image.get_image())))
            return std::nullopt;
        const int orientation = vips_image_get_orientation(image.get_image());
        std::optional<RgbaImage> result = finish(image, orientation >= 2 && orientation <= 8);
        // Loaders log recoverable trouble to the error buffer even when they succeed.
        discardVipsError();
        return result;
    } catch (const vips::VError &) {
        discardVipsError();
        return std::nullopt;
    }
}

} // namespace

std::optional<RgbaImage> decodeUpright(const QString &path)
{
    std::optional<vips::VSource> source = openSource(path);
    if (!source)
        return std::nullopt;
    const std::optional<ImageHeader> header = readImageHeader(path);
    if (!header || !header->loader.endsWith(QLatin1String("_source")))
        return decodeFromBuffer(path);
    if (tooLarge(header->widthPx, header->heightPx))
        return std::nullopt;

    try {
        // Quarter and half turns read the image out of order; plain images stream.
        const bool turned = header->orientation != 1;
        const vips::VImage image = vips::VImage::new_from_source(
                *source, "",
                vips::VImage::option()
                        ->set("access", turned ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL)
                        ->set("fail_on", VIPS_FAIL_ON_ERROR));
        std::optional<RgbaImage> result = finish(image, turned);
        // Also on success: libheif logs its probing seeks past the end of the file.
        discardVipsError();
        return result;
    } catch (const vips::VError &) {
        discardVipsError();
        return std::nullopt;
    }
}

} // namespace quorel::codec
