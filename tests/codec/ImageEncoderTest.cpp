/*
 * Checks writing RGBA pixels to image files, from a whole image in memory and from rows supplied
 * in bands. Fixtures built in memory are encoded into a temporary folder, then read back through
 * decodeUpright, through libvips directly, or as raw bytes, depending on whether pixels, metadata
 * or the exact file matter. The extension argument picks the format and the compression argument
 * sets the lossy quality, so both are varied while the path is kept neutral where that matters.
 * Failure cases check the message, that libvips' error buffer is left empty and, for writes by
 * rows, that no file remains.
 */
#include "codec/ImageEncoder.h"
#include "codec/UprightDecoder.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <vips/vips8>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

using namespace quorel;

using quorel::codec::decodeUpright;
using quorel::codec::encodeImage;
using quorel::codec::EncodeResult;
using quorel::codec::lossyQuality;
using quorel::codec::RgbaImage;
using quorel::test::writeFile;
using quorel::test::writeTestImage;

namespace {

// A gradient with straight alpha that runs from 0 to 255 downwards; colour stays
// meaningful under zero alpha, so premultiplying anywhere shows.
RgbaImage rgbaFixture(int w, int h)
{
    RgbaImage image = RgbaImage::allocate(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t *p = image.pixels.get() + y * image.rowBytes() + x * 4;
            // Dividing by w - 1 makes the last column exactly 255. The lower bound of 1 avoids a
            // division by zero for one-pixel sides, such as the 70000 x 1 image used further down.
            p[0] = std::uint8_t(x * 255 / std::max(1, w - 1));
            p[1] = std::uint8_t(y * 255 / std::max(1, h - 1));
            // Blue changes with both x and y and wraps at 256, so shifted or swapped rows and
            // columns do not compare equal by chance.
            p[2] = std::uint8_t((x * 7 + y * 13) % 256);
            p[3] = std::uint8_t(y * 255 / std::max(1, h - 1));
        }
    }
    return image;
}

RgbaImage opaque(RgbaImage image)
{
    // Alpha is the fourth byte of a pixel, so the walk starts at 3 and steps by 4; the colour
    // bytes stay as they were.
    for (std::size_t i = 3; i < image.byteCount(); i += 4)
        image.pixels.get()[i] = 255;
    return image;
}

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened gives the same empty array as an empty file, so tests that
    // compare two files also check that both encodes reported ok.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// From memory, so formats only ImageMagick reads (BMP) load too.
vips::VImage loadVips(const QString &path)
{
    // libvips decodes lazily and does not copy the buffer it is given. copy_memory() forces the
    // decode while bytes is still alive; without it the returned image would read freed memory. A
    // failed load throws vips::VError.
    const QByteArray bytes = readAll(path);
    return vips::VImage::new_from_buffer(bytes.constData(), size_t(bytes.size()), "").copy_memory();
}

QByteArray srgbProfile()
{
    // The blob comes with a reference that belongs to the caller, and vips_blob_get only lends its
    // data. The bytes therefore have to be copied into the QByteArray before the unref, which may
    // free them.
    VipsBlob *blob = vips::VImage::profile_load("srgb");
    size_t length = 0;
    const void *data = vips_blob_get(blob, &length);
    QByteArray bytes(static_cast<const char *>(data), qsizetype(length));
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

bool samePixels(const RgbaImage &a, const RgbaImage &b)
{
    // Equal dimensions are established first, so memcmp stays within both buffers. Colour under
    // zero alpha counts as well; the profile is not compared.
    return a.width == b.width && a.height == b.height
           && std::memcmp(a.pixels.get(), b.pixels.get(), a.byteCount()) == 0;
}

} // namespace

