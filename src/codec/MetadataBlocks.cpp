/*
 * Reads EXIF, XMP, IPTC, ICC and resolution out of an image's bytes, adapts them to a resized
 * output and writes them into an encoded file. readMetadataBlocks() gives serialised blocks,
 * filterMetadata() applies the policy and the new size, and insertMetadata() puts the result in
 * place, by hand for PNG and through Exiv2 for JPEG, TIFF and WebP. Exiv2 needs process-wide
 * setup, which these entry points request through startExiv2() before using it. Its exceptions are
 * caught at the entry points, so damaged metadata costs the blocks concerned and not the image.
 */
#include "codec/MetadataBlocks.h"

#include "codec/VipsCodec.h"

#include <exiv2/exiv2.hpp>
#include <zlib.h>

#include <QtEndian>

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>

namespace quorel::codec {

namespace {

// Exiv2 reports damage it works around through its log, not through exceptions; a parse counts
// the errors it hears on its own thread.
struct ExivTrouble {
    int errors = 0;
    bool xmpUnreadable = false; // only a warning to Exiv2, which then leaves the XMP out
};
// Exiv2 has one log handler for the process, so each thread points this at its own record. While
// it is null, messages are dropped.
thread_local ExivTrouble *t_exivTrouble = nullptr;

void exivLog(int level, const char *message)
{
    if (!t_exivTrouble)
        return;
    // Counting errors lets a reader reject a block that Exiv2 parsed without throwing. Unreadable
    // XMP is recognised by the wording of the warning, so a change of that text in Exiv2 would go
    // unnoticed here.
    if (level >= Exiv2::LogMsg::error)
        ++t_exivTrouble->errors;
    else if (level == Exiv2::LogMsg::warn && message && std::strstr(message, "Failed to decode XMP"))
        t_exivTrouble->xmpUnreadable = true;
}

// The XMP toolkit keeps global state that only one thread may touch at a time.
std::recursive_mutex xmpMutex;

// Exiv2 calls this with true to take the lock and false to give it back. The mutex is recursive,
// so a thread that already holds it can take it again without blocking itself.
void lockXmp(void *, bool lock)
{
    if (lock)
        xmpMutex.lock();
    else
        xmpMutex.unlock();
}

// Runs its setup once however many threads arrive together; the others wait until it is done.
// Warnings must be let through for exivLog to hear about unreadable XMP, and without BMFF support
// HEIF files would not be recognised by their type.
void startExiv2()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::warn);
        Exiv2::LogMsg::setHandler(exivLog);
        Exiv2::XmpParser::initialize(lockXmp, nullptr);
        Exiv2::enableBMFF(true);
    });
}

// What Exiv2 reports on this thread while it lives.
class ErrorCount {
public:
    // One at a time per thread: a second would take over the pointer, and its end would switch
    // counting off for the first.
    ErrorCount() { t_exivTrouble = &m_trouble; }
    ~ErrorCount() { t_exivTrouble = nullptr; }
    ErrorCount(const ErrorCount &) = delete;
    ErrorCount &operator=(const ErrorCount &) = delete;
    int count() const { return m_trouble.errors; }
    bool xmpUnreadable() const { return m_trouble.xmpUnreadable; }

private:
    ExivTrouble m_trouble;
};

const Exiv2::byte *bytesOf(QByteArrayView bytes)
{
    return reinterpret_cast<const Exiv2::byte *>(bytes.data());
}

QByteArray toBytes(const Exiv2::byte *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// The result is the bare TIFF structure, without the "Exif" prefix that JPEG puts before it. An
// unknown byte order falls back to little-endian, and empty data gives an empty block, which the
// writers treat as absent.
QByteArray encodeExif(const Exiv2::ExifData &exif, Exiv2::ByteOrder order)
{
    if (exif.empty())
        return {};
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order, exif);
    return blob.empty() ? QByteArray() : toBytes(blob.data(), blob.size());
}

QByteArray encodeIptc(const Exiv2::IptcData &iptc)
{
    if (iptc.empty())
        return {};
    const Exiv2::DataBuf buffer = Exiv2::IptcParser::encode(iptc);
    return toBytes(buffer.pData_, std::size_t(buffer.size_));
}

