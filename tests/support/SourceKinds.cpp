/*
 * Draws one four-colour test picture with libvips, saves it in many formats, bit depths and
 * layouts, and reads files back to sample a pixel. The drawing helpers feed the lambdas of a
 * table, and writeSourceKind() runs one of them to produce a file. Both readers convert to 8-bit
 * sRGB before taking the top-left pixel, so results from different formats can be compared.
 * libvips exceptions stop at the functions that touch files, which return false or an empty
 * optional instead.
 */
#include "support/SourceKinds.h"

#include <QDir>
#include <QFile>

#include <vips/vips8>

namespace quorel::test {

namespace {

using vips::VImage;

constexpr int kW = kSourceKindWidthPx;
constexpr int kH = kSourceKindHeightPx;

// Builds masks from pixel coordinates and lets them choose between four flat images. At (0, 0)
// both masks are false, which selects colours[0]; the bottom-right corner has both true and
// selects colours[3]. The band count comes from the first colour, so all four need the same number
// of values.
VImage inQuadrants(const std::array<std::vector<double>, 4> &colours)
{
    const VImage xy = VImage::xyz(kW, kH);
    const VImage right = xy[0] >= kW / 2;
    const VImage bottom = xy[1] >= kH / 2;
    const VImage canvas = VImage::black(kW, kH, VImage::option()->set("bands", int(colours[0].size())));
    const auto flat = [&](int i) { return canvas.new_from_image(colours[std::size_t(i)]); };
    return right.ifthenelse(bottom.ifthenelse(flat(3), flat(1)), bottom.ifthenelse(flat(2), flat(0)));
}

// Top left, top right, bottom left, bottom right.
VImage rgb()
{
    // The sRGB tag changes no pixel values. It tells the later colourspace() calls what they are
    // converting from.
    return inQuadrants({{{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {220, 220, 40}}})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Opaque in the top-left quadrant only, so a first pixel never depends on what alpha is flattened onto.
VImage alpha()
{
    return inQuadrants({{{255}, {160}, {160}, {100}}}).cast(VIPS_FORMAT_UCHAR);
}

VImage rgba() { return rgb().bandjoin(alpha()); }
VImage grey() { return rgb().colourspace(VIPS_INTERPRETATION_B_W); }
VImage grey16() { return rgb().colourspace(VIPS_INTERPRETATION_GREY16); }
VImage rgb16() { return rgb().colourspace(VIPS_INTERPRETATION_RGB16); }
// Multiplying by 257 stretches 8 bits over the full 16-bit range: 255 becomes 65535 and 160
// becomes 41120. The arithmetic yields a float image, hence the second cast.
VImage alpha16() { return (alpha().cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT); }

// Three pages, the first the picture itself, as libvips presents a multi-page file.
VImage pages(const VImage &first)
{
    // One column stacks the pages vertically, giving a height of three times kH. The "page-height"
    // field below tells savers where to cut; without it they would see one tall picture.
    VImage stacked = VImage::arrayjoin({first, first.invert(), first.flip(VIPS_DIRECTION_HORIZONTAL)},
                                       VImage::option()->set("across", 1));
    // libvips can share image objects between callers, so metadata is set on a copy.
    stacked = stacked.copy();
    stacked.set("page-height", kH);
    return stacked;
}

// Only the tag differs between orientations; the stored pixels stay those of rgb(). A reader that
// ignores the tag therefore sees the same picture for each value.
VImage oriented(int orientation)
{
    VImage image = rgb().copy();
    image.set(VIPS_META_ORIENTATION, orientation);
    return image;
}

// The file name's suffix picks the libvips saver, and the options must be ones that saver knows.
// The call consumes the options object, so build a new one for each save.
void save(const VImage &image, const QString &path, vips::VOption *options = nullptr)
{
    image.write_to_file(QFile::encodeName(path).constData(), options);
}

vips::VOption *opt()
{
    return VImage::option();
}

// The body uses the lambda's parameter p. Its commas must stay inside parentheses, or the
// preprocessor would split it into extra arguments.
#define KIND(name, body) {name, 1, false, [](const QString &p) { body; }}
#define ORIENTED(n) {"jpeg-orientation-" #n ".jpg", n, false, [](const QString &p) { save(oriented(n), p); }}

// Static initialisation stores only names, values and lambdas. No libvips call happens until a
// lambda runs, so the table may exist before the library is initialised.
const std::vector<SourceKind> kKinds = {
        KIND("grey-1bit.png", save(grey(), p, opt()->set("bitdepth", 1))),
        KIND("grey-2bit.png", save(grey(), p, opt()->set("bitdepth", 2))),
        KIND("grey-4bit.png", save(grey(), p, opt()->set("bitdepth", 4))),
        KIND("grey-8bit.png", save(grey(), p)),
        KIND("grey-16bit.png", save(grey16(), p)),
        KIND("grey-alpha-8bit.png", save(grey().bandjoin(alpha()), p)),
        KIND("grey-alpha-16bit.png", save(grey16().bandjoin(alpha16()), p)),
        KIND("rgb-8bit.png", save(rgb(), p)),
        KIND("rgb-16bit.png", save(rgb16(), p)),
        KIND("rgba-8bit.png", save(rgba(), p)),
        KIND("rgba-16bit.png", save(rgb16().bandjoin(alpha16()), p)),
        KIND("palette.png", save(rgb(), p, opt()->set("palette", true))),
        KIND("palette-transparent.png", save(rgba(), p, opt()->set("palette", true))),
        KIND("interlaced.png", save(rgb(), p, opt()->set("interlace", true))),
        KIND("jpeg-baseline.jpg", save(rgb(), p)),
        KIND("jpeg-progressive.jpg", save(rgb(), p, opt()->set("interlace", true))),
        KIND("jpeg-grey.jpg", save(grey(), p)),
        KIND("jpeg-cmyk.jpg", save(rgb().colourspace(VIPS_INTERPRETATION_CMYK), p)),
        KIND("jpeg-444.jpg", save(rgb(), p, opt()->set("Q", 90)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF))),
        KIND("jpeg-420.jpg", save(rgb(), p, opt()->set("Q", 90)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON))),
        KIND("jpeg-icc.jpg", save(rgb().icc_transform("p3", opt()->set("input_profile", "srgb")), p)),
        ORIENTED(1),
        ORIENTED(2),
        ORIENTED(3),
        ORIENTED(4),
        ORIENTED(5),
        ORIENTED(6),
        ORIENTED(7),
        ORIENTED(8),
        KIND("webp-lossy.webp", save(rgb(), p, opt()->set("Q", 95))),
        KIND("webp-lossless.webp", save(rgb(), p, opt()->set("lossless", true))),
        KIND("webp-alpha.webp", save(rgba(), p, opt()->set("lossless", true))),
        KIND("webp-animated.webp", save(pages(rgb()), p, opt()->set("lossless", true))),
        KIND("tiff-8bit.tif", save(rgb(), p)),
        KIND("tiff-16bit.tif", save(rgb16(), p)),
        // Float TIFFs hold linear light from 0 to 1.
        KIND("tiff-float.tif", save(rgb().colourspace(VIPS_INTERPRETATION_scRGB), p)),
        KIND("tiff-cmyk.tif", save(rgb().colourspace(VIPS_INTERPRETATION_CMYK), p)),
        KIND("tiff-pages.tif", save(pages(rgb()), p)),
        KIND("tiff-tiled.tiff", save(rgb(), p, opt()->set("tile", true)->set("tile_width", 16)->set("tile_height", 16))),
        {"photo.heic", 1, true, [](const QString &p) { save(rgb(), p, opt()->set("lossless", true)); }},
        {"bitmap-24bit.bmp", 1, true, [](const QString &p) { save(rgb(), p, opt()->set("format", "bmp")); }},
        {"bitmap-32bit.bmp", 1, true, [](const QString &p) { save(rgba(), p, opt()->set("format", "bmp")); }},
        KIND("gif-still.gif", save(rgb(), p)),
        KIND("gif-animated.gif", save(pages(rgb()), p)),
};

#undef KIND
#undef ORIENTED

// Expects one to four bands. One or two bands mean grey, repeated into all three colours; two or
// four mean the last band is alpha, and otherwise alpha is 255. Adding 0.5 before truncating
// rounds to nearest, so 39.6 gives 40.
std::array<int, 4> firstPixelOf(const VImage &image)
{
    const std::vector<double> p = image.getpoint(0, 0);
    const bool greyish = image.bands() <= 2;
    const int r = int(p[0] + 0.5);
    const int g = greyish ? r : int(p[1] + 0.5);
    const int b = greyish ? r : int(p[2] + 0.5);
    const bool hasAlpha = image.bands() == 2 || image.bands() == 4;
    return {r, g, b, hasAlpha ? int(p[std::size_t(image.bands() - 1)] + 0.5) : 255};
}

// Any libvips image as 8-bit sRGB (with its alpha, if any), as libvips converts it: CMYK through
// its profile (or libvips' generic one), everything else by colourspace().
VImage asSrgb8(VImage image)
{
    if (image.interpretation() == VIPS_INTERPRETATION_CMYK)
        image = image.icc_transform(
                "srgb", VImage::option()->set("embedded", true)->set("input_profile", "cmyk")->set("depth", 8));
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    return image;
}

} // namespace

const std::vector<SourceKind> &sourceKinds()
{
    return kKinds;
}

bool writeSourceKind(const SourceKind &kind, const QString &folder)
{
    try {
        // The result of mkpath() is not checked here: a folder that could not be made shows up as
        // a failed write.
        QDir().mkpath(folder);
        kind.write(QDir(folder).filePath(QString::fromUtf8(kind.fileName)));
        return true;
    } catch (const vips::VError &) {
        // The libvips error buffer accumulates text, so it is emptied to keep this failure out of
        // later messages.
        vips_error_clear();
        return false;
    }
}

std::optional<std::array<int, 4>> referenceFirstPixel(const QString &path, int widthPx, int heightPx)
{
    try {
        // Rotation comes before measuring because orientations 5 to 8 swap width and height.
        // Multi-page files load only their first page by default.
        const VImage upright = asSrgb8(VImage::new_from_file(QFile::encodeName(path).constData()).autorot());
        // Each axis has its own scale, so the result may change proportions: an upright 200 x 100
        // picture asked for at 100 x 100 is scaled by 0.5 and 1.
        const VImage resized = upright.resize(double(widthPx) / upright.width(),
                                              VImage::option()
                                                      ->set("vscale", double(heightPx) / upright.height())
                                                      ->set("kernel", VIPS_KERNEL_LANCZOS3));
        return firstPixelOf(resized);
    } catch (const vips::VError &) {
        vips_error_clear();
        return std::nullopt;
    }
}

std::optional<StoredFirstPixel> storedFirstPixel(const QString &path)
{
    try {
        // There is no autorot() here, so size and pixel are reported as stored, before any
        // orientation tag is applied.
        const VImage stored = VImage::new_from_file(QFile::encodeName(path).constData());
        // libvips decodes lazily, so damaged pixel data may fail only while the pixel is fetched.
        // That is why sampling stays inside the try block.
        return StoredFirstPixel{stored.width(), stored.height(), firstPixelOf(asSrgb8(stored))};
    } catch (const vips::VError &) {
        vips_error_clear();
        return std::nullopt;
    }
}

} // namespace quorel::test
