#include "codec/ImageHeaderProbe.h"

#include <QIODevice>

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace quorel::codec {

namespace {

std::uint32_t bigEndian32(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint32_t bigEndian16(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 8 | p[1];
}

std::uint32_t littleEndian16(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
}

std::uint32_t littleEndian32(const unsigned char *p)
{
    return littleEndian16(p) | littleEndian16(p + 2) << 16;
}

std::uint32_t littleEndian24(const unsigned char *p)
{
    return littleEndian16(p) | std::uint32_t(p[2]) << 16;
}

bool readExactly(QIODevice &file, void *into, qint64 length)
{
    return file.read(static_cast<char *>(into), length) == length;
}

bool skip(QIODevice &file, qint64 length)
{
    return file.seek(file.pos() + length);
}

ImageHeader headerOf(std::uint32_t width, std::uint32_t height, int bands, const char *loader)
{
    ImageHeader header;
    header.widthPx = int(width);
    header.heightPx = int(height);
    header.bands = bands;
    header.hasAlpha = bands == 4;
    header.loader = QString::fromLatin1(loader);
    return header;
}

constexpr std::uint32_t kMaxSide = 0x7fffffff;
// An EXIF chunk beyond this is left to libvips rather than read to find the orientation.
constexpr std::uint32_t kMaxExifChunkBytes = 1 << 20;

// Whether any chunk from the file's position on could hold EXIF: an eXIf chunk, or a text chunk,
// where EXIF is kept as a "Raw profile". True when the chunks cannot be walked to the end.
bool pngChunksMayHoldExif(QIODevice &file)
{
    for (;;) {
        std::array<unsigned char, 8> chunk{};
        if (!readExactly(file, chunk.data(), chunk.size()))
            return true;
        const std::uint32_t length = bigEndian32(chunk.data());
        if (length > kMaxSide)
            return true;
        for (const char *type : {"eXIf", "tEXt", "zTXt", "iTXt"}) {
            if (std::memcmp(&chunk[4], type, 4) == 0)
                return true;
        }
        if (std::memcmp(&chunk[4], "IEND", 4) == 0)
            return false;
        if (!skip(file, qint64(length) + 4))
            return true;
    }
}

// The orientation in an EXIF block (what follows "Exif\0\0"): no value unless IFD0 holds one
// plain SHORT orientation entry.
std::optional<int> exifOrientation(const QByteArray &exif)
{
    const auto *data = reinterpret_cast<const unsigned char *>(exif.constData());
    const qsizetype size = exif.size();
    if (size < 8)
        return std::nullopt;
    bool little = false;
    if (std::memcmp(data, "II*\0", 4) == 0)
        little = true;
    else if (std::memcmp(data, "MM\0*", 4) != 0)
        return std::nullopt;
    const auto u16 = [&](qsizetype at) { return little ? littleEndian16(data + at) : bigEndian16(data + at); };
    const auto u32 = [&](qsizetype at) {
        return little ? littleEndian16(data + at) | littleEndian16(data + at + 2) << 16
                      : bigEndian32(data + at);
    };
    const std::uint32_t ifd = u32(4);
    if (ifd < 8 || qsizetype(ifd) + 2 > size)
        return std::nullopt;
    const std::uint32_t entries = u16(ifd);
    if (qsizetype(ifd) + 2 + qsizetype(entries) * 12 > size)
        return std::nullopt;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const qsizetype entry = qsizetype(ifd) + 2 + qsizetype(i) * 12;
        if (u16(entry) != 0x0112)
            continue;
        if (u16(entry + 2) != 3 || u32(entry + 4) != 1)
            return std::nullopt;
        return int(u16(entry + 8));
    }
    return std::nullopt;
}

std::optional<ImageHeader> probePng(QIODevice &file, bool *mayHoldExif)
{
    bool text = false;
    // libvips takes the orientation from an EXIF chunk before the image data (one after it, it
    // ignores); libvips' own PNGs carry one, orientation 1 or not.
    std::optional<int> orientation;
    std::uint32_t firstDataLength = 0;
    // Signature, then IHDR: length, type, 13 bytes of fields and their CRC.
    std::array<unsigned char, 8 + 8 + 13 + 4> head{};
    if (!readExactly(file, head.data(), head.size()) || bigEndian32(&head[8]) != 13
        || std::memcmp(&head[12], "IHDR", 4) != 0)
        return std::nullopt;
    if (crc32(crc32(0, nullptr, 0), &head[12], 4 + 13) != bigEndian32(&head[29]))
        return std::nullopt;
    const std::uint32_t width = bigEndian32(&head[16]);
    const std::uint32_t height = bigEndian32(&head[20]);
    const int depth = head[24];
    const int colourType = head[25];
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || depth != 8
        || (colourType != 2 && colourType != 6) || head[26] != 0 || head[27] != 0 || head[28] > 1)
        return std::nullopt;
    // Chunks up to the image data may change what libvips reports: a transparent colour adds an
    // alpha band, an EXIF block an orientation, read here as in a JPEG.
    for (;;) {
        std::array<unsigned char, 8> chunk{};
        if (!readExactly(file, chunk.data(), chunk.size()))
            return std::nullopt;
        const std::uint32_t length = bigEndian32(chunk.data());
        if (length > kMaxSide)
            return std::nullopt;
        if (std::memcmp(&chunk[4], "IDAT", 4) == 0) {
            firstDataLength = length;
            break;
        }
        if (std::memcmp(&chunk[4], "tEXt", 4) == 0 || std::memcmp(&chunk[4], "zTXt", 4) == 0
            || std::memcmp(&chunk[4], "iTXt", 4) == 0)
            text = true;
        if (std::memcmp(&chunk[4], "tRNS", 4) == 0 || std::memcmp(&chunk[4], "IEND", 4) == 0)
            return std::nullopt;
        if (std::memcmp(&chunk[4], "eXIf", 4) == 0) {
            // A second one is left to libvips, as is one without a plain orientation.
            if (orientation || length > kMaxExifChunkBytes)
                return std::nullopt;
            const QByteArray exif = file.read(length);
            if (exif.size() != qsizetype(length) || !skip(file, 4) || !(orientation = exifOrientation(exif)))
                return std::nullopt;
            continue;
        }
        if (!skip(file, qint64(length) + 4))
            return std::nullopt;
    }
    if (mayHoldExif)
        *mayHoldExif = text || orientation || !skip(file, qint64(firstDataLength) + 4) || pngChunksMayHoldExif(file);
    ImageHeader header = headerOf(width, height, colourType == 6 ? 4 : 3, "pngload_source");
    if (orientation)
        header.orientation = *orientation >= 1 && *orientation <= 8 ? *orientation : 1;
    return header;
}

std::optional<ImageHeader> probeJpeg(QIODevice &file, bool &exifFound)
{
    unsigned char soi[2];
    if (!readExactly(file, soi, 2) || soi[0] != 0xff || soi[1] != 0xd8)
        return std::nullopt;
    std::optional<ImageHeader> header;
    int exifBlocks = 0;
    int orientation = 1;
    // Markers up to the first scan, as libjpeg reads them for the header.
    for (;;) {
        unsigned char marker[2];
        if (!readExactly(file, marker, 2) || marker[0] != 0xff)
            return std::nullopt;
        while (marker[1] == 0xff) {
            if (!readExactly(file, &marker[1], 1))
                return std::nullopt;
        }
        const int type = marker[1];
        if (type == 0xda) // start of scan
            break;
        if (type == 0xd9 || type == 0xd8 || type == 0x00)
            return std::nullopt;
        if ((type >= 0xd0 && type <= 0xd7) || type == 0x01)
            continue; // no length
        unsigned char lengthBytes[2];
        if (!readExactly(file, lengthBytes, 2))
            return std::nullopt;
        const qint64 length = qint64(bigEndian16(lengthBytes)) - 2;
        if (length < 0)
            return std::nullopt;
        if (type == 0xc0 || type == 0xc1 || type == 0xc2) {
            unsigned char frame[6];
            if (header || length < 6 || !readExactly(file, frame, 6))
                return std::nullopt;
            const std::uint32_t height = bigEndian16(&frame[1]);
            const std::uint32_t width = bigEndian16(&frame[3]);
            // Grey and CMYK take libvips' colour handling; a height given only after the scan, its
            // own reading.
            if (frame[0] != 8 || frame[5] != 3 || width == 0 || height == 0)
                return std::nullopt;
            header = headerOf(width, height, 3, "jpegload_source");
            if (!skip(file, length - 6))
                return std::nullopt;
            continue;
        }
        if ((type >= 0xc3 && type <= 0xcf && type != 0xc4 && type != 0xc8 && type != 0xcc))
            return std::nullopt; // lossless, hierarchical or arithmetic-coded: left to libvips
        if (type == 0xe1 && length >= 6) {
            const QByteArray block = file.read(length);
            if (block.size() != length)
                return std::nullopt;
            if (block.startsWith(QByteArray("Exif\0\0", 6))) {
                // Only one block, whose IFD0 states the orientation plainly, is read here.
                const std::optional<int> stated = exifOrientation(block.mid(6));
                if (++exifBlocks > 1 || !stated)
                    return std::nullopt;
                orientation = *stated;
            }
            continue;
        }
        if (!skip(file, length))
            return std::nullopt;
    }
    if (header)
        header->orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    exifFound = exifBlocks > 0;
    return header;
}

// Whether the RIFF chunks from `offset` to the end of the file include an EXIF chunk. True when
// they cannot be walked to the end.
bool webpChunksMayHoldExif(QIODevice &file, qint64 offset)
{
    if (!file.seek(offset))
        return true;
    while (!file.atEnd()) {
        unsigned char chunk[8];
        if (!readExactly(file, chunk, 8) || std::memcmp(chunk, "EXIF", 4) == 0)
            return true;
        const qint64 size = littleEndian32(&chunk[4]);
        if (!skip(file, size + (size & 1)))
            return true;
    }
    return false;
}

std::optional<ImageHeader> probeWebp(QIODevice &file, bool *mayHoldExif)
{
    std::array<unsigned char, 30> head{};
    if (!readExactly(file, head.data(), head.size()) || std::memcmp(&head[0], "RIFF", 4) != 0
        || std::memcmp(&head[8], "WEBP", 4) != 0)
        return std::nullopt;
    const unsigned char *chunk = &head[12];
    const unsigned char *payload = &head[20];
    if (std::memcmp(chunk, "VP8 ", 4) == 0) {
        // A key frame: its tag's lowest bit clear, then the start code.
        if ((payload[0] & 1) != 0 || payload[3] != 0x9d || payload[4] != 0x01 || payload[5] != 0x2a)
            return std::nullopt;
        const std::uint32_t width = littleEndian16(&payload[6]) & 0x3fff;
        const std::uint32_t height = littleEndian16(&payload[8]) & 0x3fff;
        if (width == 0 || height == 0)
            return std::nullopt;
        if (mayHoldExif)
            *mayHoldExif = webpChunksMayHoldExif(file, 12);
        return headerOf(width, height, 3, "webpload_source");
    }
    if (std::memcmp(chunk, "VP8L", 4) == 0) {
        if (payload[0] != 0x2f)
            return std::nullopt;
        const std::uint32_t bits = littleEndian16(&payload[1]) | littleEndian16(&payload[3]) << 16;
        const std::uint32_t width = (bits & 0x3fff) + 1;
        const std::uint32_t height = ((bits >> 14) & 0x3fff) + 1;
        const bool alpha = (bits >> 28) & 1;
        if ((bits >> 29) != 0)
            return std::nullopt; // a version this reader does not know
        if (mayHoldExif)
            *mayHoldExif = webpChunksMayHoldExif(file, 12);
        return headerOf(width, height, alpha ? 4 : 3, "webpload_source");
    }
    if (std::memcmp(chunk, "VP8X", 4) == 0) {
        const unsigned flags = payload[0];
        constexpr unsigned kAnimation = 0x02, kExif = 0x08, kAlpha = 0x10;
        if (flags & kAnimation)
            return std::nullopt; // frames are libvips' to read
        ImageHeader header = headerOf(littleEndian24(&payload[4]) + 1, littleEndian24(&payload[7]) + 1,
                                      (flags & kAlpha) ? 4 : 3, "webpload_source");
        if (!(flags & kExif)) {
            if (mayHoldExif)
                *mayHoldExif = webpChunksMayHoldExif(file, 12);
            return header;
        }
        // The EXIF chunk usually follows the image data: walk the chunks to it.
        if (!file.seek(12 + 8 + qint64(littleEndian32(&chunk[4]))))
            return std::nullopt;
        for (;;) {
            unsigned char next[8];
            if (!readExactly(file, next, 8))
                return std::nullopt;
            const qint64 size = littleEndian32(&next[4]);
            if (std::memcmp(next, "EXIF", 4) != 0) {
                if (!skip(file, size + (size & 1)))
                    return std::nullopt;
                continue;
            }
            QByteArray exif = file.read(size);
            if (exif.size() != size)
                return std::nullopt;
            if (exif.startsWith(QByteArray("Exif\0\0", 6)))
                exif.remove(0, 6);
            const std::optional<int> orientation = exifOrientation(exif);
            if (!orientation)
                return std::nullopt;
            header.orientation = *orientation >= 1 && *orientation <= 8 ? *orientation : 1;
            return header;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<ImageHeader> probeImageHeader(QIODevice &file, bool *mayHoldExif)
{
    bool unused = true;
    bool &exif = mayHoldExif ? *mayHoldExif : unused;
    exif = true;
    std::optional<ImageHeader> header;
    char magic[4];
    if (file.peek(magic, 4) != 4)
        return std::nullopt;
    if (std::memcmp(magic, "\x89PNG", 4) == 0)
        header = probePng(file, mayHoldExif);
    else if (static_cast<unsigned char>(magic[0]) == 0xff && static_cast<unsigned char>(magic[1]) == 0xd8)
        header = probeJpeg(file, exif);
    else if (std::memcmp(magic, "RIFF", 4) == 0)
        header = probeWebp(file, mayHoldExif);
    exif = exif || !header;
    return header;
}

} // namespace quorel::codec