QByteArray encodeXmp(const Exiv2::XmpData &xmp)
{
    if (xmp.empty())
        return {};
    // The packet wrapper and its padding are left out, and a failed encode gives an empty block.
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::omitPacketWrapper | Exiv2::XmpParser::useCompactFormat)
        != 0)
        return {};
    return QByteArray::fromStdString(packet);
}

// Rejects zero, negative, infinite and NaN values and those from a million up. The upper limit
// also keeps the later conversions within 32 bits: a million dpi is 100,000,000 hundredths, or
// about 39.4 million pixels per metre.
std::optional<double> positive(double value)
{
    return std::isfinite(value) && value > 0 && value < 1e6 ? std::optional(value) : std::nullopt;
}

std::optional<Resolution> resolutionOf(const Exiv2::ExifData &exif)
{
    const auto x = exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
    const auto y = exif.findKey(Exiv2::ExifKey("Exif.Image.YResolution"));
    if (x == exif.end() || y == exif.end() || x->count() == 0 || y->count() == 0)
        return std::nullopt;
    const auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
    // A missing unit counts as inches, EXIF's default. Code 3 is centimetres, so 118 becomes
    // 299.72 dpi. Other codes, such as 1 for no unit, give no resolution, because the numbers then
    // state just a ratio.
    const long unitCode = unit != exif.end() && unit->count() > 0 ? unit->toLong() : 2;
    if (unitCode != 2 && unitCode != 3)
        return std::nullopt;
    const double perInch = unitCode == 3 ? 2.54 : 1.0;
    const auto xDpi = positive(double(x->toFloat()) * perInch);
    const auto yDpi = positive(double(y->toFloat()) * perInch);
    if (!xDpi || !yDpi)
        return std::nullopt;
    return Resolution{*xDpi, *yDpi};
}

quint32 bigEndian32(const char *bytes)
{
    return qFromBigEndian<quint32>(bytes);
}

// A JPEG's JFIF density, when it is given in dots per inch or centimetre.
std::optional<Resolution> jfifResolution(QByteArrayView file)
{
    // SOI, then APP0: length, "JFIF\0", version (2), units, x density (2), y density (2).
    if (file.size() < 20 || std::memcmp(file.data(), "\xFF\xD8\xFF\xE0", 4) != 0
        || std::memcmp(file.data() + 6, "JFIF\0", 5) != 0)
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
    // The two-byte signature and four bytes of marker and length precede "JFIF", which puts the
    // units at byte 13. Densities are big-endian: 0x01 0x2C is 1 * 256 + 44 = 300. Units of 0 mean
    // a pixel aspect ratio and give no resolution.
    const int units = bytes[13];
    const double x = double(bytes[14] << 8 | bytes[15]);
    const double y = double(bytes[16] << 8 | bytes[17]);
    if (units != 1 && units != 2)
        return std::nullopt;
    const double perInch = units == 2 ? 2.54 : 1.0;
    const auto xDpi = positive(x * perInch);
    const auto yDpi = positive(y * perInch);
    if (!xDpi || !yDpi)
        return std::nullopt;
    return Resolution{*xDpi, *yDpi};
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kXmpKeyword{"XML:com.adobe.xmp"};

// A chunk is located by the offset of its length field, with its data 8 bytes further on. The type
// is a view into the file's bytes, which must outlive it.
struct PngChunk {
    qsizetype offset = 0; // of its length field
    qsizetype dataLength = 0;
    std::string_view type;
    // The 12 bytes are length, type and checksum, 4 each: a header chunk at offset 8 with 13 bytes
    // of data ends at 33.
    qsizetype end() const { return offset + 12 + dataLength; }
};

// Calls `visit` for every chunk in order until it returns false; false when the chunks do not
// fit the file.
template <typename Visit> bool forEachPngChunk(QByteArrayView file, Visit visit)
{
    if (file.size() < 8 || std::string_view(file.data(), 8) != kPngSignature)
        return false;
    qsizetype offset = 8;
    while (offset + 12 <= file.size()) {
        const quint32 length = bigEndian32(file.data() + offset);
        // The claimed length is compared with what is left after the chunk's 12 framing bytes,
        // before the visitor can read its data.
        if (length > quint32(file.size() - offset - 12))
            return false;
        const PngChunk chunk{offset, qsizetype(length), std::string_view(file.data() + offset + 4, 4)};
        // Stopping early counts as success, so true means the whole file was walked only when the
        // visitor did not stop.
        if (!visit(chunk))
            return true;
        offset = chunk.end();
    }
    // One to eleven bytes left over are too few for a chunk and make the result false.
    return offset == file.size();
}

// Looks no further than the first image data chunk, before which pHYs has to stand. The walk's own
// result is ignored, so a resolution found ahead of later damage still counts. A value of 11811
// pixels per metre gives 299.9994 dpi.
std::optional<Resolution> pngResolution(QByteArrayView file)
{
    std::optional<Resolution> found;
    forEachPngChunk(file, [&](const PngChunk &chunk) {
        if (chunk.type == "IDAT")
            return false;
        if (chunk.type == "pHYs" && chunk.dataLength == 9 && file[chunk.offset + 16] == 1) {
            // Pixels per metre.
            const auto xDpi = positive(bigEndian32(file.data() + chunk.offset + 8) * 0.0254);
            const auto yDpi = positive(bigEndian32(file.data() + chunk.offset + 12) * 0.0254);
            if (xDpi && yDpi)
                found = Resolution{*xDpi, *yDpi};
            return false;
        }
        return true;
    });
    return found;
}

// The length counts the data alone, while the checksum covers type and data, hence the 4 added to
// its size. The start is kept as an index because appending can move the array's memory.
void appendPngChunk(QByteArray &out, const char type[4], QByteArrayView data)
{
    char length[4];
    qToBigEndian<quint32>(quint32(data.size()), length);
    out.append(length, 4);
    const qsizetype start = out.size();
    out.append(type, 4);
    out.append(data.data(), data.size());
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(out.constData() + start), uInt(data.size() + 4));
    char crcBytes[4];
    qToBigEndian<quint32>(quint32(crc), crcBytes);
    out.append(crcBytes, 4);
}

