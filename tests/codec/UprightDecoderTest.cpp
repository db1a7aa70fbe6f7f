#include "codec/UprightDecoder.h"
#include "codec/UprightRowCache.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <vips/vips8>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace quorel;

using quorel::codec::decodeUpright;
using quorel::codec::ImageHeader;
using quorel::codec::readImageHeader;
using quorel::codec::RgbaImage;
using quorel::codec::UprightRowCache;
using quorel::codec::UprightRowReader;
using quorel::test::writeFile;
using quorel::test::writeTestImage;

namespace {

// A row reader and a row cache on a file's own header, as a job opens them with its plan's.
std::unique_ptr<UprightRowReader> openRows(const QString &path)
{
    // Null means that either the header could not be read or the reader refused the file. The
    // damaged-file checks accept both as a refusal.
    const std::optional<ImageHeader> header = readImageHeader(path);
    return header ? UprightRowReader::open(path, *header) : nullptr;
}

std::unique_ptr<UprightRowCache> openCache(const QString &path)
{
    const std::optional<ImageHeader> header = readImageHeader(path);
    return header ? UprightRowCache::open(path, *header) : nullptr;
}

using Rgba = std::array<int, 4>;

// There is no bounds check, so x and y must lie inside the image. The four values come back in the
// order red, green, blue, alpha.
Rgba pixelAt(const RgbaImage &image, int x, int y)
{
    const std::uint8_t *p = image.pixels.get() + y * image.rowBytes() + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::string describe(const Rgba &p)
{
    return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + ","
           + std::to_string(p[3]) + ")";
}

void expectNear(const Rgba &actual, const Rgba &expected, int tolerance, const char *where)
{
    // Returns at the first channel that is off, so one wrong pixel is reported once. The failure
    // is not fatal, which lets the caller go on to the other corners.
    for (int c = 0; c < 4; ++c) {
        if (std::abs(actual[c] - expected[c]) > tolerance) {
            ADD_FAILURE() << where << ": got " << describe(actual) << ", expected " << describe(expected) << " within "
                          << tolerance;
            return;
        }
    }
}

// Saves through a target so the name is taken literally; the suffix picks the saver.
void saveVips(const vips::VImage &image, const QString &path, const char *suffix, vips::VOption *options = nullptr)
{
    // The libvips C++ binding deletes the options object during the call, so a VOption can be used
    // for one save only.
    image.write_to_target(suffix, vips::VTarget::new_to_file(QFile::encodeName(path).constData()), options);
}

vips::VImage loadVips(const QString &path)
{
    // Opening through a source keeps brackets in the name from being parsed as load options.
    // copy_memory then decodes the whole picture at once, so later steps no longer read from the
    // file.
    return vips::VImage::new_from_source(vips::VSource::new_from_file(QFile::encodeName(path).constData()), "")
            .copy_memory();
}

// The same gradient as writeTestImage: red grows to the right, green downwards, blue 64.
vips::VImage gradient(int w, int h)
{
    // Dividing by w - 1 and h - 1 makes the last column and row reach 255: with w = 40, x = 39
    // gives 39 * 255 / 39. Both sides must therefore be at least 2.
    const vips::VImage xy = vips::VImage::xyz(w, h);
    const vips::VImage r = xy[0] * (255.0 / (w - 1));
    const vips::VImage g = xy[1] * (255.0 / (h - 1));
    return r.bandjoin(g)
            .bandjoin(r * 0 + 64)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Changes the label only, not the pixels, unlike colourspace(). Joined or computed bands need it
// so that the saver treats them as the intended colour type.
vips::VImage withInterpretation(const vips::VImage &image, VipsInterpretation interpretation)
{
    return image.copy(vips::VImage::option()->set("interpretation", interpretation));
}

QByteArray builtinProfile(const char *name)
{
    VipsBlob *blob = vips::VImage::profile_load(name);
    size_t length = 0;
    const void *data = vips_blob_get(blob, &length);
    QByteArray bytes(static_cast<const char *>(data), qsizetype(length));
    // The QByteArray constructor has copied the bytes by now, so the reference from profile_load
    // can be dropped. Doing it earlier could leave data pointing at freed memory.
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

vips::VImage withProfile(vips::VImage image, const QByteArray &profile)
{
    // A VImage is a counted handle to a shared image, so the profile is attached to a fresh copy.
    // Without this line the caller's image would be tagged as well.
    image = image.copy();
    vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, profile.constData(), size_t(profile.size()));
    return image;
}

// Corners of a stored image (top-left, top-right, bottom-left, bottom-right) as they
// appear once EXIF orientation `o` is applied.
std::array<Rgba, 4> uprightCorners(const std::array<Rgba, 4> &s, int o)
{
    enum { TL, TR, BL, BR };
    // Each result lists which stored corner ends up top-left, top-right, bottom-left and
    // bottom-right. Orientation 6 is a clockwise quarter turn, so the stored bottom-left rises to
    // the top-left and the stored top-left moves to the top-right. Orientation 5 mirrors along the
    // main diagonal, so top-left and bottom-right stay put and the other two swap. 0 and 1 change
    // nothing.
    switch (o) {
    case 2:
        return {s[TR], s[TL], s[BR], s[BL]};
    case 3:
        return {s[BR], s[BL], s[TR], s[TL]};
    case 4:
        return {s[BL], s[BR], s[TL], s[TR]};
    case 5:
        return {s[TL], s[BL], s[TR], s[BR]};
    case 6:
        return {s[BL], s[TL], s[BR], s[TR]};
    case 7:
        return {s[BR], s[TR], s[BL], s[TL]};
    case 8:
        return {s[TR], s[BR], s[TL], s[BL]};
    default:
        return s;
    }
}

// The four colours all differ, so each of the eight orientations gives its own arrangement and a
// mirrored or wrongly turned picture cannot pass.
const std::array<Rgba, 4> kGradientCorners = {Rgba{0, 0, 64, 255}, Rgba{255, 0, 64, 255}, Rgba{0, 255, 64, 255},
                                              Rgba{255, 255, 64, 255}};

void expectCorners(const RgbaImage &image, const std::array<Rgba, 4> &expected, int tolerance)
{
    const int r = image.width - 1;
    const int b = image.height - 1;
    expectNear(pixelAt(image, 0, 0), expected[0], tolerance, "top-left");
    expectNear(pixelAt(image, r, 0), expected[1], tolerance, "top-right");
    expectNear(pixelAt(image, 0, b), expected[2], tolerance, "bottom-left");
    expectNear(pixelAt(image, r, b), expected[3], tolerance, "bottom-right");
}

// Computes the CRC-32 that PNG chunks use, one bit at a time: start with all ones, invert at the
// end. In the inner step, 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise,
// so the polynomial is applied without a branch.
std::uint32_t crc32(const QByteArray &bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (const char ch : bytes) {
        crc ^= std::uint8_t(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The length field counts the data alone, while the checksum covers type and data. A 13-byte IHDR
// thus becomes 4 + 4 + 13 + 4 = 25 bytes. The type must have four characters, since exactly four
// are read from it.
QByteArray pngChunk(const char *type, const QByteArray &data)
{
    QByteArray chunk(4, '\0');
    qToBigEndian(std::uint32_t(data.size()), chunk.data());
    const QByteArray body = QByteArray(type, 4) + data;
    QByteArray crc(4, '\0');
    qToBigEndian(crc32(body), crc.data());
    return chunk + body + crc;
}

} // namespace

TEST(DecodeUpright, JpegOrientationIsApplied)
{
    QTemporaryDir dir;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        const QString path = dir.filePath(QString("o%1.jpg").arg(orientation));
        ASSERT_TRUE(writeTestImage(path, 40, 30, orientation));

        const std::optional<RgbaImage> image = decodeUpright(path);
        ASSERT_TRUE(image.has_value());
        const QSize expectedSize = orientation >= 5 ? QSize(30, 40) : QSize(40, 30);
        ASSERT_EQ(QSize(image->width, image->height), expectedSize);
        // The tolerance of 12 allows for JPEG loss; the exact comparison follows below against
        // libvips' decode of the same file.
        expectCorners(*image, uprightCorners(kGradientCorners, orientation), 12);

        // Every pixel as libvips itself turns the same file.
        const vips::VImage reference = loadVips(path).autorot().bandjoin_const({255});
        ASSERT_EQ(QSize(reference.width(), reference.height()), expectedSize);
        size_t bytes = 0;
        void *memory = reference.write_to_memory(&bytes);
        // Equal byte counts, 40 * 30 * 4 = 4800 here, have to be established first, because the
        // comparison below runs over both buffers with one length.
        ASSERT_EQ(bytes, image->byteCount());
        EXPECT_EQ(std::memcmp(memory, image->pixels.get(), bytes), 0);
        // write_to_memory hands over a block allocated by GLib, which the caller has to release
        // with g_free.
        g_free(memory);
    }
}

TEST(DecodeUpright, SourcesBecomeUprightRgba8)
{
    struct Case {
        const char *name;
        std::function<bool(const QString &)> write;
        QSize size;
        std::array<Rgba, 4> corners;
        int tolerance;
    };
    // The name is left null and the tolerance 0 here; with() fills in both when the table is
    // built.
    const auto tagged = [](int orientation) {
        return Case{nullptr, [orientation](const QString &path) { return writeTestImage(path, 40, 30, orientation); },
                    orientation >= 5 ? QSize(30, 40) : QSize(40, 30), uprightCorners(kGradientCorners, orientation), 0};
    };
    // When options are given, the returned function may run only once, because saving consumes
    // them. The loop below writes each case a single time.
    const auto writing = [](std::function<vips::VImage()> make, const char *suffix, vips::VOption *options = nullptr) {
        return [make, suffix, options](const QString &path) {
            saveVips(make(), path, suffix, options);
            return true;
        };
    };
    // Grey rises to the right; alpha, where present, rises downwards.
    const auto greyRamp = [] {
        return withInterpretation((vips::VImage::xyz(40, 30)[0] * (255.0 / 39)).cast(VIPS_FORMAT_UCHAR),
                                  VIPS_INTERPRETATION_B_W);
    };
    // The scale uses 29 because there are 30 rows, so the bottom row reaches full alpha; the grey
    // ramp uses 39 for its 40 columns.
    const auto alphaRamp = [] { return (vips::VImage::xyz(40, 30)[1] * (255.0 / 29)).cast(VIPS_FORMAT_UCHAR); };
    const std::array<Rgba, 4> greyCorners = {Rgba{0, 0, 0, 255}, Rgba{255, 255, 255, 255}, Rgba{0, 0, 0, 255},
                                             Rgba{255, 255, 255, 255}};
    const std::array<Rgba, 4> greyAlphaCorners = {Rgba{0, 0, 0, 0}, Rgba{255, 255, 255, 0}, Rgba{0, 0, 0, 255},
                                                  Rgba{255, 255, 255, 255}};
    // Corners of the gradient after halving and adding 64: 0 becomes 64, 255 becomes 191.5 and is
    // cut to 191, and blue goes from 64 to 96. This keeps the colours away from the extremes that
    // a CMYK round trip would change most.
    const std::array<Rgba, 4> mutedCorners = {Rgba{64, 64, 96, 255}, Rgba{191, 64, 96, 255}, Rgba{64, 191, 96, 255},
                                              Rgba{191, 191, 96, 255}};
    // Alpha rises downwards, so only the two top corners become transparent; the bottom ones keep
    // 255.
    std::array<Rgba, 4> gradientAlphaCorners = kGradientCorners;
    gradientAlphaCorners[0][3] = gradientAlphaCorners[1][3] = 0;

    // The same pixels at 16 bits: v8 * 257 reduces back to exactly v8.
    const auto sixteenBit = [](const vips::VImage &image) {
        return [image] {
            // Multiplying widens the format, so the result has to be cast back to 16 bits before
            // it is labelled RGB16.
            return withInterpretation((image.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT),
                                      VIPS_INTERPRETATION_RGB16);
        };
    };
    auto with = [](Case c, const char *name, int tolerance) {
        c.name = name;
        c.tolerance = tolerance;
        return c;
    };
    // Cases saved without loss get tolerance 0, so even an off-by-one in the conversion fails. The
    // lossy, palette and CMYK cases get between 12 and 32.
    const Case cases[] = {
            with(tagged(0), "plain.jpg", 12),
            with(tagged(3), "turned.png", 0),
            with(tagged(6), "quarter.png", 0),
            with(tagged(6), "quarter.tif", 0),
            with(tagged(0), "plain.tif", 0),
            with(tagged(8), "quarter.webp", 24),
            with(tagged(0), "plain.gif", 24),
            with(tagged(0), "plain.bmp", 0),
            with(tagged(6), "quarter.heic", 24),
            with(tagged(3), "turned.heic", 24),
            Case{"grey.png", writing(greyRamp, ".png"), {40, 30}, greyCorners, 0},
            Case{"grey-alpha.png",
                 writing([=] { return greyRamp().bandjoin(alphaRamp()); }, ".png"),
                 {40, 30},
                 greyAlphaCorners,
                 0},
            Case{"rgb16.png", writing(sixteenBit(gradient(40, 30)), ".png"), {40, 30}, kGradientCorners, 0},
            Case{"rgba16.png",
                 writing(sixteenBit(gradient(40, 30).bandjoin(alphaRamp())), ".png"),
                 {40, 30},
                 gradientAlphaCorners,
                 0},
            Case{"palette.png",
                 writing([] { return gradient(40, 30); }, ".png", vips::VImage::option()->set("palette", true)),
                 {40, 30},
                 kGradientCorners,
                 24},
            // Through a generic CMYK profile and back: muted colours roughly survive.
            Case{"cmyk.jpg",
                 writing(
                         [] {
                             return (gradient(40, 30) * 0.5 + 64)
                                     .cast(VIPS_FORMAT_UCHAR)
                                     .colourspace(VIPS_INTERPRETATION_CMYK);
                         },
                         ".jpg"),
                 {40, 30},
                 mutedCorners,
                 32},
    };

    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(c.write(path));

        const std::optional<RgbaImage> image = decodeUpright(path);
        ASSERT_TRUE(image.has_value());
        ASSERT_EQ(QSize(image->width, image->height), c.size);
        ASSERT_TRUE(image->pixels);
        expectCorners(*image, c.corners, c.tolerance);
        // This holds for every case in the table, the CMYK one included.
        EXPECT_TRUE(image->iccProfile.isEmpty());
        EXPECT_STREQ(vips_error_buffer(), "");
    }
}

// Decoded for 8 bits, 16-bit values round to the nearest 8-bit one; asked for 16 bits, the whole
// decode and the row reader (libpng's or libvips') give every value as it is.
TEST(DecodeUpright, SixteenBitValuesRoundToEightBits)
{
    // Every 16-bit value once: rows of 256, value = y * 256 + x.
    const vips::VImage xy = vips::VImage::xyz(256, 256);
    const vips::VImage v = (xy[1] * 256 + xy[0]).cast(VIPS_FORMAT_USHORT);
    const vips::VImage inverse = (v * -1 + 65535).cast(VIPS_FORMAT_USHORT);
    struct Case {
        const char *name;
        vips::VImage image;
        // Source band whose value each output band carries, -1 for opaque.
        std::array<int, 4> from;
    };
    const Case cases[] = {
            {"rgb16.png",
             withInterpretation(v.bandjoin(inverse).bandjoin(v), VIPS_INTERPRETATION_RGB16),
             {0, 1, 2, -1}},
            {"rgba16.png",
             withInterpretation(v.bandjoin(inverse).bandjoin(v).bandjoin(inverse), VIPS_INTERPRETATION_RGB16),
             {0, 1, 2, 3}},
            {"grey16.png", withInterpretation(v, VIPS_INTERPRETATION_GREY16), {0, 0, 0, -1}},
            {"grey16-alpha.png", withInterpretation(v.bandjoin(inverse), VIPS_INTERPRETATION_GREY16), {0, 0, 0, 1}},
            {"rgb16.tif",
             withInterpretation(v.bandjoin(inverse).bandjoin(v), VIPS_INTERPRETATION_RGB16),
             {0, 1, 2, -1}},
            {"rgba16.tif",
             withInterpretation(v.bandjoin(inverse).bandjoin(v).bandjoin(inverse), VIPS_INTERPRETATION_RGB16),
             {0, 1, 2, 3}},
            {"grey16-alpha.tif", withInterpretation(v.bandjoin(inverse), VIPS_INTERPRETATION_GREY16), {0, 0, 0, 1}},
    };

    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        saveVips(c.image, path, QFile::encodeName(path.mid(path.lastIndexOf('.'))).constData());

        const std::optional<RgbaImage> image = decodeUpright(path);
        ASSERT_TRUE(image.has_value());
        ASSERT_EQ(QSize(image->width, image->height), QSize(256, 256));
        int mismatches = 0;
        for (int y = 0; y < 256 && mismatches < 5; ++y) {
            for (int x = 0; x < 256 && mismatches < 5; ++x) {
                const int value = y * 256 + x;
                const int source[2] = {value, 65535 - value};
                const Rgba p = pixelAt(*image, x, y);
                for (int band = 0; band < 4; ++band) {
                    const int from = c.from[band];
                    // Bands 0 and 2 hold v, 1 and 3 hold 65535 - v; grey repeats band 0.
                    const int expected = from < 0 ? 255 : int(std::lround(source[from % 2] / 257.0));
                    if (p[band] != expected && ++mismatches <= 5)
                        ADD_FAILURE() << "value " << source[from < 0 ? 0 : from % 2] << " band " << band << ": got "
                                      << p[band] << ", expected " << expected;
                }
            }
        }

        const std::optional<ImageHeader> header = readImageHeader(path);
        ASSERT_TRUE(header);
        EXPECT_TRUE(mayHoldSixteenBits(path, *header));
        const std::optional<RgbaImage> deep = decodeUprightDeep(path, *header);
        ASSERT_TRUE(deep);
        ASSERT_EQ(deep->bitDepth, 16);
        std::unique_ptr<UprightRowReader> reader = UprightRowReader::open(path, *header, true, true);
        ASSERT_TRUE(reader);
        ASSERT_EQ(reader->bitDepth(), 16);
        std::vector<std::uint8_t> rows(deep->byteCount());
        ASSERT_TRUE(reader->readRows(0, 128, rows.data()));
        ASSERT_TRUE(reader->readRows(128, 128, rows.data() + std::size_t(128) * std::size_t(deep->rowBytes())));
        EXPECT_TRUE(reader->finish());
        EXPECT_EQ(std::memcmp(rows.data(), deep->pixels.get(), rows.size()), 0) << "rows differ from the whole decode";
        mismatches = 0;
        for (int y = 0; y < 256 && mismatches < 5; ++y) {
            for (int x = 0; x < 256 && mismatches < 5; ++x) {
                const int value = y * 256 + x;
                const int source[2] = {value, 65535 - value};
                std::uint16_t p[4];
                std::memcpy(p, deep->pixels.get() + std::size_t(y) * std::size_t(deep->rowBytes()) + 8 * x, 8);
                for (int band = 0; band < 4; ++band) {
                    const int expected = c.from[band] < 0 ? 65535 : source[c.from[band] % 2];
                    if (p[band] != expected && ++mismatches <= 5)
                        ADD_FAILURE() << "16 bits, band " << band << ": got " << p[band] << ", expected " << expected;
                }
            }
        }
    }
}

TEST(DecodeUpright, KeepsOnlyRgbProfiles)
{
    const QByteArray srgb = builtinProfile("srgb");
    ASSERT_FALSE(srgb.isEmpty());
    // The options pointer is consumed by the one save its case gets, so two cases must not share
    // an object.
    struct Case {
        const char *name;
        vips::VImage image;
        vips::VOption *options;
        bool keeps;
    };
    const vips::VImage rgb = withProfile(gradient(40, 30), srgb);
    const Case cases[] = {
            {"rgb.jpg", rgb, nullptr, true},
            {"rgb.png", rgb, nullptr, true},
            {"rgb.tif", rgb, nullptr, true},
            {"rgb16.png",
             withInterpretation((rgb.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT),
                                VIPS_INTERPRETATION_RGB16),
             nullptr, true},
            // The CMYK saver embeds the CMYK profile it converted with.
            {"cmyk.jpg", gradient(40, 30).icc_transform("cmyk", vips::VImage::option()->set("embedded", false)),
             nullptr, false},
            {"palette.png", rgb, vips::VImage::option()->set("palette", true), false},
    };

    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        saveVips(c.image, path, QFile::encodeName(path.mid(path.lastIndexOf('.'))).constData(), c.options);
        // Without this check, a saver that dropped the profile would let the cases that expect an
        // empty one pass for the wrong reason.
        ASSERT_NE(loadVips(path).get_typeof(VIPS_META_ICC_NAME), 0u) << "fixture lost its profile";

        const std::optional<RgbaImage> image = decodeUpright(path);
        ASSERT_TRUE(image.has_value());
        if (c.keeps) {
            // The profile must come back byte for byte. The palette case embeds the same sRGB
            // profile as rgb.png but is expected to lose it.
            EXPECT_EQ(image->iccProfile, srgb);
            expectCorners(*image, kGradientCorners, 12);
        } else {
            EXPECT_TRUE(image->iccProfile.isEmpty());
        }
    }
}

TEST(DecodeUpright, RefusesHugeHeadersWithoutDecoding)
{
    // A few bytes that claim 100000 x 100000 RGBA pixels (40 GB decoded).
    QByteArray ihdr(13, '\0');
    // IHDR starts with the width at offset 0 and the height at offset 4, both big-endian. The last
    // three bytes stay zero, which means standard compression and filtering and no interlacing.
    qToBigEndian(std::uint32_t(100000), ihdr.data());
    qToBigEndian(std::uint32_t(100000), ihdr.data() + 4);
    ihdr[8] = 8; // bit depth
    ihdr[9] = 6; // RGBA
    // pngChunk adds matching checksums, so the header is not rejected as corrupt before its size
    // is looked at.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IEND", {});

    QTemporaryDir dir;
    const QString path = dir.filePath("huge.png");
    ASSERT_TRUE(writeFile(path, png));
    EXPECT_FALSE(decodeUpright(path).has_value());
    EXPECT_STREQ(vips_error_buffer(), "");
}

TEST(DecodeUpright, BadFilesGiveNothingAndLeaveNoError)
{
    QTemporaryDir dir;
    const QString whole = dir.filePath("whole.jpg");
    ASSERT_TRUE(writeTestImage(whole, 300, 200));
    const QString wholePng = dir.filePath("whole.png");
    ASSERT_TRUE(writeTestImage(wholePng, 300, 200));
    // Keeps the first half of a file under a new name and returns the new path, or an empty string
    // if reading or writing fails.
    const auto cut = [&](const QString &from, const QString &name) {
        QFile file(from);
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        const QString to = dir.filePath(name);
        return writeFile(to, file.readAll().left(int(file.size() / 2))) ? to : QString();
    };
    const QString cutJpeg = cut(whole, "cut.jpg");
    const QString cutPng = cut(wholePng, "cut.png");
    const QString text = dir.filePath("text.jpg");
    ASSERT_TRUE(writeFile(text, "not an image\n"));
    const QString empty = dir.filePath("empty.png");
    ASSERT_TRUE(writeFile(empty, {}));
    const QString folder = dir.filePath("folder.png");
    ASSERT_TRUE(QDir().mkpath(folder));

    // A half file must give nothing at all here, whereas the thumbnail test accepts a partial
    // picture. The list also covers a directory with an image name and an empty path.
    for (const QString &path : {dir.filePath("missing.jpg"), cutJpeg, cutPng, text, empty, folder, QString()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(decodeUpright(path).has_value());
        EXPECT_STREQ(vips_error_buffer(), "");
    }
}

// The last IDAT chunk of a PNG either with its stored checksum flipped, or with a byte of its
// compressed data flipped and the checksum made to match.
QByteArray damageLastImageChunk(QByteArray png, bool dataToo)
{
    qsizetype last = -1;
    // Chunks start after the 8-byte signature, and each takes 12 bytes plus its data: an IHDR at 8
    // with 13 data bytes puts the next chunk at 33. Requiring 12 remaining bytes keeps the read of
    // the length field inside the array.
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + at);
        if (png.mid(at + 4, 4) == "IDAT")
            last = at;
        at += 12 + qsizetype(length);
    }
    // An empty result tells the caller that no IDAT chunk was found; the test asserts against it
    // before writing the file.
    if (last < 0)
        return {};
    const quint32 length = qFromBigEndian<quint32>(png.constData() + last);
    // The checksum follows the length field, the type and the data. data() detaches png from the
    // caller's bytes, so the edits below stay local and this pointer remains valid through them.
    char *crc = png.data() + last + 8 + length;
    if (dataToo) {
        // One byte in the middle of the compressed data changes. With the checksum recomputed
        // afterwards, the chunk itself looks intact and the damage can only be noticed while
        // decompressing.
        png[last + 8 + length / 2] = char(png[last + 8 + length / 2] ^ 0x5a);
        // Three arguments select zlib's crc32 instead of the one-argument helper above. The sum
        // starts at the type field, hence offset 4 and length + 4.
        const uLong fixed = crc32(0, reinterpret_cast<const Bytef *>(png.constData() + last + 4), uInt(length + 4));
        qToBigEndian<quint32>(quint32(fixed), crc);
    } else {
        qToBigEndian<quint32>(qFromBigEndian<quint32>(crc) ^ 0x00ff00ffu, crc);
    }
    return png;
}