TEST(LossyQuality, OnlyJpegAndHeicHaveOne)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *ext;
        double compression;
        // Empty for formats that have no quality setting, which is a different answer from a
        // quality of 0.
        std::optional<double> quality;
    };
    // Quality is 1 - compression / 100, held between 0.05 and 1. So 94 gives 0.06, 95 gives 0.05,
    // and 97, 150 and infinity stay at that floor, while negative values and NaN count as no
    // compression. Near misses such as "jpgx" must not match.
    for (const Case &c : {Case{"jpg", 0, 1.0},           Case{"jpg", 25, 0.75},          Case{"jpeg", 50, 0.5},
                          Case{"jpg", 94, 0.06},         Case{"jpg", 95, 0.05},          Case{"jpg", 97, 0.05},
                          Case{"jpg", 100, 0.05},        Case{"jpg", 150, 0.05},         Case{"jpg", inf, 0.05},
                          Case{"jpg", -3, 1.0},          Case{"jpg", -inf, 1.0},         Case{"jpg", nan, 1.0},
                          Case{"JPG", 25, 0.75},         Case{"JpEg", 25, 0.75},         Case{"heic", 25, 0.75},
                          Case{"HEIF", 97, 0.05},        Case{"heic", nan, 1.0},         Case{"png", 25, std::nullopt},
                          Case{"tif", 25, std::nullopt}, Case{"tiff", 25, std::nullopt}, Case{"bmp", 25, std::nullopt},
                          Case{"gif", 25, std::nullopt}, Case{"webp", 25, std::nullopt}, Case{"", 25, std::nullopt},
                          Case{"jpgx", 25, std::nullopt}}) {
        SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.compression));
        const std::optional<double> quality = lossyQuality(QString::fromLatin1(c.ext), c.compression);
        // Has to stop the test on a mismatch: the check below dereferences the expected value as
        // soon as the actual one exists.
        ASSERT_EQ(quality.has_value(), c.quality.has_value());
        if (quality) {
            EXPECT_FALSE(std::isnan(*quality));
            EXPECT_NEAR(*quality, *c.quality, 1e-9);
        }
    }
}

TEST(EncodeImage, ExtensionPicksTheFormat)
{
    struct Case {
        const char *ext;
        // Bytes the file must contain at magicOffset. Left empty for TIFF, which has two valid
        // beginnings and is checked separately.
        QByteArray magic;
        // HEIC files open with a four-byte box size, so their "ftyp" mark starts at 4.
        int magicOffset;
    };
    const QByteArray jpeg("\xff\xd8\xff", 3);
    const QByteArray png("\x89PNG\r\n\x1a\n", 8);
    const RgbaImage image = opaque(rgbaFixture(24, 16));
    QTemporaryDir dir;
    // Unknown and empty extensions fall back to PNG, and so does "webp": its expected signature is
    // PNG's. Mixed case shows that matching ignores it.
    for (const Case &c :
         {Case{"jpg", jpeg, 0}, Case{"JPG", jpeg, 0}, Case{"jpeg", jpeg, 0}, Case{"Jpeg", jpeg, 0},
          Case{"heic", "ftypheic", 4}, Case{"HEIF", "ftypheic", 4}, Case{"tif", "", 0}, Case{"TIFF", "", 0},
          Case{"bmp", "BM", 0}, Case{"BMP", "BM", 0}, Case{"gif", "GIF8", 0}, Case{"png", png, 0}, Case{"webp", png, 0},
          Case{"WEBP", png, 0}, Case{"xyz", png, 0}, Case{"", png, 0}}) {
        SCOPED_TRACE(c.ext);
        // The path's own suffix must not matter.
        const QString path = dir.filePath(QString("out-%1.data").arg(QString::fromLatin1(c.ext)));
        const EncodeResult result = encodeImage(image, path, QString::fromLatin1(c.ext), 10);
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        EXPECT_TRUE(result.message.isEmpty());

        const QByteArray bytes = readAll(path);
        if (c.magic.isEmpty()) {
            // TIFF may be little-endian (II) or big-endian (MM). The explicit length of 4 keeps
            // the zero byte, which would otherwise end the string early.
            EXPECT_TRUE(bytes.startsWith(QByteArray("II*\0", 4)) || bytes.startsWith(QByteArray("MM\0*", 4)));
        } else {
            EXPECT_EQ(bytes.mid(c.magicOffset, c.magic.size()), c.magic);
        }

        const vips::VImage written = loadVips(path);
        EXPECT_EQ(QSize(written.width(), written.height()), QSize(24, 16));
        EXPECT_EQ(vips_image_get_n_pages(written.get_image()), 1);
        const std::optional<RgbaImage> decoded = decodeUpright(path);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(QSize(decoded->width, decoded->height), QSize(24, 16));
    }
}