QString softwareName()
{
    return QStringLiteral("Quorel Resizer " QUOREL_VERSION);
}

bool startsWith(const std::string &text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// What lays out a TIFF's pixels rather than describes the picture: wrong in any other file.
constexpr std::array kImageLayoutTags = {
        "NewSubfileType", "SubfileType", "ImageWidth", "ImageLength", "BitsPerSample", "Compression",
        "PhotometricInterpretation", "FillOrder", "StripOffsets", "SamplesPerPixel", "RowsPerStrip",
        "StripByteCounts", "PlanarConfiguration", "Predictor", "TileWidth", "TileLength", "TileOffsets",
        "TileByteCounts", "ExtraSamples", "SampleFormat", "JPEGTables", "SubIFDs", "JPEGInterchangeFormat",
        "JPEGInterchangeFormatLength", "InterColorProfile", "XMLPacket", "IPTCNAA", "ImageResources",
        "T4Options", "T6Options", "YCbCrSubSampling"};

// Looks at the main image's group alone; tags in the groups of other images are caught by
// isOtherImage.
bool isLayoutTag(const Exiv2::Exifdatum &datum)
{
    if (datum.groupName() != "Image")
        return false;
    const std::string name = datum.tagName();
    for (const char *layout : kImageLayoutTags) {
        if (name == layout)
            return true;
    }
    return false;
}

// Thumbnails (IFD1) and the other images of a multi-image file.
bool isOtherImage(const Exiv2::Exifdatum &datum)
{
    const std::string group = datum.groupName();
    // "Image" is the main picture's group, while numbered groups such as "Image2" belong to
    // further pages, so the bare name is let through.
    return group == "Thumbnail" || startsWith(group, "SubImage") || startsWith(group, "SubThumb")
           || (startsWith(group, "Image") && group != "Image");
}

// Compared as prefixes, so one entry covers a family: "Xmp.exif.GPS" matches
// "Xmp.exif.GPSLatitude", and the Location entries match the fields nested below them.
constexpr std::array kXmpLocationPrefixes = {
        "Xmp.exif.GPS", "Xmp.photoshop.City", "Xmp.photoshop.State", "Xmp.photoshop.Country",
        "Xmp.iptc.Location", "Xmp.iptc.CountryCode", "Xmp.iptcExt.LocationCreated", "Xmp.iptcExt.LocationShown"};

// Compared as whole keys, unlike the XMP list, so a new location field needs its own entry.
constexpr std::array kIptcLocationKeys = {
        "Iptc.Application2.City", "Iptc.Application2.SubLocation", "Iptc.Application2.ProvinceState",
        "Iptc.Application2.CountryCode", "Iptc.Application2.CountryName", "Iptc.Application2.LocationCode",
        "Iptc.Application2.LocationName"};

// Writes all three tags together, since the numbers mean nothing without their unit: 299.72 dpi is
// stored as 29972/100 with unit 2, inches.
void setResolution(Exiv2::ExifData &exif, const Resolution &resolution)
{
    // Hundredths of a dot per inch are more than any device states.
    const auto rational = [](double dpi) { return Exiv2::URational(uint32_t(std::lround(dpi * 100)), 100); };
    exif["Exif.Image.XResolution"] = rational(resolution.xDpi);
    exif["Exif.Image.YResolution"] = rational(resolution.yDpi);
    exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
}

// Looks the key up rather than indexing, because indexing would add the tag to a picture that
// never had it.
void setIfPresent(Exiv2::ExifData &exif, const char *key, uint32_t value)
{
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it != exif.end())
        it->setValue(std::to_string(value));
}