// libvips' threaded PNG decode used to let a bad image-data checksum through on some runs only.
TEST(DecodeUpright, DamagedPngImageDataFailsEveryTimeWithoutNoise)
{
    QTemporaryDir dir;
    const QString whole = dir.filePath("whole.png");
    // The noise ends up as the first band, followed by the gradient's red and green. Noise
    // compresses poorly, which keeps the image data large, and the fixed seed repeats the same
    // noise on every run.
    saveVips(vips::VImage::gaussnoise(640, 480, vips::VImage::option()->set("seed", 7))
                     .bandjoin(gradient(640, 480))
                     .extract_band(0, vips::VImage::option()->set("n", 3))
                     .cast(VIPS_FORMAT_UCHAR),
             whole, ".png");
    QFile file(whole);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray png = file.readAll();
    // The undamaged file must decode, otherwise zero successes below would prove nothing.
    ASSERT_TRUE(decodeUpright(whole).has_value());

    for (const bool dataToo : {false, true}) {
        SCOPED_TRACE(dataToo ? "damaged data" : "damaged checksum");
        const QString path = dir.filePath(dataToo ? "data.png" : "checksum.png");
        const QByteArray damaged = damageLastImageChunk(png, dataToo);
        ASSERT_FALSE(damaged.isEmpty());
        ASSERT_TRUE(writeFile(path, damaged));
        testing::internal::CaptureStderr();
        int decoded = 0;
        // A single run could pass by luck when the outcome depends on thread timing, so the same
        // file is decoded 40 times and must fail each time.
        for (int run = 0; run < 40; ++run)
            decoded += decodeUpright(path).has_value() ? 1 : 0;
        const std::string noise = testing::internal::GetCapturedStderr();
        EXPECT_EQ(decoded, 0);
        EXPECT_EQ(noise.find("VIPS-WARNING"), std::string::npos) << noise;
        EXPECT_STREQ(vips_error_buffer(), "");
    }
}

