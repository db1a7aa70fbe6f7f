#include "codec/UprightDecoder.h"
#include "engine/PathNames.h"

#include "codec/ImageHeader.h"
#include "codec/JpegRows.h"
#include "codec/PngRows.h"
#include "codec/VipsCodec.h"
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
#include <utility>
#include <vector>

namespace quorel::codec {

namespace {

// libvips decodes a PNG on several threads, and a bad checksum on image data surfaces only when
// the reading thread happens to reach it first, so the same damaged file failed on one run and
// succeeded on the next; damaged compressed data that still inflates passed every time with wrong
// pixels. So the image data is checked on its own: the checksums of the critical chunks (the ones
// that carry the image) and the zlib stream's own checksum. Damaged ancillary chunks are left to
// the decoder, which skips them as other viewers do.
// `file` is open and past the PNG signature.
bool pngImageDataIntact(QIODevice &file)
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
    const std::unique_ptr<QIODevice> file = PathNames::openForReading(path);
    char signature[8];
    return file && file->read(signature, 8) == 8 && pngImageDataIntact(*file);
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

// The stored picture turned and mirrored as EXIF orientation 2…8 says: a new image, upright.
std::optional<RgbaImage> turnedUpright(const RgbaImage &stored, int orientation)
{
    const int w = stored.width;
    const int h = stored.height;
    const bool quarter = orientation >= 5 && orientation <= 8;
    RgbaImage upright = RgbaImage::allocate(quarter ? h : w, quarter ? w : h);
    if (!upright.pixels)
        return std::nullopt;
    upright.iccProfile = stored.iccProfile;
    const auto *from = reinterpret_cast<const std::uint32_t *>(stored.pixels.get());
    const std::ptrdiff_t fromRow = stored.rowBytes() / 4;
    for (int y = 0; y < upright.height; ++y) {
        auto *to = reinterpret_cast<std::uint32_t *>(upright.pixels.get() + std::ptrdiff_t(y) * upright.rowBytes());
        // The stored pixel of upright (0, y), and the step to that of (x + 1, y).
        const std::ptrdiff_t row = y;
        const auto [start, step] = [&]() -> std::pair<std::ptrdiff_t, std::ptrdiff_t> {
            switch (orientation) {
            case 2:
                return {row * fromRow + (w - 1), -1};
            case 3:
                return {(h - 1 - row) * fromRow + (w - 1), -1};
            case 4:
                return {(h - 1 - row) * fromRow, 1};
            case 5:
                return {row, fromRow};
            case 6:
                return {(h - 1) * fromRow + row, -fromRow};
            case 7:
                return {(h - 1) * fromRow + (w - 1 - row), -fromRow};
            case 8:
                return {w - 1 - row, fromRow};
            default:
                return {row * fromRow, 1};
            }
        }();
        const std::uint32_t *pixel = from + start;
        for (int x = 0; x < upright.width; ++x, pixel += step)
            to[x] = *pixel;
    }
    return upright;
}

} // namespace

std::optional<RgbaImage> decodeUpright(const QString &path)
{
    const std::optional<ImageHeader> header = readImageHeader(path);
    if (!header || tooLarge(header->widthPx, header->heightPx))
        return std::nullopt;
    // Colour JPEGs go straight from libjpeg into the image, with no libvips pipeline holding a
    // second copy on the way; one stored turned is turned here, as libvips would.
    if (header->loader.startsWith(QLatin1String("jpegload"))) {
        if (std::unique_ptr<JpegRows> jpeg = JpegRows::open(path)) {
            RgbaImage image = RgbaImage::allocate(jpeg->width(), jpeg->height());
            if (!image.pixels || jpeg->width() != header->widthPx || jpeg->height() != header->heightPx)
                return std::nullopt;
            image.iccProfile = jpeg->iccProfile();
            if (!jpeg->readRows(image.height, image.pixels.get()) || !jpeg->finish())
                return std::nullopt;
            if (header->orientation == 1)
                return image;
            return turnedUpright(image, header->orientation);
        }
    }
    const VipsCodec *codec = vipsCodec();
    if (!codec)
        return std::nullopt;
    // The check reads the file a second time, beside the decode rather than before it.
    std::future<bool> intact;
    if (header->loader.startsWith(QLatin1String("pngload")))
        intact = checkPngImageData(path, pngImageDataIntact);
    std::optional<RgbaImage> result = codec->decodeUpright(path, *header);
    if (intact.valid() && !intact.get())
        return std::nullopt;
    return result;
}

bool mayHoldSixteenBits(const QString &path, const ImageHeader &header)
{
    if (header.loader.startsWith(QLatin1String("tiffload")) || header.loader.startsWith(QLatin1String("heifload")))
        return true;
    if (!header.loader.startsWith(QLatin1String("pngload")))
        return false;
    // The signature, IHDR's length and type, width and height, then the bit depth.
    const std::unique_ptr<QIODevice> file = PathNames::openForReading(path);
    const QByteArray head = file ? file->read(25) : QByteArray();
    return head.size() == 25 && std::uint8_t(head[24]) == 16;
}

std::optional<RgbaImage> decodeUprightDeep(const QString &path, const ImageHeader &header)
{
    if (tooLarge(header.widthPx, header.heightPx))
        return std::nullopt;
    const VipsCodec *codec = vipsCodec();
    if (!codec)
        return std::nullopt;
    std::future<bool> intact;
    if (header.loader.startsWith(QLatin1String("pngload")))
        intact = checkPngImageData(path, pngImageDataIntact);
    std::optional<RgbaImage> result = codec->decodeUprightDeep(path, header);
    if (!result || (intact.valid() && !intact.get()))
        return std::nullopt;
    return result;
}

struct UprightRowReader::State {
    // Colour JPEGs, 8-bit RGB(A) PNGs and still WebPs are read by their own libraries; the rest
    // through libvips.
    std::unique_ptr<RowDecoder> rows;
    std::future<bool> intact;
};

UprightRowReader::UprightRowReader(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
UprightRowReader::~UprightRowReader() = default;

bool imageDataIntact(const QString &path)
{
    const std::unique_ptr<QIODevice> file = PathNames::openForReading(path);
    if (!file)
        return false;
    return file->read(8) != QByteArray("\x89PNG\r\n\x1a\n", 8) || pngImageDataIntact(*file);
}

std::future<bool> checkImageDataAside(const QString &path)
{
    return checkPngImageData(path, imageDataIntact);
}

std::unique_ptr<UprightRowReader> UprightRowReader::open(const QString &path, const ImageHeader &header,
                                                         bool checkImageData, bool sixteenBits)
{
    if (!header.loader.endsWith(QLatin1String("_source")) || header.orientation != 1
        || tooLarge(header.widthPx, header.heightPx))
        return nullptr;
    auto state = std::make_unique<State>();
    const bool png = header.loader.startsWith(QLatin1String("pngload"));
    if (png && checkImageData)
        state->intact = checkPngImageData(path, pngImageDataIntact);
    std::unique_ptr<RowDecoder> decoder;
    if (header.loader.startsWith(QLatin1String("jpegload")))
        decoder = JpegRows::open(path);
    else if (png)
        decoder = PngRows::open(path, sixteenBits);
    else if (header.loader.startsWith(QLatin1String("webpload")))
        decoder = WebpRows::open(path);
    if (!decoder || decoder->width() != header.widthPx || decoder->height() != header.heightPx) {
        const VipsCodec *codec = vipsCodec();
        decoder = codec && sixteenBits ? codec->openDeepRows(path) : nullptr;
        if (!decoder)
            decoder = codec ? codec->openRows(path) : nullptr;
        if (!decoder)
            return nullptr;
    }
    state->rows = std::move(decoder);
    return std::unique_ptr<UprightRowReader>(new UprightRowReader(std::move(state)));
}

int UprightRowReader::width() const
{
    return m_state->rows->width();
}

int UprightRowReader::height() const
{
    return m_state->rows->height();
}

QByteArray UprightRowReader::iccProfile() const
{
    return m_state->rows->iccProfile();
}

bool UprightRowReader::hasAlpha() const
{
    return m_state->rows->hasAlpha();
}

int UprightRowReader::bitDepth() const
{
    return m_state->rows->bitDepth();
}

bool UprightRowReader::readRows(int firstRow, int count, std::uint8_t *rows)
{
    return firstRow == m_state->rows->nextRow() && m_state->rows->readRows(count, rows);
}

bool UprightRowReader::finish()
{
    if (!m_state->rows->finish())
        return false;
    return !m_state->intact.valid() || m_state->intact.get();
}

} // namespace quorel::codec