void setIfPresent(Exiv2::XmpData &xmp, const char *key, const std::string &value)
{
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it != xmp.end())
        it->setValue(value);
}

// With the strip policy the source block is not decoded, so the result holds the resolution tags
// at most. The other policies drop layout tags and other images' tags even when everything is to
// be kept, because the output has different pixels. Decoding may throw; filterMetadata catches
// that.
QByteArray filterExif(const QByteArray &block, MetadataPolicy policy, int width, int height,
                      const std::optional<Resolution> &resolution)
{
    Exiv2::ExifData exif;
    Exiv2::ByteOrder order = Exiv2::littleEndian;
    if (policy != MetadataPolicy::strip && !block.isEmpty()) {
        order = Exiv2::ExifParser::decode(exif, bytesOf(block), uint32_t(block.size()));
        for (auto it = exif.begin(); it != exif.end();) {
            // The GPS directory goes together with the tag in the main group that points to it.
            const bool location = policy == MetadataPolicy::noLocation
                                  && (it->groupName() == "GPSInfo" || it->key() == "Exif.Image.GPSTag");
            if (location || isOtherImage(*it) || isLayoutTag(*it))
                it = exif.erase(it);
            else
                ++it;
        }
        // Orientation 1 means the rows are to be shown as stored, so the source's rotation is not
        // applied to the output by a viewer.
        setIfPresent(exif, "Exif.Image.Orientation", 1);
        setIfPresent(exif, "Exif.Photo.PixelXDimension", uint32_t(width));
        setIfPresent(exif, "Exif.Photo.PixelYDimension", uint32_t(height));
        // Tested after the removals, so a picture with no EXIF left does not gain a block just to
        // name the software.
        if (!exif.empty())
            exif["Exif.Image.Software"] = softwareName().toStdString();
    }
    // A resolution already in the EXIF stays as it was; one found elsewhere, such as in a pHYs
    // chunk, fills the gap.
    if (resolution && exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution")) == exif.end())
        setResolution(exif, *resolution);
    return encodeExif(exif, order);
}

// The packet is decoded and encoded again even when everything is kept, because the size and
// orientation properties have to match the output. A packet that cannot be decoded is dropped
// rather than passed on with old values.
QByteArray filterXmp(const QByteArray &packet, MetadataPolicy policy, int width, int height)
{
    if (policy == MetadataPolicy::strip || packet.isEmpty())
        return {};
    Exiv2::XmpData xmp;
    if (Exiv2::XmpParser::decode(xmp, packet.toStdString()) != 0)
        return {};
    if (policy == MetadataPolicy::noLocation) {
        for (auto it = xmp.begin(); it != xmp.end();) {
            const std::string key = it->key();
            bool location = false;
            for (const char *prefix : kXmpLocationPrefixes)
                location = location || startsWith(key, prefix);
            // Erasing returns the next element, so the iterator is advanced by hand only when
            // nothing was removed.
            it = location ? xmp.erase(it) : it + 1;
        }
    }
    setIfPresent(xmp, "Xmp.tiff.Orientation", "1");
    setIfPresent(xmp, "Xmp.exif.PixelXDimension", std::to_string(width));
    setIfPresent(xmp, "Xmp.exif.PixelYDimension", std::to_string(height));
    setIfPresent(xmp, "Xmp.tiff.ImageWidth", std::to_string(width));
    setIfPresent(xmp, "Xmp.tiff.ImageLength", std::to_string(height));
    setIfPresent(xmp, "Xmp.tiff.Software", softwareName().toStdString());
    return encodeXmp(xmp);
}

QByteArray filterIptc(const QByteArray &block, MetadataPolicy policy)
{
    if (policy == MetadataPolicy::strip || block.isEmpty())
        return {};
    // Nothing in this block is adjusted to the new size, so keeping it can return the source's
    // bytes unchanged. Only the removal of locations needs a decode.
    if (policy == MetadataPolicy::keep)
        return block;
    Exiv2::IptcData iptc;
    if (Exiv2::IptcParser::decode(iptc, bytesOf(block), uint32_t(block.size())) != 0)
        return {};
    for (auto it = iptc.begin(); it != iptc.end();) {
        const std::string key = it->key();
        bool location = false;
        for (const char *locationKey : kIptcLocationKeys)
            location = location || key == locationKey;
        it = location ? iptc.erase(it) : it + 1;
    }
    return encodeIptc(iptc);
}

// The file of a format Exiv2 rewrites, with the blocks in place of its own metadata.
QByteArray rewriteWithExiv2(const QByteArray &file, const QString &extension, const MetadataBlocks &blocks)
{
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(file.constData()),
                                           long(file.size()));
    if (!image.get())
        throw Exiv2::Error(Exiv2::kerUnsupportedImageType);
    // The existing metadata is read first: the TIFF layout tags below come from it, and so does
    // the answer to whether a profile is already there.
    image->readMetadata();

    Exiv2::ExifData exif;
    if (!blocks.exif.isEmpty())
        Exiv2::ExifParser::decode(exif, bytesOf(blocks.exif), uint32_t(blocks.exif.size()));
    if (extension == QLatin1String("tif") || extension == QLatin1String("tiff")) {
        // A TIFF's own layout tags stay: Exiv2 keeps them whatever the data says, but they must be
        // there to be kept.
        for (const Exiv2::Exifdatum &datum : image->exifData()) {
            // A tag the blocks already supply wins; just the missing layout tags are copied over
            // from the encoded file.
            if (isLayoutTag(datum) && exif.findKey(Exiv2::ExifKey(datum.key())) == exif.end())
                exif.add(datum);
        }
    }
    image->setExifData(exif);
    // The encoded file's own XMP is cleared before the new packet goes in. The flag set in both
    // branches makes Exiv2 write the packet as it stands, empty or not, instead of building one
    // from parsed properties.
    image->clearXmpData();
    if (!blocks.xmp.isEmpty()) {
        image->setXmpPacket(blocks.xmp.toStdString());
        image->writeXmpFromPacket(true);
    } else {
        image->clearXmpPacket();
        image->writeXmpFromPacket(true);
    }
    if (extension != QLatin1String("webp")) { // WebP has no place for IPTC
        Exiv2::IptcData iptc;
        if (!blocks.iptc.isEmpty())
            Exiv2::IptcParser::decode(iptc, bytesOf(blocks.iptc), uint32_t(blocks.iptc.size()));
        image->setIptcData(iptc);
    }
    // A profile the encoder has already embedded is left alone.
    if (!blocks.iccProfile.isEmpty() && !image->iccProfileDefined()) {
        Exiv2::DataBuf profile(bytesOf(blocks.iccProfile), long(blocks.iccProfile.size()));
        image->setIccProfile(profile);
    }
    image->writeMetadata();

    // The image was opened from memory, so the rewritten file is read back from its in-memory
    // stream. Opening it again puts the position at the start, and the bytes are copied out before
    // the stream goes away.
    Exiv2::BasicIo &io = image->io();
    if (io.open() != 0)
        throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, "memory");
    const Exiv2::DataBuf written = io.read(io.size());
    io.close();
    return toBytes(written.pData_, std::size_t(written.size_));
}