TEST(DecodeUpright, NamesAreTakenLiterally)
{
    QTemporaryDir dir;
    // This is a decoy for the name "b.jpg[shrink=2]": if the brackets were read as options, b.jpg
    // would be opened and its size would give it away. All sizes in this test differ, so the
    // result tells which file was read.
    ASSERT_TRUE(writeTestImage(dir.filePath("b.jpg"), 64, 48));
    struct Case {
        QString name;
        QSize size;
    };
    for (const Case &c : {Case{"with space.png", {20, 10}}, Case{QString::fromUtf8("Ünïcødé 日本.jpg"), {22, 11}},
                          Case{"a[shrink=2].png", {24, 12}}, Case{"b.jpg[shrink=2]", {26, 13}}}) {
        SCOPED_TRACE(c.name.toStdString());
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(quorel::test::writeTestImageNamed(path, c.size.width(), c.size.height()));
        const std::optional<RgbaImage> image = decodeUpright(path);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(QSize(image->width, image->height), c.size);
    }
}

// The row reader hands out exactly the pixels and profile of the whole decode, whichever decoder
// stands behind it (libjpeg for colour JPEGs, libpng for 8-bit RGB(A) PNGs, libvips for the rest),
// and a file that ends early fails before its last row.
TEST(UprightRowReader, SameRowsAsTheWholeDecode)
{
    const QByteArray p3 = builtinProfile("p3");
    ASSERT_FALSE(p3.isEmpty());
    // Noise makes every block different, so a wrong upsampling or DCT choice shows.
    const vips::VImage photo = (gradient(301, 203) + vips::VImage::gaussnoise(301, 203) * 3)
                                       .cast(VIPS_FORMAT_UCHAR)
                                       .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // The grey picture is the photo's green band relabelled; it also serves as the alpha band of
    // the translucent cases.
    const vips::VImage grey =
            photo.extract_band(1).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    const vips::VImage translucent = photo.bandjoin(grey);
    struct Case {
        const char *name;
        vips::VImage image;
        vips::VOption *options;
        bool failsWithoutItsLastBytes; // libvips' sequential JPEG reader may not look that far
        bool alpha = false;
    };
    const Case cases[] = {
            {"420.jpg", photo, vips::VImage::option()->set("Q", 85), true},
            {"444.jpg", photo, vips::VImage::option()->set("Q", 95)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF),
             true},
            {"progressive.jpg", photo, vips::VImage::option()->set("interlace", true), true},
            {"restarts.jpg", photo, vips::VImage::option()->set("restart_interval", 3), true},
            {"p3.jpg", withProfile(photo, p3), nullptr, true},
            {"grey.jpg", grey, nullptr, false},
            {"cmyk.jpg", photo.icc_transform("cmyk", vips::VImage::option()->set("embedded", false)), nullptr, false},
            {"photo.png", photo, nullptr, true},
            {"translucent.png", translucent, nullptr, true, true},
            {"p3.png", withProfile(photo, p3), nullptr, true},
            {"grey.png", grey, nullptr, true},
            {"16-bit.png",
             (translucent.cast(VIPS_FORMAT_USHORT) * 257)
                     .cast(VIPS_FORMAT_USHORT)
                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
             nullptr, true, true},
            {"interlaced.png", translucent, vips::VImage::option()->set("interlace", true), true, true},
            {"palette.png", photo, vips::VImage::option()->set("palette", true), true},
            {"photo.webp", photo, nullptr, false},
            {"translucent.webp", translucent, nullptr, false, true},
            {"p3.webp", withProfile(photo, p3), vips::VImage::option()->set("lossless", true), false},
    };

    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        saveVips(c.image, path, QFile::encodeName(path.mid(path.lastIndexOf('.'))).constData(), c.options);
        const std::optional<RgbaImage> whole = decodeUpright(path);
        ASSERT_TRUE(whole.has_value());

        std::unique_ptr<UprightRowReader> reader = openRows(path);
        ASSERT_TRUE(reader);
        ASSERT_EQ(QSize(reader->width(), reader->height()), QSize(whole->width, whole->height));
        EXPECT_EQ(reader->iccProfile(), whole->iccProfile);
        EXPECT_EQ(reader->hasAlpha(), c.alpha);
        std::vector<std::uint8_t> rows(whole->byteCount());
        // 203 rows make six batches of 32 and a last one of 11, so a short final batch is covered
        // too. Rows are requested strictly from top to bottom.
        for (int y = 0; y < reader->height(); y += 32) {
            const int count = std::min(32, reader->height() - y);
            ASSERT_TRUE(reader->readRows(y, count, rows.data() + std::size_t(y) * std::size_t(whole->rowBytes())));
        }
        EXPECT_TRUE(reader->finish());
        EXPECT_EQ(std::memcmp(rows.data(), whole->pixels.get(), rows.size()), 0);

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Cutting two bytes takes just the end marker off a JPEG, or part of the final checksum
        // off a PNG, so the picture data is still complete. Half the file is the plain case of
        // missing rows.
        for (const qsizetype cut : {qsizetype(2), bytes.size() / 2}) {
            if (cut == 2 && !c.failsWithoutItsLastBytes)
                continue;
            SCOPED_TRACE("cut " + std::to_string(cut));
            const QString cutPath = dir.filePath(QString("cut-%1-%2").arg(cut).arg(c.name));
            ASSERT_TRUE(writeFile(cutPath, bytes.left(bytes.size() - cut)));
            std::unique_ptr<UprightRowReader> damaged = openRows(cutPath);
            if (!damaged)
                continue; // refused up front: as good
            bool read = true;
            // Each batch overwrites the start of the same buffer, since only success or failure
            // matters here. The loop stops at the first failed batch.
            for (int y = 0; read && y < damaged->height(); y += 32)
                read = damaged->readRows(y, std::min(32, damaged->height() - y), rows.data());
            // The failure may show up in readRows or only in finish(); finish() is not called once
            // a read has failed.
            EXPECT_FALSE(read && damaged->finish());
        }
    }
    EXPECT_STREQ(vips_error_buffer(), "");
}