TEST(EncodeImage, CompressionSetsLossyQuality)
{
    // Noise, so the quality setting has something to throw away.
    RgbaImage image = RgbaImage::allocate(96, 64);
    // A fixed seed gives the same noise on each run, so the size comparisons below are repeatable.
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < image.byteCount(); ++i) {
        // Unsigned arithmetic wraps modulo 2^32, as this kind of generator needs. The top eight
        // bits are used because the low bits of such a sequence repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        image.pixels.get()[i] = (i % 4 == 3) ? 255 : std::uint8_t(seed >> 24);
    }
    QTemporaryDir dir;
    int counter = 0;
    // Numbers its files so that no call overwrites an earlier one, and returns the bytes for
    // comparison. A failed encode is reported here, with its extension and compression, and does
    // not end the test.
    const auto encoded = [&](const char *ext, double compression) {
        const QString path = dir.filePath(QString("q%1").arg(++counter));
        const EncodeResult result = encodeImage(image, path, QString::fromLatin1(ext), compression);
        EXPECT_TRUE(result.ok) << ext << " " << compression << ": " << result.message.toStdString();
        return readAll(path);
    };

    const QByteArray best = encoded("jpg", 0);
    const QByteArray worst = encoded("jpg", 100);
    // Asks for less than half the size, not merely a smaller file, so a quality setting that
    // hardly took effect would fail.
    EXPECT_LT(encoded("jpg", 90).size() * 2, best.size());
    EXPECT_EQ(encoded("JPG", 90), encoded("jpg", 90));
    EXPECT_EQ(encoded("jpg", 97), worst);
    EXPECT_EQ(encoded("jpg", 150), worst);
    // 94 maps to 0.06, just above the 0.05 floor, so its file must still differ from the one at
    // 100. This pins where the clamping starts.
    EXPECT_NE(encoded("jpg", 94), worst);
    EXPECT_EQ(encoded("jpg", -3), best);
    EXPECT_EQ(encoded("jpg", std::numeric_limits<double>::quiet_NaN()), best);
    EXPECT_LT(encoded("HEIC", 90).size() * 2, encoded("heic", 0).size());

    // Lossless formats ignore it.
    for (const char *ext : {"png", "tif"}) {
        SCOPED_TRACE(ext);
        const QString path = dir.filePath(QString("lossless.%1").arg(ext));
        ASSERT_TRUE(encodeImage(image, path, QString::fromLatin1(ext), 100).ok);
        const std::optional<RgbaImage> back = decodeUpright(path);
        ASSERT_TRUE(back.has_value());
        // Noise at compression 100 leaves nowhere for loss to hide: a single changed byte makes
        // the comparison fail.
        EXPECT_TRUE(samePixels(*back, image));
    }
}

TEST(EncodeImage, LosslessRoundTripKeepsStraightAlpha)
{
    QTemporaryDir dir;
    // The source goes through libvips' own PNG writer first, as a real input would.
    const RgbaImage fixture = rgbaFixture(37, 23);
    const QString source = dir.filePath("source.png");
    // new_from_memory borrows the pixels, so fixture must stay alive until write_to_target has
    // pulled them through the writer.
    vips::VImage::new_from_memory(fixture.pixels.get(), fixture.byteCount(), fixture.width, fixture.height, 4,
                                  VIPS_FORMAT_UCHAR)
            .write_to_target(".png", vips::VTarget::new_to_file(QFile::encodeName(source).constData()));
    const std::optional<RgbaImage> decoded = decodeUpright(source);
    ASSERT_TRUE(decoded.has_value());
    // Shows that reading is exact before writing is tested; a mismatch in the loop then points at
    // encodeImage rather than at decodeUpright.
    ASSERT_TRUE(samePixels(*decoded, fixture));

    // "webp" belongs in a lossless list because that extension produces a PNG here.
    for (const char *ext : {"png", "PNG", "webp", "tif", "tiff"}) {
        SCOPED_TRACE(ext);
        const QString path = dir.filePath(QString("again.%1").arg(ext));
        const EncodeResult result = encodeImage(*decoded, path, QString::fromLatin1(ext), 50);
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        const std::optional<RgbaImage> again = decodeUpright(path);
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(samePixels(*again, *decoded));
    }
}