// The PNG with its own EXIF, XMP and resolution chunks replaced by the blocks', before its first
// image data chunk.
QByteArray rewritePng(const QByteArray &file, const MetadataBlocks &blocks)
{
    QByteArray out;
    out.reserve(file.size() + blocks.exif.size() + blocks.xmp.size() + blocks.iccProfile.size() + 256);
    out.append(kPngSignature.data(), qsizetype(kPngSignature.size()));
    // Set by a profile or sRGB chunk seen before the image data. It stops a second colour
    // description from being added.
    bool hasProfile = false;
    bool inserted = false;
    const bool whole = forEachPngChunk(file, [&](const PngChunk &chunk) {
        if (chunk.type == "iCCP" || chunk.type == "sRGB")
            hasProfile = true;
        // Image data may be split over several chunks, so the new chunks go in ahead of the first
        // one only.
        if (chunk.type == "IDAT" && !inserted) {
            out += pngMetadataChunks(blocks, !hasProfile);
            inserted = true;
        }
        // These chunks are dropped even when the blocks have nothing to put in their place. An
        // iTXt chunk goes only if its keyword is the XMP one; other text chunks are copied whole,
        // checksum included.
        const bool replaced =
                chunk.type == "eXIf" || chunk.type == "pHYs"
                || (chunk.type == "iTXt" && QByteArrayView(file).sliced(chunk.offset + 8).startsWith(kXmpKeyword));
        if (!replaced)
            out.append(file.constData() + chunk.offset, chunk.end() - chunk.offset);
        return true;
    });
    // A broken chunk walk or a file without image data throws, and insertMetadata then returns the
    // file it was given.
    if (!whole || !inserted)
        throw Exiv2::Error(Exiv2::kerNotAnImage, "PNG");
    return out;
}

