/*
 * Checks that loadThumbnail turns image files into upright RGBA8888 pictures that fit a square box
 * and are not enlarged. Each test writes its own file into a temporary directory, loads it back
 * and compares the size or a few sampled pixels. Turning is tested with a gradient whose corners
 * differ, so a wrong turn shows up as a colour error; colour conversion is tested with small ramps
 * built directly in libvips. The remaining tests pass in cut files, an absurd declared size and
 * non-positive box sizes, where a null image is an accepted or required answer.
 */
#include "codec/Thumbnail.h"
#include "engine/DeclaredSizePng.h"
#include "support/TestSupport.h"

#include <QColor>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <vips/vips8>

using namespace quorel;

using quorel::codec::loadThumbnail;
using quorel::test::writeHeif;
using quorel::test::writeTestImage;

namespace {

// Stored corners of the test gradient as (red, green): red follows x, green follows y.
constexpr int kLow = 0;
constexpr int kHigh = 255;

// Two opposite corners are enough here: the four turns used put four different (red, green) pairs
// at the top-left.
struct Corners {
    int topLeftRed, topLeftGreen, bottomRightRed, bottomRightGreen;
};

// Which stored corner lands top-left once the picture is turned upright.
Corners uprightCorners(int orientation)
{
    switch (orientation) {
    case 3: return {kHigh, kHigh, kLow, kLow};   // half turn: bottom-right comes up
    case 6: return {kLow, kHigh, kHigh, kLow};   // quarter turn clockwise: bottom-left
    case 8: return {kHigh, kLow, kLow, kHigh};   // quarter turn anticlockwise: top-right
    default: return {kLow, kLow, kHigh, kHigh};
    }
}

// The orientation is the EXIF number; 0 expects the stored layout back unturned.
struct ThumbCase {
    const char *ext;
    int orientation;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ThumbCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ThumbCase &c, std::ostream *os)
{
    *os << c.ext << " orientation " << c.orientation;
}

class UprightThumbnailTest : public ::testing::TestWithParam<ThumbCase> {};

TEST_P(UprightThumbnailTest, FitsTheBoxAndIsTurnedUpright)
{
    const ThumbCase c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QString("t.%1").arg(c.ext));
    ASSERT_TRUE(writeTestImage(path, 640, 480, c.orientation));

    const QImage thumb = loadThumbnail(path, 128);
    ASSERT_FALSE(thumb.isNull());
    EXPECT_EQ(thumb.format(), QImage::Format_RGBA8888);
    // Orientations 5 to 8 swap width and height: 640x480 stands upright as 480x640, and scaling by
    // 128/640 gives 96x128 with no rounding.
    const bool quarterTurn = c.orientation >= 5;
    EXPECT_EQ(thumb.size(), quarterTurn ? QSize(96, 128) : QSize(128, 96));

    // Lossy codecs and the shrink soften the corners; a wrong turn is off by ~255.
    const Corners want = uprightCorners(c.orientation);
    // Sampling one pixel in from the edge avoids the outermost pixels, while the gradient there is
    // still only a few steps from its extreme value.
    const QColor topLeft = thumb.pixelColor(1, 1);
    const QColor bottomRight = thumb.pixelColor(thumb.width() - 2, thumb.height() - 2);
    EXPECT_NEAR(topLeft.red(), want.topLeftRed, 40);
    EXPECT_NEAR(topLeft.green(), want.topLeftGreen, 40);
    EXPECT_NEAR(bottomRight.red(), want.bottomRightRed, 40);
    EXPECT_NEAR(bottomRight.green(), want.bottomRightGreen, 40);
    // Blue is 64 all over the gradient, so swapped red and blue channels would read 0 or 255 here
    // and miss the tolerance.
    EXPECT_NEAR(topLeft.blue(), 64, 40);
    EXPECT_EQ(topLeft.alpha(), 255);
}

INSTANTIATE_TEST_SUITE_P(Formats, UprightThumbnailTest, ::testing::Values(
    ThumbCase{"jpg", 0}, ThumbCase{"jpg", 3}, ThumbCase{"jpg", 6}, ThumbCase{"jpg", 8},
    ThumbCase{"png", 0}, ThumbCase{"png", 6},
    ThumbCase{"webp", 3}, ThumbCase{"webp", 8},
    ThumbCase{"tif", 6},
    ThumbCase{"heic", 0}, ThumbCase{"heic", 3}, ThumbCase{"heic", 6}, ThumbCase{"heic", 8}),
    [](const auto &info) { return QString("%1_%2").arg(info.param.ext).arg(info.param.orientation).toStdString(); });

