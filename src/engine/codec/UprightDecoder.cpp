#include "engine/codec/UprightDecoder.h"

#include "engine/codec/ImageHeader.h"
#include "engine/codec/OpenSource.h"

#include <cstring>

namespace quorel::codec {

namespace {

bool isRgb(VipsInterpretation interpretation)
{
    return interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_RGB ||
           interpretation == VIPS_INTERPRETATION_RGB16 || interpretation == VIPS_INTERPRETATION_scRGB;
}

// Brings any decoded image to 8-bit RGBA; returns the profile its values are in.
vips::VImage toRgba8(vips::VImage image, QByteArray &iccProfile)
{
    const VipsInterpretation interpretation = image.interpretation();
    const bool rgbWithProfile = isRgb(interpretation) && interpretation != VIPS_INTERPRETATION_scRGB &&
                                image.get_typeof(VIPS_META_ICC_NAME) != 0;
    if (rgbWithProfile) {
        size_t length = 0;
        const void *data = image.get_blob(VIPS_META_ICC_NAME, &length);
        iccProfile = QByteArray(static_cast<const char *>(data), qsizetype(length));
    }

    if (interpretation == VIPS_INTERPRETATION_CMYK) {
        // CMYK needs a profile to mean anything; libvips falls back to a generic one.
        image = image.icc_transform("srgb", vips::VImage::option()
                                                ->set("embedded", true)
                                                ->set("input_profile", "cmyk")
                                                ->set("depth", 8));
    } else if (interpretation == VIPS_INTERPRETATION_RGB16) {
        // Same primaries, 8 bits: a plain rescale keeps the profile valid.
        image = (image / 257.0).cast(VIPS_FORMAT_UCHAR).copy(
            vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    } else if (!isRgb(interpretation) || interpretation == VIPS_INTERPRETATION_scRGB) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);

    if (image.bands() == 3)
        image = image.bandjoin_const({255});
    else if (image.bands() > 4)
        image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    else if (image.bands() < 3)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB).bandjoin_const({255});
    return image;
}

} // namespace

std::optional<RgbaImage> decodeUpright(const QString &path)
{
    const std::optional<ImageHeader> header = readImageHeader(path);
    if (!header || header->widthPx <= 0 || header->heightPx <= 0 ||
        (long long)header->widthPx * header->heightPx > kMaxDecodedPixelCount)
        return std::nullopt;

    std::optional<vips::VSource> source = openSource(path);
    if (!source)
        return std::nullopt;
    try {
        // Quarter and half turns read the image out of order; plain images stream.
        const bool turned = header->orientation != 1;
        vips::VImage image = vips::VImage::new_from_source(
            *source, "",
            vips::VImage::option()->set("access", turned ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL)
                ->set("fail_on", VIPS_FAIL_ON_ERROR));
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
    } catch (const vips::VError &) {
        discardVipsError();
        return std::nullopt;
    }
}

} // namespace quorel::codec