// Two names are joined as "EXIF and XMP" in the sentence; no names give an empty note.
QString damagedNote(const QStringList &blocks)
{
    return blocks.isEmpty() ? QString()
                            : QStringLiteral("The source's %1 metadata is damaged and was left out.")
                                      .arg(blocks.join(QStringLiteral(" and ")));
}

// HEIF through libvips, which a HEIF source needs anyway to be decoded; its EXIF is checked by
// Exiv2 like any other.
SourceMetadataBlocks readHeifBlocks(QByteArrayView file)
{
    SourceMetadataBlocks result;
    const VipsCodec *codec = vipsCodec();
    // Without the libvips codec the result is empty and carries no note, since nothing was found
    // to be damaged.
    if (!codec)
        return result;
    MetadataBlocks &blocks = result.blocks;
    blocks = codec->readHeifMetadata(file);
    QStringList dropped;
    if (!blocks.exif.isEmpty()) {
        Exiv2::ExifData exif;
        // Must exist before the decode, because it records the errors that Exiv2 logs during it. A
        // logged error, an exception and an unknown byte order are treated alike: the block is
        // dropped and named in the note.
        ErrorCount errors;
        Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
        try {
            order = Exiv2::ExifParser::decode(exif, bytesOf(blocks.exif), uint32_t(blocks.exif.size()));
        } catch (const std::exception &) {
            order = Exiv2::invalidByteOrder;
        }
        if (errors.count() > 0 || order == Exiv2::invalidByteOrder) {
            blocks.exif.clear();
            dropped << QStringLiteral("EXIF");
        } else {
            blocks.exif = encodeExif(exif, order);
            blocks.resolution = resolutionOf(exif);
        }
    }
    if (!blocks.xmp.isEmpty()) {
        // This decode is just a test: a readable packet is passed on with its original bytes.
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, blocks.xmp.toStdString()) != 0) {
            blocks.xmp.clear();
            dropped << QStringLiteral("XMP");
        }
    }
    result.note = damagedNote(dropped);
    return result;
}

} // namespace