TEST(EncodeImage, EmbedsTheImageProfile)
{
    const QByteArray profile = srgbProfile();
    ASSERT_FALSE(profile.isEmpty());
    QTemporaryDir dir;
    for (const char *ext : {"jpg", "png", "tif", "heic"}) {
        SCOPED_TRACE(ext);
        RgbaImage image = opaque(rgbaFixture(16, 16));
        const QString plain = dir.filePath(QString("plain.%1").arg(ext));
        ASSERT_TRUE(encodeImage(image, plain, QString::fromLatin1(ext), 0).ok);
        // get_typeof returns 0 for a field that does not exist. The untagged file is the control:
        // it shows that the profile found in the tagged one came from the image and is not added
        // by default.
        EXPECT_EQ(loadVips(plain).get_typeof(VIPS_META_ICC_NAME), 0u);

        image.iccProfile = profile;
        const QString tagged = dir.filePath(QString("tagged.%1").arg(ext));
        ASSERT_TRUE(encodeImage(image, tagged, QString::fromLatin1(ext), 0).ok);
        const std::optional<RgbaImage> back = decodeUpright(tagged);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->iccProfile, profile);
    }
}

TEST(EncodeImage, SourceMetadataDoesNotCarryOver)
{
    QTemporaryDir dir;
    // A camera-like source: EXIF with an orientation and a maker string.
    const QString source = dir.filePath("camera.jpg");
    {
        // The lambda runs on the spot and gives an empty path if the fixture could not be written,
        // which leaves loadVips no bytes to decode.
        vips::VImage image = loadVips([&] {
            const QString plain = dir.filePath("plain.jpg");
            return writeTestImage(plain, 40, 30) ? plain : QString();
        }());
        // libvips images can share their metadata, so they are copied before fields are set on
        // them.
        image = image.copy();
        image.set(VIPS_META_ORIENTATION, 6);
        image.set("exif-ifd0-Make", "QuorelTestCamera");
        image.write_to_target(".jpg", vips::VTarget::new_to_file(QFile::encodeName(source).constData()));
        // These two checks make sure the source really carries the maker string and the
        // orientation. Without them the checks on the outputs could pass simply because there was
        // nothing to carry over.
        ASSERT_TRUE(readAll(source).contains("QuorelTestCamera"));
        ASSERT_EQ(vips_image_get_orientation(loadVips(source).get_image()), 6);
    }
    const std::optional<RgbaImage> decoded = decodeUpright(source);
    ASSERT_TRUE(decoded.has_value());
    // Orientation 6 is a quarter turn, so the stored 40 x 30 comes out as 30 x 40 with the turn
    // already applied to the pixels.
    ASSERT_EQ(QSize(decoded->width, decoded->height), QSize(30, 40));

    for (const char *ext : {"jpg", "png", "tif", "heic", "gif", "bmp"}) {
        SCOPED_TRACE(ext);
        const QString path = dir.filePath(QString("out.%1").arg(ext));
        ASSERT_TRUE(encodeImage(*decoded, path, QString::fromLatin1(ext), 10).ok);
        // Searches the raw bytes, so the result does not depend on which metadata block the string
        // might have ended up in.
        EXPECT_FALSE(readAll(path).contains("QuorelTestCamera"));
        const vips::VImage written = loadVips(path);
        // libvips reports 1, meaning upright, both for an explicit tag of 1 and for a file with no
        // orientation at all.
        EXPECT_EQ(vips_image_get_orientation(written.get_image()), 1);
        // Upright already: reading it back must not turn it again.
        const std::optional<RgbaImage> back = decodeUpright(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(QSize(back->width, back->height), QSize(30, 40));
    }
}

TEST(EncodeImage, JpegPutsTransparencyOnWhite)
{
    RgbaImage image = RgbaImage::allocate(16, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            std::uint8_t *p = image.pixels.get() + y * image.rowBytes() + x * 4;
            // Left half: black but fully transparent; right half: opaque dark blue.
            const bool left = x < 8;
            // Black under zero alpha is the telling case: an encoder that merely dropped the alpha
            // channel would leave this half black instead of white.
            p[0] = 0;
            p[1] = 0;
            p[2] = left ? 0 : 128;
            p[3] = left ? 0 : 255;
        }
    }
    QTemporaryDir dir;
    const QString path = dir.filePath("flat.jpg");
    ASSERT_TRUE(encodeImage(image, path, "jpg", 0).ok);
    const std::optional<RgbaImage> back = decodeUpright(path);
    ASSERT_TRUE(back.has_value());
    // Row 8, columns 2 and 13: both lie well away from the border at x = 8, where JPEG loss could
    // bleed one half into the other. The tolerances cover what loss remains.
    const std::uint8_t *left = back->pixels.get() + 8 * back->rowBytes() + 2 * 4;
    const std::uint8_t *right = back->pixels.get() + 8 * back->rowBytes() + 13 * 4;
    EXPECT_GE(left[0], 245);
    EXPECT_GE(left[1], 245);
    EXPECT_GE(left[2], 245);
    EXPECT_LE(right[0], 10);
    EXPECT_LE(right[1], 10);
    EXPECT_NEAR(right[2], 128, 10);
}