TEST(Thumbnail, SmallImagesAreNotEnlarged)
{
    QTemporaryDir dir;
    for (const char *ext : {"jpg", "png", "webp", "heic"}) {
        SCOPED_TRACE(ext);
        const QString path = dir.filePath(QString("small.%1").arg(ext));
        ASSERT_TRUE(writeTestImage(path, 40, 30, 6));
        // Stored as 40x30 with orientation 6, the picture is 30x40 upright. A box of 128 leaves
        // that size alone, while a box of 20 halves it to 15x20, which shows that shrinking still
        // happens.
        EXPECT_EQ(loadThumbnail(path, 128).size(), QSize(30, 40));
        EXPECT_EQ(loadThumbnail(path, 20).size(), QSize(15, 20));
    }
}

TEST(Thumbnail, HeifThumbnailItemIsIgnored)
{
    // The stored thumbnail item is solid red and big enough for libvips' own
    // thumbnailer to pick it; the real picture is the grey-ish gradient.
    QTemporaryDir dir;
    const QString gradient = dir.filePath("gradient.png");
    ASSERT_TRUE(writeTestImage(gradient, 800, 600));
    QImage red(800, 600, QImage::Format_RGB888);
    red.fill(Qt::red);
    const QString path = dir.filePath("with-item.heic");
    ASSERT_TRUE(writeHeif(path, QImage(gradient), 6, red, 320));

    const QImage thumb = loadThumbnail(path, 128);
    ASSERT_EQ(thumb.size(), QSize(96, 128));
    // The middle of the gradient stays in the middle however the picture is turned, so about (128,
    // 128, 64) is expected. The red item would give (255, 0, 0).
    const QColor centre = thumb.pixelColor(48, 64);
    EXPECT_NEAR(centre.red(), 128, 40);
    EXPECT_NEAR(centre.green(), 128, 40);
    EXPECT_NEAR(centre.blue(), 64, 40);
}

// Writes a 64x64 image with libvips; `make` builds it from a 64x64 uchar ramp 0..252.
template <typename Make>
QString writeVips(const QTemporaryDir &dir, const char *name, Make make, const char *options = "")
{
    const QString path = dir.filePath(name);
    // Band 0 of xyz holds the x coordinate, so the ramp runs from 0 to 63 * 4 = 252 and fits a
    // uchar. The multiplication widens the format, hence the cast.
    const vips::VImage ramp = (vips::VImage::xyz(64, 64)[0] * 4).cast(VIPS_FORMAT_UCHAR);
    // Save options are appended to the file name because write_to_file parses them from there.
    make(ramp).write_to_file((QFile::encodeName(path) + options).constData());
    return path;
}