SourceMetadataBlocks readMetadataBlocks(QByteArrayView file)
{
    startExiv2();
    SourceMetadataBlocks result;
    MetadataBlocks &blocks = result.blocks;
    try {
        const int type = Exiv2::ImageFactory::getType(bytesOf(file), long(file.size()));
        if (type == Exiv2::ImageType::none)
            return result;
        // Handed over before this function sets up its own error count, so the one in
        // readHeifBlocks has the thread to itself.
        if (type == Exiv2::ImageType::bmff)
            return readHeifBlocks(file);
        // Exiv2 reads from the bytes in place; only a write would copy them.
        auto image = Exiv2::ImageFactory::open(bytesOf(file), long(file.size()));
        if (!image.get())
            return result;
        // Starts before readMetadata so that it hears what the parse logs. The image is opened
        // outside its reach.
        ErrorCount errors;
        image->readMetadata();
        QStringList dropped;
        // The errors Exiv2 logs are about the EXIF structure; the other blocks are checked below.
        if (errors.count() == 0)
            blocks.exif = encodeExif(image->exifData(), image->byteOrder());
        else
            dropped << QStringLiteral("EXIF");
        // readMetadata has parsed the packet already; one it could not parse it says so.
        const std::string &packet = image->xmpPacket();
        if (errors.xmpUnreadable())
            dropped << QStringLiteral("XMP");
        else if (!packet.empty())
            blocks.xmp = QByteArray::fromStdString(packet);
        blocks.iptc = encodeIptc(image->iptcData());
        if (image->iccProfileDefined()) {
            const Exiv2::DataBuf *profile = image->iccProfile();
            blocks.iccProfile = toBytes(profile->pData_, std::size_t(profile->size_));
        }
        // The resolution comes from the same EXIF, so it is trusted only when the parse logged no
        // errors; otherwise the file's own fields below are tried.
        blocks.resolution = errors.count() == 0 ? resolutionOf(image->exifData()) : std::nullopt;
        result.note = damagedNote(dropped);
    } catch (const std::exception &) {
        // An exception can come after some blocks were filled, so they are all emptied rather than
        // returned in part.
        blocks = {};
        result.note = QStringLiteral("The source's metadata is damaged and was left out.");
    }
    // EXIF comes first, then the JFIF header, then the PNG chunk. Both fallbacks read the raw
    // bytes and so still work when Exiv2 has failed; each checks the file's signature and finds
    // nothing in another format.
    if (!blocks.resolution)
        blocks.resolution = jfifResolution(file);
    if (!blocks.resolution)
        blocks.resolution = pngResolution(file);
    return result;
}

// The colour profile and resolution pass through under each policy, since they affect how the
// picture is shown. Each other block has its own try, so a failure in one leaves the rest in
// place.
MetadataBlocks filterMetadata(const MetadataBlocks &source, MetadataPolicy policy, int outputWidth, int outputHeight)
{
    startExiv2();
    MetadataBlocks out;
    out.iccProfile = source.iccProfile;
    out.resolution = source.resolution;
    try {
        out.exif = filterExif(source.exif, policy, outputWidth, outputHeight, source.resolution);
    } catch (const std::exception &) {
        out.exif.clear();
    }
    try {
        out.xmp = filterXmp(source.xmp, policy, outputWidth, outputHeight);
    } catch (const std::exception &) {
        out.xmp.clear();
    }
    try {
        out.iptc = filterIptc(source.iptc, policy);
    } catch (const std::exception &) {
        out.iptc.clear();
    }
    return out;
}

// Returns complete chunks ready to be placed before the image data, profile first. Absent blocks
// add nothing, so the result may be empty.
QByteArray pngMetadataChunks(const MetadataBlocks &blocks, bool withIccProfile)
{
    QByteArray chunks;
    if (withIccProfile && !blocks.iccProfile.isEmpty()) {
        // Room for the worst case is reserved first: the name with its zero (12 bytes), the method
        // byte and the bound. compress2 then replaces the bound with the real length, to which the
        // array is cut. If compression fails, the chunk is left out.
        uLongf bound = compressBound(uLong(blocks.iccProfile.size()));
        QByteArray data(qsizetype(sizeof("ICC Profile") + 1 + bound), Qt::Uninitialized);
        std::memcpy(data.data(), "ICC Profile", sizeof("ICC Profile")); // with its terminating zero
        data[qsizetype(sizeof("ICC Profile"))] = 0;                     // deflate
        if (compress2(reinterpret_cast<Bytef *>(data.data()) + sizeof("ICC Profile") + 1, &bound,
                      reinterpret_cast<const Bytef *>(blocks.iccProfile.constData()), uLong(blocks.iccProfile.size()),
                      9)
            == Z_OK) {
            data.truncate(qsizetype(sizeof("ICC Profile") + 1 + bound));
            appendPngChunk(chunks, "iCCP", data);
        }
    }
    if (blocks.resolution) {
        char data[9];
        // Dots per inch become whole pixels per metre: 300 / 0.0254 = 11811.02 is stored as 11811,
        // and 72 dpi as 2835.
        qToBigEndian<quint32>(quint32(std::lround(blocks.resolution->xDpi / 0.0254)), data);
        qToBigEndian<quint32>(quint32(std::lround(blocks.resolution->yDpi / 0.0254)), data + 4);
        data[8] = 1; // per metre
        appendPngChunk(chunks, "pHYs", QByteArrayView(data, 9));
    }
    if (!blocks.exif.isEmpty())
        appendPngChunk(chunks, "eXIf", blocks.exif);
    if (!blocks.xmp.isEmpty()) {
        // Keyword, its zero, uncompressed, no language, no translated keyword.
        QByteArray data(kXmpKeyword.data(), qsizetype(kXmpKeyword.size()));
        // The five zeros end the keyword, clear the compression flag and method, and end the empty
        // language and translated keyword. The length is given because the text would otherwise
        // stop at its first zero.
        data.append("\0\0\0\0\0", 5);
        data += blocks.xmp;
        appendPngChunk(chunks, "iTXt", data);
    }
    return chunks;
}