// The cache hands out the rows of the whole decode in whatever order and from however many threads
// they are asked for (going back reads the file again), tells whether a translucent source is
// opaque after all, and a damaged file fails with nothing handed out as if it were whole.
TEST(UprightRowCache, AnyOrderGivesTheRowsOfTheWholeDecode)
{
    const vips::VImage photo = (gradient(173, 211) + vips::VImage::gaussnoise(173, 211) * 3)
                                       .cast(VIPS_FORMAT_UCHAR)
                                       .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const vips::VImage solid = vips::VImage::black(173, 211) + 255;
    // Alpha runs from 40 to 212 across the 173 columns, so it fits a uchar and never reaches 255.
    // That makes this the source that must be reported as not opaque.
    const vips::VImage soft = (vips::VImage::xyz(173, 211)[0] + 40).cast(VIPS_FORMAT_UCHAR);
    struct Source {
        const char *name;
        vips::VImage image;
        std::optional<bool> opaque; // no value: no alpha band
        const char *saveOptions = "";
    };
    // Decoders of our own read the first few; the rest go through libvips regions, which the
    // cache's two threads must never share.
    const Source sources[] = {
            {"photo.jpg", photo, std::nullopt},
            {"translucent.png", photo.bandjoin(soft), false},
            {"opaque-alpha.png", photo.bandjoin(solid.cast(VIPS_FORMAT_UCHAR)), true},
            {"photo.webp", photo, std::nullopt},
            {"grey.png", photo.colourspace(VIPS_INTERPRETATION_B_W), std::nullopt},
            {"sixteen.png", photo.colourspace(VIPS_INTERPRETATION_RGB16), std::nullopt},
            {"palette.png", photo, std::nullopt, "[palette]"},
            {"cmyk.jpg", photo.colourspace(VIPS_INTERPRETATION_CMYK), std::nullopt},
            {"interlaced.png", photo, std::nullopt, "[interlace]"},
    };
    // Bands of rows as a band resampler feeding an encoder asks for them, overlapping a little.
    struct Band {
        int first;
        int count;
    };
    // With step 7 and overlap 3 the first band is rows 0 to 6 and the second starts at 4 with 10
    // rows. The start is clamped to row 0 and the end to the height, so no band leaves the
    // picture.
    const auto bands = [](int height, int step, int overlap) {
        std::vector<Band> out;
        for (int y = 0; y < height; y += step)
            out.push_back({std::max(0, y - overlap), std::min(height, y + step) - std::max(0, y - overlap)});
        return out;
    };

    QTemporaryDir dir;
    for (const Source &source : sources) {
        SCOPED_TRACE(source.name);
        const QString path = dir.filePath(source.name);
        saveVips(source.image, path,
                 (QFile::encodeName(path.mid(path.lastIndexOf('.'))) + source.saveOptions).constData());
        const std::optional<RgbaImage> whole = decodeUpright(path);
        ASSERT_TRUE(whole.has_value());
        const std::size_t rowBytes = std::size_t(whole->rowBytes());

        std::unique_ptr<UprightRowCache> cache = openCache(path);
        ASSERT_TRUE(cache);
        EXPECT_EQ(cache->hasAlpha(), source.opaque.has_value());
        if (source.opaque) {
            // opaque() is checked only for sources with an alpha band; for the others the test
            // makes no claim about it.
            EXPECT_EQ(cache->opaque(), source.opaque);
        }
        // Each call uses its own buffer, because the lambda also runs on two threads at once
        // further down.
        const auto rowsMatch = [&](const Band &band) {
            std::vector<std::uint8_t> rows(std::size_t(band.count) * rowBytes);
            return cache->readRows(band.first, band.count, rows.data())
                   && std::memcmp(rows.data(), whole->pixels.get() + std::size_t(band.first) * rowBytes, rows.size())
                              == 0;
        };
        std::vector<Band> backwards = bands(whole->height, 16, 0);
        std::reverse(backwards.begin(), backwards.end());
        // All schedules go to the same cache, so each one starts wherever the previous one ended.
        // The last jumps back and forth and includes {200, 11}, which ends exactly at row 211, and
        // the single rows 0 and 210.
        const std::vector<Band> schedules[] = {bands(whole->height, 7, 3), backwards,
                                               {{200, 11}, {3, 40}, {150, 61}, {0, 1}, {210, 1}}};
        for (const std::vector<Band> &schedule : schedules) {
            for (const Band &band : schedule)
                ASSERT_TRUE(rowsMatch(band)) << "rows " << band.first << " + " << band.count;
        }
        // Two threads taking turns with bands in order, as an encoder's workers do.
        const std::vector<Band> inOrder = bands(whole->height, 9, 2);
        // The shared counter gives each band index to exactly one thread; a thread stops when it
        // draws an index past the end.
        std::atomic_int next = 0;
        std::atomic_bool allMatch = true;
        const auto work = [&] {
            for (int i = next++; i < int(inOrder.size()); i = next++)
                allMatch = rowsMatch(inOrder[std::size_t(i)]) && allMatch;
        };
        std::thread other(work);
        work();
        // The thread uses local variables by reference, so it has to be joined before the result
        // is read and before they go out of scope.
        other.join();
        EXPECT_TRUE(allMatch);
        std::vector<std::uint8_t> row(rowBytes);
        // One row too many and a negative start must both be refused. The buffer holds a single
        // row, so the first request has to fail without writing two.
        EXPECT_FALSE(cache->readRows(whole->height - 1, 2, row.data()));
        EXPECT_FALSE(cache->readRows(-1, 1, row.data()));
        // A refused range is the caller's mistake and must not mark the file as damaged, so
        // finish() still reports success afterwards.
        EXPECT_FALSE(cache->failed());
        EXPECT_TRUE(cache->finish());

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const QString cutPath = dir.filePath(QStringLiteral("cut-") + source.name);
        ASSERT_TRUE(writeFile(cutPath, bytes.left(bytes.size() / 2)));
        std::unique_ptr<UprightRowCache> damaged = openCache(cutPath);
        if (!damaged)
            continue; // refused up front: as good
        bool read = true;
        for (const Band &band : bands(whole->height, 32, 0)) {
            std::vector<std::uint8_t> rows(std::size_t(band.count) * rowBytes);
            // After the first failure no further band is requested, because the && skips the call.
            read = read && damaged->readRows(band.first, band.count, rows.data());
        }
        EXPECT_FALSE(read && damaged->finish());
        // Asked again, or for the first time after a failed read, finish() must still say no.
        EXPECT_FALSE(damaged->finish());
    }
    EXPECT_STREQ(vips_error_buffer(), "");
}