TEST(Thumbnail, ConvertsToRgbaAndKeepsAlpha)
{
    using vips::VImage;
    QTemporaryDir dir;
    // Setting the interpretation only relabels the bands; no pixel value is converted.
    auto srgb = [](VImage image) {
        return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    };
    auto white = [](const VImage &ramp) { return ramp * 0 + 255; };

    struct Case {
        QString path;
        QColor left;  // expected at x = 0
        QColor right; // expected at the far right
    };
    const Case cases[] = {
        // Grey ramp, one band.
        {writeVips(dir, "grey.png", [](const VImage &ramp) { return ramp; }), QColor(0, 0, 0), QColor(252, 252, 252)},
        // Grey plus an alpha ramp.
        {writeVips(dir, "grey-alpha.png", [&](const VImage &ramp) {
             return (white(ramp)).bandjoin(ramp).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
         }),
         QColor(255, 255, 255, 0), QColor(255, 255, 255, 252)},
        // RGBA: red, opaque on the right only.
        {writeVips(dir, "rgba.png", [&](const VImage &ramp) {
             return srgb(white(ramp).bandjoin(ramp * 0).bandjoin(ramp * 0).bandjoin(ramp).cast(VIPS_FORMAT_UCHAR));
         }),
         QColor(255, 0, 0, 0), QColor(255, 0, 0, 252)},
        // 16-bit RGB: full-scale white must become 255, not 255/257.
        {writeVips(dir, "rgb16.png", [](const VImage &ramp) {
             return (ramp * 0 + 65535).bandjoin(ramp * 0 + 65535).bandjoin(ramp * 0 + 65535)
                 .cast(VIPS_FORMAT_USHORT).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
         }),
         QColor(255, 255, 255), QColor(255, 255, 255)},
        // Indexed PNG of a green ramp.
        {writeVips(dir, "indexed.png", [&](const VImage &ramp) {
             return srgb((ramp * 0).bandjoin(ramp).bandjoin(ramp * 0).cast(VIPS_FORMAT_UCHAR));
         }, "[palette]"),
         QColor(0, 0, 0), QColor(0, 252, 0)},
        // CMYK with no ink is white.
        {writeVips(dir, "cmyk.jpg", [](const VImage &ramp) {
             return (ramp * 0).bandjoin(ramp * 0).bandjoin(ramp * 0).bandjoin(ramp * 0).cast(VIPS_FORMAT_UCHAR)
                 .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
         }),
         QColor(255, 255, 255), QColor(255, 255, 255)},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Halving 64 to 32 columns blends neighbours: a plain average gives 2 for columns 0 and 4,
        // and 250 for 248 and 252. The tolerance of 12 covers that.
        const QImage thumb = loadThumbnail(c.path, 32);
        ASSERT_EQ(thumb.size(), QSize(32, 32));
        EXPECT_EQ(thumb.format(), QImage::Format_RGBA8888);
        // The pictures vary only along x, so any row would do; 16 is the middle one.
        for (const auto &[x, want] : {std::pair{0, c.left}, std::pair{31, c.right}}) {
            const QColor got = thumb.pixelColor(x, 16);
            SCOPED_TRACE(QString("x=%1 got %2,%3,%4,%5").arg(x).arg(got.red()).arg(got.green()).arg(got.blue()).arg(got.alpha()).toStdString());
            EXPECT_NEAR(got.alpha(), want.alpha(), 12);
            // Colour under full transparency is meaningless.
            if (want.alpha() > 0) {
                EXPECT_NEAR(got.red(), want.red(), 12);
                EXPECT_NEAR(got.green(), want.green(), 12);
                EXPECT_NEAR(got.blue(), want.blue(), 12);
            }
        }
    }
}

TEST(Thumbnail, TruncatedJpegDoesNotCrash)
{
    QTemporaryDir dir;
    const QString whole = dir.filePath("whole.jpg");
    ASSERT_TRUE(writeTestImage(whole, 600, 400));
    QFile file(whole);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    for (const double keep : {0.1, 0.5, 0.9}) {
        SCOPED_TRACE(keep);
        const QString cut = dir.filePath(QString("cut%1.jpg").arg(keep));
        ASSERT_TRUE(quorel::test::writeFile(cut, bytes.left(int(bytes.size() * keep))));
        const QImage thumb = loadThumbnail(cut, 128);
        // Partial pictures are fine; a wrong size is not.
        if (!thumb.isNull()) {
            // 400 * 128 / 600 is 85.3, hence a height of 85 even when only part of the picture
            // could be read.
            EXPECT_EQ(thumb.size(), QSize(128, 85));
        }
        // The libvips error buffer is shared by the whole process and keeps growing until cleared,
        // so text left by one load would also show up in later checks.
        EXPECT_STREQ(vips_error_buffer(), "");
    }
}

TEST(Thumbnail, AHeaderClaimingTooManyPixelsGetsNoThumbnail)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("declared.png");
    ASSERT_TRUE(quorel::test::writePngDeclaring(path, 100000, 100000));
    EXPECT_TRUE(loadThumbnail(path, 128).isNull()); // at once, not after shrinking 10^10 pixels
    EXPECT_STREQ(vips_error_buffer(), "");
}

TEST(Thumbnail, NonPositiveSizeGivesNullImage)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.jpg");
    // The file itself is a valid picture, so a null result below can only come from the box size.
    ASSERT_TRUE(writeTestImage(path, 10, 10));
    EXPECT_TRUE(loadThumbnail(path, 0).isNull());
    EXPECT_TRUE(loadThumbnail(path, -5).isNull());
}

} // namespace
