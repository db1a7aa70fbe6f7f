#include "codec/UprightDecoder.h"
#include "engine/PathNames.h"

#include "codec/ImageHeader.h"
#include "codec/JpegRows.h"
#include "codec/OpenSource.h"
#include "codec/PngRows.h"
#include "codec/WebpRows.h"

#include <QFile>
#include <QFileInfo>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <span>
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

// libvips decodes a PNG on several threads, and a bad checksum on image data surfaces only when
// the reading thread happens to reach it first, so the same damaged file failed on one run and
// succeeded on the next; damaged compressed data that still inflates passed every time with wrong
// pixels. So the image data is checked on its own: the checksums of the critical chunks (the ones
// that carry the image) and the zlib stream's own checksum. Damaged ancillary chunks are left to
// the decoder, which skips them as other viewers do.
// `file` is open and past the PNG signature.
bool pngImageDataIntact(QFile &file)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    struct End {
        z_stream *zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};
    // Sized for the file, never filled first: for a small file these buffers would otherwise cost
    // more than reading it.
    const std::size_t bufferBytes = std::size_t(std::clamp<qint64>(file.size(), 4096, qint64(1) << 16));
    const std::unique_ptr<unsigned char[]> bufferMemory = std::make_unique_for_overwrite<unsigned char[]>(bufferBytes);
    const std::span<unsigned char> buffer(bufferMemory.get(), bufferBytes);
    std::array<unsigned char, 16384> sink;
    bool streamEnded = false;
    for (;;) {
        std::array<unsigned char, 8> head{};
        const qint64 got = file.read(reinterpret_cast<char *>(head.data()), 8);
        if (got == 0)
            return streamEnded; // ends without IEND: fine if the image data is whole
        if (got != 8)
            return false;
        const quint32 length = quint32(head[0]) << 24 | quint32(head[1]) << 16 | quint32(head[2]) << 8 | head[3];
        if (length > 0x7fffffffu)
            return false;
        const bool critical = (head[4] & 0x20) == 0;
        if (!critical) {
            if (!file.seek(file.pos() + qint64(length) + 4))
                return false;
            continue;
        }
        const bool imageData = std::memcmp(head.data() + 4, "IDAT", 4) == 0;
        uLong crc = crc32(0, head.data() + 4, 4);
        for (quint32 left = length; left > 0;) {
            const qint64 want = qint64(std::min<std::size_t>(left, buffer.size()));
            if (file.read(reinterpret_cast<char *>(buffer.data()), want) != want)
                return false;
            crc = crc32(crc, buffer.data(), uInt(want));
            left -= quint32(want);
            if (imageData && !streamEnded) {
                zs.next_in = buffer.data();
                zs.avail_in = uInt(want);
                while (zs.avail_in > 0 && !streamEnded) {
                    zs.next_out = sink.data();
                    zs.avail_out = uInt(sink.size());
                    const int status = inflate(&zs, Z_NO_FLUSH);
                    if (status == Z_STREAM_END)
                        streamEnded = true; // zlib has compared the stream's checksum by now
                    else if (status != Z_OK)
                        return false;
                }
            }
        }
        unsigned char stored[4];
        if (file.read(reinterpret_cast<char *>(stored), 4) != 4)
            return false;
        if ((quint32(stored[0]) << 24 | quint32(stored[1]) << 16 | quint32(stored[2]) << 8 | stored[3]) != quint32(crc))
            return false;
        if (std::memcmp(head.data() + 4, "IEND", 4) == 0)
            return streamEnded;
    }
}

bool pngImageDataIntact(const QString &path)
{
    QFile file;
    char signature[8];
    return PathNames::openForReading(file, path) && file.read(signature, 8) == 8 && pngImageDataIntact(file);
}

// Below this size the check is quicker than starting a thread for it, so it runs when asked for.
constexpr qint64 kCheckAsideBytes = qint64(1) << 20;

std::future<bool> checkPngImageData(const QString &path, bool (*check)(const QString &))
{
    const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(path);
    const bool small = !status || status->sizeBytes < kCheckAsideBytes;
    return std::async(small ? std::launch::deferred : std::launch::async | std::launch::deferred, check, path);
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
    // Colour JPEGs stored upright go straight from libjpeg into the image, with no libvips
    // pipeline holding a second copy on the way.
    if (header->loader.startsWith(QLatin1String("jpegload")) && header->orientation == 1) {
        if (std::unique_ptr<JpegRows> jpeg = JpegRows::open(path)) {
            RgbaImage image = RgbaImage::allocate(jpeg->width(), jpeg->height());
            if (!image.pixels || jpeg->width() != header->widthPx || jpeg->height() != header->heightPx)
                return std::nullopt;
            image.iccProfile = jpeg->iccProfile();
            if (!jpeg->readRows(image.height, image.pixels.get()) || !jpeg->finish())
                return std::nullopt;
            return image;
        }
    }
    // The check reads the file a second time, beside the decode rather than before it.
    std::future<bool> intact;
    if (header->loader.startsWith(QLatin1String("pngload")))
        intact = checkPngImageData(path, pngImageDataIntact);
    const auto damaged = [&] { return intact.valid() && !intact.get(); };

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
        if (damaged())
            return std::nullopt;
        return result;
    } catch (const vips::VError &) {
        discardVipsError();
        return std::nullopt;
    }
}

