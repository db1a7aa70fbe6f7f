// libquorel-vips: everything the program reads or writes through libvips. Programs that show
// images link it; the command-line job loads it when a file first needs it (codec/VipsCodec.h).

#include "codec/VipsCodec.h"

#include "codec/DisplayDecoder.h"
#include "codec/ImageFormat.h"
#include "codec/OpenSource.h"
#include "codec/PictureFiles.h"
#include "codec/PngWriter.h"
#include "codec/Thumbnail.h"
#include "codec/UprightDecoder.h"
#include "codec/VipsRuntime.h"
#include "engine/PathNames.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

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

// A 16-bit grey or RGB image, with or without alpha, as 16-bit RGBA with the profile its values
// are in; no value for any other image (8-bit, CMYK, floating point), which toRgba8 takes.
std::optional<vips::VImage> toRgba16(vips::VImage image, QByteArray &iccProfile)
{
    if (image.format() != VIPS_FORMAT_USHORT)
        return std::nullopt;
    const VipsInterpretation interpretation = image.interpretation();
    if (interpretation == VIPS_INTERPRETATION_RGB16 || interpretation == VIPS_INTERPRETATION_sRGB
        || interpretation == VIPS_INTERPRETATION_RGB) {
        if (image.bands() < 3)
            return std::nullopt;
        if (image.get_typeof(VIPS_META_ICC_NAME) != 0) {
            size_t length = 0;
            const void *data = image.get_blob(VIPS_META_ICC_NAME, &length);
            iccProfile = QByteArray(static_cast<const char *>(data), qsizetype(length));
        }
        image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    } else if (interpretation == VIPS_INTERPRETATION_GREY16 || interpretation == VIPS_INTERPRETATION_B_W) {
        // Grey values are the same in every channel of sRGB; a grey profile is not an RGB one to carry.
        image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16))
                        .colourspace(VIPS_INTERPRETATION_RGB16);
    } else {
        return std::nullopt;
    }
    if (image.bands() == 3)
        image = image.bandjoin_const({65535.0});
    if (image.bands() != 4)
        return std::nullopt;
    return image.cast(VIPS_FORMAT_USHORT);
}