// The extension chooses the writer, in either case of letters. Other formats come back unchanged
// and without a note. The rewriters build a new array, so after an exception encodedFile is still
// whole and is returned as it was.
QByteArray insertMetadata(QByteArray encodedFile, const QString &extension, const MetadataBlocks &blocks, QString *note)
{
    startExiv2();
    const QString format = extension.toLower();
    try {
        if (format == QLatin1String("png"))
            return rewritePng(encodedFile, blocks);
        if (format == QLatin1String("jpg") || format == QLatin1String("jpeg") || format == QLatin1String("tif")
            || format == QLatin1String("tiff") || format == QLatin1String("webp"))
            return rewriteWithExiv2(encodedFile, format, blocks);
    } catch (const std::exception &) {
        if (note)
            *note = QStringLiteral("The metadata could not be written; the image was saved without it.");
    }
    return encodedFile;
}

// Details that are absent stay empty or invalid, and an exception part-way keeps those already
// filled in.
CaptureDetails captureDetails(const MetadataBlocks &blocks)
{
    CaptureDetails details;
    if (blocks.exif.isEmpty())
        return details;
    startExiv2();
    try {
        Exiv2::ExifData exif;
        Exiv2::ExifParser::decode(exif, bytesOf(blocks.exif), uint32_t(blocks.exif.size()));
        const auto text = [&](const char *key) {
            const auto it = exif.findKey(Exiv2::ExifKey(key));
            // A missing tag reads as an empty string, so the lines below need no separate test for
            // it.
            return it == exif.end() ? QString() : QString::fromStdString(it->toString()).trimmed();
        };
        QString taken = text("Exif.Photo.DateTimeOriginal");
        if (taken.isEmpty())
            taken = text("Exif.Image.DateTimeOriginal");
        // EXIF separates the date's parts with colons. Text in another form gives an invalid date,
        // which captureSummary leaves out.
        details.taken = QDateTime::fromString(taken, QStringLiteral("yyyy:MM:dd HH:mm:ss"));
        const QString make = text("Exif.Image.Make");
        const QString model = text("Exif.Image.Model");
        // The make is left out when the model already begins with its first word. Make "Acme Corp"
        // with model "Acme X1" gives "Acme X1", while model "X1" gives "Acme Corp X1". If one of
        // the two is empty, the other stands alone.
        details.camera = make.isEmpty() || model.startsWith(make.section(QLatin1Char(' '), 0, 0), Qt::CaseInsensitive)
                                 ? model
                                 : model.isEmpty() ? make : make + QLatin1Char(' ') + model;
    } catch (const std::exception &) {
    }
    return details;
}

// Joins whichever parts are known with a middle dot, so one part stands without a separator and
// none gives an empty string.
QString captureSummary(const CaptureDetails &details)
{
    QStringList parts;
    if (details.taken.isValid())
        parts << QStringLiteral("Taken ") + details.taken.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    if (!details.camera.isEmpty())
        parts << details.camera;
    return parts.join(QStringLiteral(" \u00B7 "));
}

} // namespace quorel::codec
