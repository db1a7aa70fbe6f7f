/*
 * Checks decoding for the screen: whole pictures shrunk to a size bound, and regions given as
 * fractions of the upright picture. Gradient fixtures are written to a temporary folder, decoded,
 * then judged by size and by the red value at chosen pixels, which shows both where a cut fell and
 * which way a picture was turned. The last test needs no files, since it checks only the step from
 * fractions to pixels.
 */
#include "codec/DisplayDecoder.h"

#include "support/TestSupport.h"

#include <QColor>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <vips/vips8>

using namespace quorel;

using namespace quorel::codec;
using quorel::test::writeFile;
using quorel::test::writeTestImage;

namespace {

// The test gradient's red channel follows x: 0 at the left edge, 255 at the right.
int redAt(const QImage &image, int x, int y)
{
    return QColor::fromRgba(image.pixel(x, y)).red();
}

} // namespace

TEST(DisplayDecoder, LargeImagesAreBoundedAndKeepTheirFullSize)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("big.jpg");
    ASSERT_TRUE(writeTestImage(path, 1200, 800));
    const DisplayImage decoded = decodeForDisplay(path, 256);
    // The longer side meets the bound and the other follows in proportion: 800 * 256 / 1200 =
    // 170.67, rounded to 171.
    EXPECT_EQ(decoded.image.size(), QSize(256, 171));
    EXPECT_EQ(decoded.fullSizePx, QSize(1200, 800));
    // Shrunk from the whole picture: the right edge is still the gradient's end.
    EXPECT_GT(redAt(decoded.image, 255, 85), 230);
}

TEST(DisplayDecoder, SmallImagesComeUprightAtTheirOwnSizeAndFailuresGiveNoImage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeTestImage(dir.filePath("turned.jpg"), 64, 48, 6));
    ASSERT_TRUE(writeFile(dir.filePath("text.png"), "not an image"));
    // Just the eight signature bytes: enough to be recognised as PNG, with no header or pixels
    // behind them.
    ASSERT_TRUE(writeFile(dir.filePath("cut.png"), QByteArray("\x89PNG\r\n\x1a\n", 8)));

    const DisplayImage turned = decodeForDisplay(dir.filePath("turned.jpg"));
    EXPECT_EQ(turned.image.size(), QSize(48, 64));
    EXPECT_EQ(turned.fullSizePx, QSize(48, 64));
    // A quarter turn clockwise brings the stored bottom-left corner (red 0) to the top-left.
    EXPECT_LT(redAt(turned.image, 1, 1), 40);

    for (const char *name : {"missing.png", "text.png", "cut.png"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(decodeForDisplay(dir.filePath(name)).image.isNull());
        EXPECT_TRUE(decodeRegion(dir.filePath(name), QRectF(0, 0, 1, 1), QSize(100, 100)).isNull());
    }
}

TEST(DisplayDecoder, RegionsAreCutFromTheUprightFullImageAndNeverEnlarged)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeTestImage(dir.filePath("plain.png"), 1000, 800));
    ASSERT_TRUE(writeTestImage(dir.filePath("turned.jpg"), 800, 1000, 8));
    ASSERT_TRUE(writeTestImage(dir.filePath("large.jpg"), 4000, 3200));
    struct Case {
        const char *name;
        const char *file;
        QRectF region;
        QSize maxPx;
        QSize expectedSize;
        int leftRed;  // red of the first column; the gradient's red grows along the stored x
        int rightRed; // red of the last column
    };
    // Sizes follow from the fractions. The left quarter is 250 x 400 pixels of 1000 x 800, halved
    // to 125 x 200 to fit a width of 125; the JPEG's quarter is 2000 x 1600, an eighth of which is
    // 250 x 200.
    const Case cases[] = {
            {"right half at full resolution", "plain.png", {0.5, 0, 0.5, 1}, {2000, 2000}, {500, 800}, 128, 255},
            {"left quarter scaled to fit", "plain.png", {0, 0.25, 0.25, 0.5}, {125, 1000}, {125, 200}, 0, 62},
            {"small output is not enlarged", "plain.png", {0.1, 0.1, 0.05, 0.05}, {1400, 900}, {50, 40}, 25, 38},
            // Orientation 8 turns the stored top edge to the left: red then grows bottom to top.
            {"turned image cut upright", "turned.jpg", {0, 0, 0.5, 1}, {2000, 2000}, {500, 800}, -1, -1},
            {"shrunk JPEG region", "large.jpg", {0.5, 0.5, 0.5, 0.5}, {250, 250}, {250, 200}, 128, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QImage region = decodeRegion(dir.filePath(c.file), c.region, c.maxPx);
        ASSERT_FALSE(region.isNull());
        EXPECT_EQ(region.size(), c.expectedSize);
        // A leftRed of -1 marks the turned picture, where red varies by row and has to be read at
        // the top and bottom instead.
        if (c.leftRed >= 0) {
            EXPECT_NEAR(redAt(region, 0, region.height() / 2), c.leftRed, 12);
            EXPECT_NEAR(redAt(region, region.width() - 1, region.height() / 2), c.rightRed, 12);
        } else {
            EXPECT_NEAR(redAt(region, region.width() / 2, 0), 255, 12);
            EXPECT_NEAR(redAt(region, region.width() / 2, region.height() - 1), 0, 12);
        }
    }
}

TEST(DisplayDecoder, RegionPixelsRoundOutwardsAndClipToTheImage)
{
    const QSize full(1000, 500);
    // The left edge 123.4 goes down to 123 and the right edge 373.4 up to 374, hence a width of
    // 251.
    EXPECT_EQ(regionPixels(QRectF(0.1234, 0.5, 0.25, 0.5), full), QRect(123, 250, 251, 250));
    EXPECT_EQ(regionPixels(QRectF(-0.5, -0.5, 1, 1), full), QRect(0, 0, 500, 250));
    EXPECT_TRUE(regionPixels(QRectF(1.2, 0, 0.5, 1), full).isEmpty());
    // A default QSize is -1 x -1, so an invalid size must give an empty rectangle too.
    EXPECT_TRUE(regionPixels(QRectF(0, 0, 1, 1), QSize()).isEmpty());
}