std::optional<RgbaImage> decodeWholeDeep(const QString &path, const ImageHeader &header)
{
    if (!header.loader.endsWith(QLatin1String("_source")))
        return std::nullopt;
    std::optional<vips::VSource> source = openSource(path);
    if (!source)
        return std::nullopt;
    try {
        const bool turned = header.orientation != 1;
        vips::VImage image = vips::VImage::new_from_source(
                *source, "",
                vips::VImage::option()
                        ->set("access", turned ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL)
                        ->set("fail_on", VIPS_FAIL_ON_ERROR));
        RgbaImage result;
        std::optional<vips::VImage> wide = toRgba16(image, result.iccProfile);
        if (!wide) {
            discardVipsError();
            return std::nullopt;
        }
        if (turned)
            *wide = wide->autorot();
        size_t bytes = 0;
        void *memory = wide->write_to_memory(&bytes);
        result.width = wide->width();
        result.height = wide->height();
        result.bitDepth = 16;
        result.pixels.reset(static_cast<std::uint8_t *>(memory));
        discardVipsError();
        if (bytes != result.byteCount())
            return std::nullopt;
        return result;
    } catch (const vips::VError &) {
        discardVipsError();
        return std::nullopt;
    }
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

// The sample depth and the frames or pages the loader would stack, as the header shows them.
void readDepthAndFrames(const vips::VImage &image, ImageHeader &header)
{
    header.bitDepth = int(vips_format_sizeof(image.format())) * 8;
    // Only animations and TIFF pages are read as a stack; a HEIF's other images are not frames.
    const bool stacks = header.loader.startsWith(QLatin1String("gif"))
                        || header.loader.startsWith(QLatin1String("webp"))
                        || header.loader.startsWith(QLatin1String("tiff"));
    const int pages = vips_image_get_n_pages(image.get_image());
    header.frameCount = stacks && pages > 1 ? pages : 1;
}

std::optional<ImageHeader> readHeader(const QString &path, QString *error)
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
        readDepthAndFrames(image, header);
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

std::optional<RgbaImage> decodeWhole(const QString &path, const ImageHeader &header)
{
    if (!header.loader.endsWith(QLatin1String("_source")))
        return decodeFromBuffer(path);
    std::optional<vips::VSource> source = openSource(path);
    if (!source)
        return std::nullopt;
    try {
        // Quarter and half turns read the image out of order; plain images stream.
        const bool turned = header.orientation != 1;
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

// The rows of a file stored upright, pulled through libvips' pipeline.
class VipsRows : public RowDecoder {
public:
    VipsRows(vips::VImage image, QByteArray iccProfile, bool hasAlpha)
        : m_image(std::move(image)), m_iccProfile(std::move(iccProfile)), m_hasAlpha(hasAlpha)
    {
    }

    int width() const override { return m_image.width(); }
    int height() const override { return m_image.height(); }
    bool hasAlpha() const override { return m_hasAlpha; }
    QByteArray iccProfile() const override { return m_iccProfile; }
    int nextRow() const override { return m_nextRow; }
    int bitDepth() const override { return m_image.format() == VIPS_FORMAT_USHORT ? 16 : 8; }

    bool readRows(int count, std::uint8_t *rows) override
    {
        const int width = m_image.width();
        // A region, and the regions its pipeline makes upstream, belong to the thread that made
        // them: libvips aborts when one is released on another. Calls come from whichever thread
        // needs rows next, so each makes and releases its own.
        try {
            vips::VRegion region = vips::VRegion::new_from_image(m_image);
            VipsRect rect{0, m_nextRow, width, count};
            if (vips_region_prepare(region.get_region(), &rect) != 0) {
                discardVipsError();
                return false;
            }
            const std::size_t rowBytes = std::size_t(width) * VIPS_IMAGE_SIZEOF_PEL(m_image.get_image());
            for (int y = 0; y < count; ++y)
                std::memcpy(rows + std::size_t(y) * rowBytes,
                            VIPS_REGION_ADDR(region.get_region(), 0, m_nextRow + y), rowBytes);
        } catch (const vips::VError &) {
            discardVipsError();
            return false;
        }
        m_nextRow += count;
        return true;
    }

    bool finish() override
    {
        discardVipsError();
        return true;
    }

private:
    vips::VImage m_image;
    QByteArray m_iccProfile;
    bool m_hasAlpha = false;
    int m_nextRow = 0;
};

// Rows of 8-bit RGBA, or with `deep` of 16-bit RGBA (none unless the source has 16 bits).
std::unique_ptr<RowDecoder> openVipsRows(const QString &path, bool deep)
{
    std::optional<vips::VSource> source = openSource(path);
    if (!source)
        return nullptr;
    try {
        const vips::VImage image = vips::VImage::new_from_source(
                *source, "",
                vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
        QByteArray iccProfile;
        std::optional<vips::VImage> rows = deep ? toRgba16(image, iccProfile) : toRgba8(image, iccProfile);
        if (!rows) {
            discardVipsError();
            return nullptr;
        }
        return std::make_unique<VipsRows>(std::move(*rows), std::move(iccProfile), image.has_alpha());
    } catch (const vips::VError &) {
        discardVipsError();
        return nullptr;
    }
}

std::unique_ptr<RowDecoder> openRows(const QString &path)
{
    return openVipsRows(path, false);
}

// The frames of a stacked image, pulled through libvips' pipeline one frame at a time, in order.
class VipsFrames : public FrameDecoder {
public:
    VipsFrames(vips::VImage image, int frameHeight, std::vector<int> delays, int loop, bool hasAlpha,
               QByteArray iccProfile)
        : m_image(std::move(image))
        , m_frameHeight(frameHeight)
        , m_delays(std::move(delays))
        , m_loop(loop)
        , m_hasAlpha(hasAlpha)
        , m_iccProfile(std::move(iccProfile))
    {
    }

    int width() const override { return m_image.width(); }
    int frameHeight() const override { return m_frameHeight; }
    int frameCount() const override { return m_image.height() / m_frameHeight; }
    std::vector<int> delays() const override { return m_delays; }
    int loop() const override { return m_loop; }
    bool hasAlpha() const override { return m_hasAlpha; }
    QByteArray iccProfile() const override { return m_iccProfile; }

    bool readFrame(std::uint8_t *rgba) override
    {
        if (m_nextFrame >= frameCount())
            return false;
        const int width = m_image.width();
        try {
            vips::VRegion region = vips::VRegion::new_from_image(m_image);
            VipsRect rect{0, m_nextFrame * m_frameHeight, width, m_frameHeight};
            if (vips_region_prepare(region.get_region(), &rect) != 0) {
                discardVipsError();
                return false;
            }
            const std::size_t rowBytes = std::size_t(width) * 4;
            for (int y = 0; y < m_frameHeight; ++y)
                std::memcpy(rgba + std::size_t(y) * rowBytes, VIPS_REGION_ADDR(region.get_region(), 0, rect.top + y),
                            rowBytes);
        } catch (const vips::VError &) {
            discardVipsError();
            return false;
        }
        ++m_nextFrame;
        return true;
    }

private:
    vips::VImage m_image;
    int m_frameHeight = 0;
    std::vector<int> m_delays;
    int m_loop = 0;
    bool m_hasAlpha = false;
    QByteArray m_iccProfile;
    int m_nextFrame = 0;
};

std::unique_ptr<FrameDecoder> openStackedFrames(const QString &path)
{
    std::optional<vips::VSource> source = openSource(path);
    if (!source)
        return nullptr;
    try {
        // Every page, stacked; libvips refuses pages of different sizes.
        const vips::VImage image = vips::VImage::new_from_source(*source, "",
                                                                 vips::VImage::option()
                                                                         ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                                         ->set("fail_on", VIPS_FAIL_ON_ERROR)
                                                                         ->set("n", -1));
        const int frameHeight = vips_image_get_page_height(image.get_image());
        if (frameHeight <= 0 || image.height() % frameHeight != 0 || tooLarge(image.width(), frameHeight))
            return nullptr;
        std::vector<int> delays;
        if (image.get_typeof("delay") != 0)
            delays = image.get_array_int("delay");
        if (!delays.empty() && int(delays.size()) != image.height() / frameHeight)
            delays.clear();
        int loop = 0;
        if (image.get_typeof("loop") != 0)
            loop = image.get_int("loop");
        QByteArray iccProfile;
        vips::VImage rows = toRgba8(image, iccProfile);
        discardVipsError();
        return std::make_unique<VipsFrames>(std::move(rows), frameHeight, std::move(delays), loop, image.has_alpha(),
                                            std::move(iccProfile));
    } catch (const vips::VError &) {
        discardVipsError();
        return nullptr;
    }
}

std::unique_ptr<RowDecoder> openDeepRows(const QString &path)
{
    return openVipsRows(path, true);
}

QByteArray blobOf(const vips::VImage &image, const char *name)
{
    if (image.get_typeof(name) == 0)
        return {};
    size_t length = 0;
    const void *data = image.get_blob(name, &length);
    return QByteArray(static_cast<const char *>(data), qsizetype(length));
}

MetadataBlocks readHeifMetadata(QByteArrayView file)
{
    MetadataBlocks blocks;
    ensureVipsModules();
    VipsImage *raw = nullptr;
    // Lazy: the header and the metadata items only, no pixels.
    if (vips_heifload_buffer(const_cast<char *>(file.data()), size_t(file.size()), &raw, nullptr) != 0) {
        discardVipsError();
        return blocks;
    }
    const vips::VImage image(raw);
    blocks.exif = blobOf(image, VIPS_META_EXIF_NAME);
    if (blocks.exif.startsWith(QByteArrayView("Exif\0\0", 6)))
        blocks.exif.remove(0, 6);
    blocks.xmp = blobOf(image, VIPS_META_XMP_NAME);
    blocks.iccProfile = blobOf(image, VIPS_META_ICC_NAME);
    discardVipsError();
    return blocks;
}

// libvips' integer Q (1…100) for a 0.05…1.0 quality.
int vipsQ(double quality)
{
    return std::clamp(int(std::lround(quality * 100.0)), 1, 100);
}

// A copy: libvips keeps a blob it is only pointed at until the image is gone, well after the
// bytes handed in here.
void setBlob(vips::VImage &image, const char *name, const QByteArray &bytes)
{
    vips_image_set_blob_copy(image.get_image(), name, bytes.constData(), size_t(bytes.size()));
}

// The metadata libvips' savers take from the image: the resolution for every format, and the
// blocks for HEIF, whose files nothing else here edits.
vips::VImage withMetadata(vips::VImage image, EncoderType type, const MetadataBlocks *metadata)
{
    if (!metadata)
        return image;
    if (metadata->resolution) {
        // libvips keeps pixels per millimetre.
        image = image.copy(vips::VImage::option()
                                   ->set("xres", metadata->resolution->xDpi / 25.4)
                                   ->set("yres", metadata->resolution->yDpi / 25.4));
        image.set("resolution-unit", "in");
    }
    if (type != EncoderType::heic)
        return image;
    if (!metadata->exif.isEmpty())
        setBlob(image, VIPS_META_EXIF_NAME, QByteArrayLiteral("Exif\0\0") + metadata->exif);
    if (!metadata->xmp.isEmpty())
        setBlob(image, VIPS_META_XMP_NAME, metadata->xmp);
    if (!metadata->iccProfile.isEmpty() && image.get_typeof(VIPS_META_ICC_NAME) == 0)
        setBlob(image, VIPS_META_ICC_NAME, metadata->iccProfile);
    return image;
}

// An opaque image is written without an alpha band: a source that had none never gains one.
vips::VImage withoutOpaqueAlpha(vips::VImage image, bool opaque)
{
    return opaque && image.bands() == 4 ? image.extract_band(0, vips::VImage::option()->set("n", 3)) : image;
}

void save(vips::VImage image, bool opaque, EncoderType type, const QString &path, std::optional<double> quality,
          const MetadataBlocks *metadata)
{
    image = withMetadata(withoutOpaqueAlpha(std::move(image), opaque), type, metadata);
    const QByteArray name = PathNames::nativePath(path);
    // Saving through a target keeps libvips from reading "[...]" in the name as save options.
    auto target = [&] {
        if (PathNames::confined()) {
            const std::optional<int> descriptor = PathNames::confinedOutputDescriptor(path);
            if (!descriptor)
                throw vips::VError("no output descriptor");
            return vips::VTarget::new_to_descriptor(*descriptor);
        }
        return vips::VTarget::new_to_file(name.constData());
    };
    switch (type) {
    case EncoderType::jpeg:
        // JPEG has no alpha: transparent areas go white, as on a page, rather than black. An
        // opaque image needs no blending, which libvips would do in floating point.
        (opaque ? image.extract_band(0, vips::VImage::option()->set("n", 3))
                : image.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255})))
                .jpegsave_target(target(),
                                 vips::VImage::option()->set("Q", vipsQ(*quality))->set("optimize_coding", true));
        return;
    case EncoderType::heic:
        ensureVipsModules();
        image.heifsave_target(target(), vips::VImage::option()
                                                ->set("Q", vipsQ(*quality))
                                                ->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
        return;
    case EncoderType::tiff:
        image.tiffsave_target(target(),
                              vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE));
        return;
    case EncoderType::gif:
        image.gifsave_target(target());
        return;
    case EncoderType::bmp: {
        // libvips has no BMP writer of its own; ImageMagick's is reached through a buffer.
        ensureVipsModules();
        vips::VImage rgba = image;
        void *buffer = nullptr;
        size_t length = 0;
        if (vips_magicksave_buffer(rgba.get_image(), &buffer, &length, "format", "bmp", nullptr) != 0)
            throw vips::VError();
        QFile file;
        const bool written = PathNames::openForWriting(file, path)
                             && file.write(static_cast<const char *>(buffer), qint64(length)) == qint64(length);
        g_free(buffer);
        if (!written)
            throw vips::VError("bmp write failed");
        return;
    }
    case EncoderType::png:
        break; // written by encodePng
    }
}

// An image libvips pulls region by region from a row supplier, so its savers never see the
// whole image held in memory unless the format itself needs it.
struct GeneratedRows {
    const RowImage &image;
    const PngProgress &progress;
    std::mutex mutex;
    int rowsMade = 0; // the furthest row end made so far, for progress
    bool stopped = false;
};

int generateRows(VipsRegion *out, void *, void *a, void *, gboolean *stop)
{
    auto *generated = static_cast<GeneratedRows *>(a);
    const VipsRect &rect = out->valid;
    const int width = generated->image.width;
    const std::size_t pixelBytes = generated->image.bitDepth == 16 ? 8 : 4;
    const std::size_t rowBytes = std::size_t(width) * pixelBytes;
    bool ok = false;
    if (rect.left == 0 && rect.width == width && std::size_t(VIPS_REGION_LSKIP(out)) == rowBytes) {
        ok = generated->image.rows(rect.top, rect.height,
                                   reinterpret_cast<std::uint8_t *>(VIPS_REGION_ADDR(out, 0, rect.top)));
    } else {
        // Rows are made whole: make them aside and copy the part asked for.
        std::vector<std::uint8_t> rows(std::size_t(rect.height) * rowBytes);
        ok = generated->image.rows(rect.top, rect.height, rows.data());
        for (int y = 0; ok && y < rect.height; ++y)
            std::memcpy(VIPS_REGION_ADDR(out, rect.left, rect.top + y),
                        rows.data() + std::size_t(y) * rowBytes + std::size_t(rect.left) * pixelBytes,
                        std::size_t(rect.width) * pixelBytes);
    }
    std::lock_guard lock(generated->mutex);
    if (ok && generated->progress && rect.top + rect.height > generated->rowsMade) {
        generated->rowsMade = rect.top + rect.height;
        ok = generated->progress(generated->rowsMade);
    }
    if (!ok) {
        generated->stopped = true;
        *stop = TRUE;
        return -1;
    }
    return 0;
}

QString failedToEncode(const QString &extension)
{
    return QStringLiteral("Failed to encode output image as .%1.").arg(extension);
}

// Saves rows pulled region by region; a failed or stopped save removes the file.
EncodeResult encodeGenerated(const RowImage &image, const QString &path, const QString &extension, double compression,
                             const PngProgress &progress, const MetadataBlocks *metadata)
{
    GeneratedRows generated{image, progress, {}, 0, false};
    try {
        VipsImage *raw = vips_image_new();
        vips::VImage rows(raw); // owns it from here
        const bool wide = image.bitDepth == 16;
        vips_image_init_fields(raw, image.width, image.height, 4, wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR,
                               VIPS_CODING_NONE, wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
        if (vips_image_pipelinev(raw, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0
            || vips_image_generate(raw, nullptr, generateRows, nullptr, &generated, nullptr) != 0)
            throw vips::VError();
        vips::VImage tagged = rows.copy();
        if (!image.iccProfile.isEmpty()) {
            tagged.set(VIPS_META_ICC_NAME, nullptr, const_cast<char *>(image.iccProfile.constData()),
                       size_t(image.iccProfile.size()));
        }
        save(tagged, image.opaque, encoderTypeForExtension(extension), path, lossyQuality(extension, compression),
             metadata);
        std::lock_guard lock(generated.mutex);
        if (generated.stopped)
            throw vips::VError("stopped");
        return {true, {}, {}};
    } catch (const vips::VError &) {
        discardVipsError();
        PathNames::removeFile(path);
        return {false, failedToEncode(extension), {}};
    }
}

EncodeResult encodeWhole(const RgbaImage &image, const QString &path, const QString &extension, double compression,
                         const MetadataBlocks *metadata)
{
    try {
        const bool wide = image.bitDepth == 16;
        vips::VImage wrapped =
                vips::VImage::new_from_memory(image.pixels.get(), image.byteCount(), image.width, image.height, 4,
                                              wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
        wrapped = wrapped.copy(vips::VImage::option()->set("interpretation", wide ? VIPS_INTERPRETATION_RGB16
                                                                                  : VIPS_INTERPRETATION_sRGB));
        if (!image.iccProfile.isEmpty()) {
            wrapped.set(VIPS_META_ICC_NAME, nullptr, const_cast<char *>(image.iccProfile.constData()),
                        size_t(image.iccProfile.size()));
        }
        const bool opaque = isOpaque({image.pixels.get(), image.width, image.height, image.rowBytes(), image.bitDepth});
        save(wrapped, opaque, encoderTypeForExtension(extension), path, lossyQuality(extension, compression), metadata);
        return {true, {}, {}};
    } catch (const vips::VError &) {
        discardVipsError();
        return {false, failedToEncode(extension), {}};
    }
}

// Where a saver writes: the confined worker's output descriptor, or the file itself (through a
// target, which keeps libvips from reading "[...]" in the name as save options).
vips::VTarget outputTarget(const QString &path)
{
    if (PathNames::confined()) {
        const std::optional<int> descriptor = PathNames::confinedOutputDescriptor(path);
        if (!descriptor)
            throw vips::VError("no output descriptor");
        return vips::VTarget::new_to_descriptor(*descriptor);
    }
    return vips::VTarget::new_to_file(PathNames::nativePath(path).constData());
}

// The frames of a stream, made in order as the saver pulls their rows, and each dropped once all
// its rows are handed over: savers pull every row once, a few strips ahead at most.
struct StreamedFrames {
    const FrameStream &stream;
    std::mutex mutex;
    int nextFrame = 0;
    struct Made {
        RgbaImage pixels;
        int rowsLeft = 0;
    };
    std::map<int, Made> made;
    bool stopped = false;
};

int generateFrameRows(VipsRegion *out, void *, void *a, void *, gboolean *stop)
{
    auto *streamed = static_cast<StreamedFrames *>(a);
    const FrameStream &stream = streamed->stream;
    const VipsRect &rect = out->valid;
    const std::size_t rowBytes = std::size_t(stream.width) * 4;
    std::lock_guard lock(streamed->mutex);
    const auto fail = [&] {
        streamed->stopped = true;
        *stop = TRUE;
        return -1;
    };
    if (streamed->stopped)
        return fail();
    for (int y = rect.top; y < rect.top + rect.height;) {
        const int index = y / stream.frameHeight;
        const int rows = std::min(rect.top + rect.height, (index + 1) * stream.frameHeight) - y;
        while (streamed->nextFrame <= index) {
            RgbaImage frame = RgbaImage::allocate(stream.width, stream.frameHeight);
            if (!frame.pixels || !stream.frame(streamed->nextFrame, frame.pixels.get()))
                return fail();
            streamed->made.emplace(streamed->nextFrame, StreamedFrames::Made{std::move(frame), stream.frameHeight});
            ++streamed->nextFrame;
        }
        const auto found = streamed->made.find(index);
        if (found == streamed->made.end())
            return fail(); // rows of a frame already handed over, asked for again
        const std::uint8_t *from = found->second.pixels.pixels.get();
        for (int k = 0; k < rows; ++k) {
            const int row = y + k - index * stream.frameHeight;
            std::memcpy(VIPS_REGION_ADDR(out, rect.left, y + k),
                        from + std::size_t(row) * rowBytes + std::size_t(rect.left) * 4, std::size_t(rect.width) * 4);
        }
        if (rect.left == 0 && rect.width == stream.width && (found->second.rowsLeft -= rows) <= 0)
            streamed->made.erase(found);
        y += rows;
    }
    return 0;
}

// One file of every frame: an animation with its timing and loop count, or a TIFF's pages.
EncodeResult encodeFrameStream(const FrameStream &frames, const QString &path, const QString &extension,
                               double compression, const MetadataBlocks *metadata)
{
    StreamedFrames streamed{frames, {}, 0, {}, false};
    try {
        VipsImage *raw = vips_image_new();
        vips::VImage rows(raw); // owns it from here
        vips_image_init_fields(raw, frames.width, frames.frameHeight * frames.frameCount, 4, VIPS_FORMAT_UCHAR,
                               VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
        if (vips_image_pipelinev(raw, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0
            || vips_image_generate(raw, nullptr, generateFrameRows, nullptr, &streamed, nullptr) != 0)
            throw vips::VError();
        vips::VImage stack = frames.opaque ? rows.extract_band(0, vips::VImage::option()->set("n", 3)) : rows;
        stack = stack.copy(); // metadata of its own
        stack.set("page-height", frames.frameHeight);
        if (!frames.delays.empty()) {
            stack.set("delay", frames.delays);
            stack.set("loop", frames.loop);
        }
        if (!frames.iccProfile.isEmpty())
            setBlob(stack, VIPS_META_ICC_NAME, frames.iccProfile);
        const EncoderType type = encoderTypeForExtension(extension);
        if (extension == QLatin1String("webp")) {
            stack = withMetadata(stack, type, metadata);
            // Lossless, as every WebP this program writes of its own.
            stack.webpsave_target(outputTarget(path), vips::VImage::option()->set("lossless", true));
        } else if (type == EncoderType::gif) {
            // Quantising a hundred palettes dominates the write: at effort 4 it takes under half
            // the time of libvips' default 7, for a mean error about 3% larger.
            stack = withMetadata(stack, type, metadata);
            stack.gifsave_target(outputTarget(path), vips::VImage::option()->set("effort", 4));
        } else {
            save(stack, frames.opaque, type, path, lossyQuality(extension, compression), metadata);
        }
        std::lock_guard lock(streamed.mutex);
        if (streamed.stopped)
            throw vips::VError("stopped");
        discardVipsError();
        return {true, {}, {}};
    } catch (const vips::VError &) {
        discardVipsError();
        PathNames::removeFile(path);
        return {false, failedToEncode(extension), {}};
    }
}

bool writeThumbnailPicture(const QString &path, int maxSidePx, QIODevice &out)
{
    const QImage thumbnail = loadThumbnail(path, maxSidePx);
    return !thumbnail.isNull() && writeThumbnail(out, thumbnail);
}

bool writeDisplayPicture(const QString &path, const std::optional<ImageHeader> &header, int maxSidePx, QIODevice &out)
{
    const DisplayImage display = decodeForDisplay(path, header, maxSidePx);
    return !display.image.isNull()
           && writeDisplayImage(out, display.image,
                                display.fullSizePx.isEmpty() ? display.image.size() : display.fullSizePx);
}

bool writeDisplayRegionPicture(const QString &path, const ImageHeader &header, const QRectF &region,
                               const QSize &maxOutputPx, QIODevice &out)
{
    const QImage picture = decodeRegion(path, header, region, maxOutputPx);
    return !picture.isNull() && writeDisplayImage(out, picture, picture.size());
}

} // namespace

} // namespace quorel::codec

extern "C" const quorel::codec::VipsCodec *quorel_vips_codec(bool deferModules)
{
    using namespace quorel::codec;
    if (deferModules)
        startVipsDeferringModules();
    else
        ensureVipsStarted();
    static const VipsCodec codec{readHeader,
                                 decodeWhole,
                                 openRows,
                                 readHeifMetadata,
                                 encodeWhole,
                                 encodeGenerated,
                                 openStackedFrames,
                                 encodeFrameStream,
                                 quorel::PathNames::confineTo,
                                 writeThumbnailPicture,
                                 writeDisplayPicture,
                                 writeDisplayRegionPicture,
                                 decodeWholeDeep,
                                 openDeepRows};
    return &codec;
}