// Our JPEG writer and libvips' saver make the same image data from the same pixels, at a quality
// that keeps the chroma whole and at one that halves it; transparency goes over white, rounded.
TEST(EncodeImage, JpegImageDataIsWhatLibvipsWritesForTheSameQuality)
{
    QTemporaryDir dir;
    // Neither 301 nor 203 is a multiple of 8, so the partly filled blocks at the right and bottom
    // edges have to match as well.
    const RgbaImage translucent = rgbaFixture(301, 203);
    const RgbaImage solid = opaque(rgbaFixture(301, 203));
    // What libvips writes starts with its own EXIF block, ours with a JFIF one: compared from the
    // first quantisation table on.
    auto imageData = [](const QByteArray &file) { return file.mid(file.indexOf("\xff\xdb")); };
    for (const int compression : {10, 25}) {
        SCOPED_TRACE(compression);
        const QString path = dir.filePath(QStringLiteral("ours-%1.jpg").arg(compression));
        ASSERT_TRUE(encodeImage(solid, path, "jpg", compression).ok);
        // JPEG has no alpha, so the first three bands are taken out and marked as sRGB for the
        // saver to read them as colour. The pixels of solid are borrowed, not copied, until the
        // save below has run.
        const vips::VImage rgb = vips::VImage::new_from_memory(solid.pixels.get(), solid.byteCount(), solid.width,
                                                               solid.height, 4, VIPS_FORMAT_UCHAR)
                                         .extract_band(0, vips::VImage::option()->set("n", 3))
                                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        void *buffer = nullptr;
        size_t length = 0;
        // Q is the same setting on a scale of 100: compression 10 gives 90 and 25 gives 75.
        // Optimised Huffman tables must be requested, since the comparison is byte for byte. The
        // trailing nullptr ends the option list.
        ASSERT_EQ(vips_jpegsave_buffer(rgb.get_image(), &buffer, &length, "Q", 100 - compression, "optimize_coding",
                                       TRUE, nullptr),
                  0);
        const QByteArray theirs(static_cast<const char *>(buffer), qsizetype(length));
        // The saver hands over ownership of the buffer, which is released with GLib's g_free once
        // theirs holds its own copy.
        g_free(buffer);
        const QByteArray ours = imageData(readAll(path));
        // Without a minimum size, two empty results would compare as equal and the check would
        // prove nothing.
        ASSERT_GT(ours.size(), 1000);
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of dumping
        // both files.
        EXPECT_TRUE(ours == imageData(theirs)) << ours.size() << " bytes against " << imageData(theirs).size();
    }

    // Blended before encoding: the same file as the pixels blended here, at a quality where the
    // encoder itself changes nothing of a flat colour.
    RgbaImage blended = RgbaImage::allocate(translucent.width, translucent.height);
    for (std::size_t i = 0; i < translucent.byteCount(); i += 4) {
        const unsigned alpha = translucent.pixels.get()[i + 3];
        for (int c = 0; c < 3; ++c) {
            // The usual blend over white with straight alpha. Colour 100 at alpha 51 gives (100 *
            // 51 + 255 * 204) / 255 = 224. Alpha 0 gives 255 and alpha 255 leaves the colour
            // alone.
            const double exact = (translucent.pixels.get()[i + c] * alpha + 255.0 * (255 - alpha)) / 255.0;
            // Rounds to the nearest value; a plain cast would truncate and come out one too low
            // for many pixels.
            blended.pixels.get()[i + c] = std::uint8_t(std::lround(exact));
        }
        blended.pixels.get()[i + 3] = 255;
    }
    const QString overWhite = dir.filePath("over-white.jpg");
    const QString preBlended = dir.filePath("pre-blended.jpg");
    ASSERT_TRUE(encodeImage(translucent, overWhite, "jpg", 0).ok);
    ASSERT_TRUE(encodeImage(blended, preBlended, "jpg", 0).ok);
    // Both files come from encodeImage, so the whole files can be compared here, headers included.
    EXPECT_EQ(readAll(overWhite), readAll(preBlended));
}