struct UprightRowReader::State {
    // Colour JPEGs, 8-bit RGB(A) PNGs and still WebPs are read by their own libraries; the rest
    // through libvips.
    std::unique_ptr<RowDecoder> direct;
    vips::VImage image;
    QByteArray iccProfile;
    bool hasAlpha = false;
    std::future<bool> intact;
};

UprightRowReader::UprightRowReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
UprightRowReader::~UprightRowReader() = default;

bool imageDataIntact(const QString &path)
{
    QFile file;
    if (!PathNames::openForReading(file, path))
        return false;
    return file.read(8) != QByteArray("\x89PNG\r\n\x1a\n", 8) || pngImageDataIntact(file);
}

std::future<bool> checkImageDataAside(const QString &path)
{
    return checkPngImageData(path, imageDataIntact);
}

std::unique_ptr<UprightRowReader> UprightRowReader::open(const QString &path, const ImageHeader &header,
                                                         bool checkImageData)
{
    if (!header.loader.endsWith(QLatin1String("_source")) || header.orientation != 1
        || tooLarge(header.widthPx, header.heightPx))
        return nullptr;
    auto state = std::make_unique<State>();
    const bool png = header.loader.startsWith(QLatin1String("pngload"));
    if (png && checkImageData)
        state->intact = checkPngImageData(path, pngImageDataIntact);
    std::unique_ptr<RowDecoder> direct;
    if (header.loader.startsWith(QLatin1String("jpegload")))
        direct = JpegRows::open(path);
    else if (png)
        direct = PngRows::open(path);
    else if (header.loader.startsWith(QLatin1String("webpload")))
        direct = WebpRows::open(path);
    if (direct && direct->width() == header.widthPx && direct->height() == header.heightPx) {
        state->iccProfile = direct->iccProfile();
        state->hasAlpha = direct->hasAlpha();
        state->direct = std::move(direct);
        return std::unique_ptr<UprightRowReader>(new UprightRowReader(std::move(state)));
    }
    std::optional<vips::VSource> source = openSource(path);
    if (!source)
        return nullptr;
    try {
        const vips::VImage image = vips::VImage::new_from_source(
                *source, "",
                vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
        state->hasAlpha = image.has_alpha();
        state->image = toRgba8(image, state->iccProfile);
    } catch (const vips::VError &) {
        discardVipsError();
        return nullptr;
    }
    return std::unique_ptr<UprightRowReader>(new UprightRowReader(std::move(state)));
}

int UprightRowReader::width() const
{
    return m_state->direct ? m_state->direct->width() : m_state->image.width();
}

int UprightRowReader::height() const
{
    return m_state->direct ? m_state->direct->height() : m_state->image.height();
}

QByteArray UprightRowReader::iccProfile() const
{
    return m_state->iccProfile;
}

bool UprightRowReader::hasAlpha() const
{
    return m_state->hasAlpha;
}

bool UprightRowReader::readRows(int firstRow, int count, std::uint8_t *rows)
{
    if (m_state->direct)
        return firstRow == m_state->direct->nextRow() && m_state->direct->readRows(count, rows);
    const int width = m_state->image.width();
    // A region, and the regions its pipeline makes upstream, belong to the thread that made them:
    // libvips aborts when one is released on another. Calls come from whichever thread needs
    // rows next, so each makes and releases its own.
    try {
        vips::VRegion region = vips::VRegion::new_from_image(m_state->image);
        VipsRect rect{0, firstRow, width, count};
        if (vips_region_prepare(region.get_region(), &rect) != 0) {
            discardVipsError();
            return false;
        }
        const std::size_t rowBytes = std::size_t(width) * 4;
        for (int y = 0; y < count; ++y)
            std::memcpy(rows + std::size_t(y) * rowBytes, VIPS_REGION_ADDR(region.get_region(), 0, firstRow + y),
                        rowBytes);
    } catch (const vips::VError &) {
        discardVipsError();
        return false;
    }
    return true;
}

bool UprightRowReader::finish()
{
    if (m_state->direct) {
        if (!m_state->direct->finish())
            return false;
    } else {
        discardVipsError();
    }
    return !m_state->intact.valid() || m_state->intact.get();
}

} // namespace quorel::codec