TEST(EncodeImage, FailuresSayWhatWentWrong)
{
    QTemporaryDir dir;
    // A folder whose name looks like a valid output file, so only opening it for writing can
    // reveal the problem.
    const QString folder = dir.filePath("a folder.png");
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Case {
        const char *name;
        RgbaImage image;
        QString path;
        QString ext;
        QString message;
    };
    // Two messages are told apart: "Cannot create" when the destination cannot be opened or the
    // image is empty, "Failed to encode" when the encoder itself gives up. Both repeat the
    // extension in the case it was passed, hence ".JPG" in the first.
    Case cases[] = {
            {"missing folder", opaque(rgbaFixture(8, 8)), dir.filePath("no/such/folder/out.jpg"), "JPG",
             "Cannot create image encoder for .JPG."},
            {"destination is a folder", opaque(rgbaFixture(8, 8)), folder, "png",
             "Cannot create image encoder for .png."},
            {"empty image", RgbaImage{}, dir.filePath("empty.webp"), "webp", "Cannot create image encoder for .webp."},
            // Wider than JPEG allows.
            {"too wide", opaque(rgbaFixture(70000, 1)), dir.filePath("wide.jpeg"), "jpeg",
             "Failed to encode output image as .jpeg."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const EncodeResult result = encodeImage(c.image, c.path, c.ext, 0);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, c.message);
        // libvips gathers error text in one shared buffer. Anything left there would turn up in
        // the message of a later, unrelated failure.
        EXPECT_STREQ(vips_error_buffer(), "");
    }
}

TEST(EncodeImage, NamesAreTakenLiterally)
{
    QTemporaryDir dir;
    const RgbaImage image = opaque(rgbaFixture(12, 10));
    // libvips reads a trailing [...] in a file name as save options. The bracketed names would
    // then lose part of their text or change the settings, so the file must exist under the exact
    // name given.
    for (const QString &name : {QString("with space.png"), QString::fromUtf8("Ünïcødé 日本.jpg"), QString("a[Q=1].jpg"),
                                QString("b.png[compression=0]")}) {
        SCOPED_TRACE(name.toStdString());
        const QString path = dir.filePath(name);
        // section() takes what follows the last dot. For "b.png[compression=0]" that would be
        // "png[compression=0]", which is why the extension is given outright there.
        ASSERT_TRUE(encodeImage(image, path, name.endsWith(']') ? "png" : name.section('.', -1), 0).ok);
        EXPECT_TRUE(QFile::exists(path));
        const std::optional<RgbaImage> back = decodeUpright(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(QSize(back->width, back->height), QSize(12, 10));
    }
}

namespace {

// Wraps an image in memory as a source of rows. The callback keeps a reference to image, so image
// must outlive the returned RowImage.
quorel::codec::RowImage rowsOf(const RgbaImage &image)
{
    quorel::codec::RowImage rows;
    rows.width = image.width;
    rows.height = image.height;
    rows.iccProfile = image.iccProfile;
    // Worked out in advance from the whole image, because an encoder that receives rows in bands
    // cannot know whether a later one holds transparency.
    rows.opaque = quorel::codec::isOpaque({image.pixels.get(), image.width, image.height, image.rowBytes()});
    // Copies count rows starting at first into out, packed with the image's own row length.
    // Returning true means the rows were delivered; false stops the write. The factors are widened
    // before multiplying so that large images do not overflow int.
    rows.rows = [&image](int first, int count, std::uint8_t *out) {
        std::memcpy(out, image.pixels.get() + std::ptrdiff_t(first) * image.rowBytes(),
                    std::size_t(count) * std::size_t(image.rowBytes()));
        return true;
    };
    return rows;
}

} // namespace

// Rows handed over a band at a time make the file the whole image makes, in every format; a write
// stopped part-way by the rows or by the progress leaves no file, and a place that cannot take a
// file says so.
TEST(EncodeImageRows, SameFileAsTheWholeImageAndNoFileWhenStopped)
{
    QTemporaryDir dir;
    RgbaImage withProfile = opaque(rgbaFixture(300, 200));
    withProfile.iccProfile = srgbProfile();
    // One image with varying alpha and no profile, one opaque with a profile, so both paths
    // through the formats are compared.
    const RgbaImage images[] = {rgbaFixture(300, 200), std::move(withProfile)};
    for (const RgbaImage &image : images) {
        for (const QString extension : {"png", "jpg", "tiff", "heic", "gif", "bmp"}) {
            SCOPED_TRACE(extension.toStdString() + (image.iccProfile.isEmpty() ? "" : " with a profile"));
            const QString whole = dir.filePath("whole." + extension);
            const QString rows = dir.filePath("rows." + extension);
            ASSERT_TRUE(encodeImage(image, whole, extension, 30).ok);
            int lastReport = 0;
            ASSERT_TRUE(quorel::codec::encodeImageRows(rowsOf(image), rows, extension, 30, [&](int done) {
                            lastReport = done;
                            return true;
                        }).ok);
            // Progress counts finished rows, so the last report must equal the full height.
            EXPECT_EQ(lastReport, image.height);
            EXPECT_EQ(readAll(rows), readAll(whole));
        }
    }

    // Three bands of rows, so a stop can come after the file has begun.
    const RgbaImage tall = rgbaFixture(256, 3000);
    struct Case {
        const char *name;
        // When set, the row callback is replaced by one that succeeds at first and then returns
        // false.
        bool rowsFail;
        QString path;
        quorel::codec::PngProgress progress;
        QString message;
    };
    const Case cases[] = {
            {"rows fail", true, dir.filePath("failing.png"), {}, "Failed to encode output image as .png."},
            {"progress stops", false, dir.filePath("stopped.png"), [](int) { return false; },
             "Failed to encode output image as .png."},
            {"missing folder",
             false,
             dir.filePath("no/such/folder/out.png"),
             {},
             "Cannot create image encoder for .png."},
    };
    for (const Case &c : cases) {
        for (const QString extension : {"png", "jpg"}) {
            SCOPED_TRACE(c.name + (" as " + extension.toStdString()));
            // Drops "png" but keeps the dot, so that one table serves both formats; the expected
            // message is adapted in the same way below.
            const QString path = c.path.chopped(3) + extension;
            quorel::codec::RowImage image = rowsOf(tall);
            if (c.rowsFail) {
                // Past PNG's eight sample bands and the first band of the image; past JPEG's first band.
                image.rows = [calls = std::make_shared<std::atomic_int>(0), png = extension == "png",
                              good = image.rows](int first, int count, std::uint8_t *out) {
                    // For PNG the tenth call is the first to fail. The counter sits behind a
                    // shared pointer because copies of the callback must count together, and is
                    // atomic so that calls from several threads are counted correctly. For JPEG
                    // only the band starting at row 0 succeeds. Calls that pass go on to the
                    // original callback, captured before it is replaced.
                    return (png ? ++*calls <= 9 : first == 0) && good(first, count, out);
                };
            }
            const EncodeResult result = quorel::codec::encodeImageRows(image, path, extension, 0, c.progress);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.message, QString(c.message).replace(".png", "." + extension));
            // Holds for the stopped writes as well as for the missing folder: a partial file must
            // not be mistaken for a finished one.
            EXPECT_FALSE(QFile::exists(path));
            EXPECT_STREQ(vips_error_buffer(), "");
        }
    }
}
