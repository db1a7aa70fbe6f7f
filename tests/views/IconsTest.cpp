/*
 * Checks that symbol names turn into tinted, sharp pixmaps and icons, and that unknown names or
 * empty sizes give null results. Names map to SVG files in the resources, which are drawn in the
 * requested colour at logical size times scale. The tests judge the pixels themselves through a
 * few helpers that look at colour and opacity. One test gathers the names used by the models,
 * modes, statuses and themes, so a new name there without an entry in the table fails here.
 */
#include "views/Icons.h"

#include "models/ItemProcessingStatus.h"
#include "engine/OptionEnums.h"
#include "engine/UpscaleModel.h"
#include "theme/AppTheme.h"

#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>

using namespace quorel;

namespace {

// The three channels lie far apart, so a mix-up of red, green and blue cannot pass within the
// tolerance of isNear.
const QColor kTint(0xFF, 0x2D, 0x55);

bool isNear(const QColor &a, const QColor &b)
{
    // Edge pixels are stored premultiplied, so their colour comes back a few levels off.
    return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4 && std::abs(a.blue() - b.blue()) <= 4;
}

// True when the drawing has ink and all of its ink (pixels at least half opaque) is `color`.
bool isInkedIn(const QImage &image, const QColor &color)
{
    // Stays false for a blank drawing, so an icon that renders nothing fails instead of passing
    // for want of wrong pixels.
    bool inked = false;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // The fainter a premultiplied pixel, the more its colour suffers from rounding, so
            // pixels under half opacity are not judged.
            if (pixel.alpha() < 128)
                continue;
            if (!isNear(pixel, color))
                return false;
            inked = true;
        }
    }
    return inked;
}

// The strongest opacity found, or 0 for an empty image. Edges are faint in any drawing, so the
// peak is what shows how opaque the ink is.
int maxAlpha(const QImage &image)
{
    int result = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            result = std::max(result, image.pixelColor(x, y).alpha());
    }
    return result;
}

// Ink in a corner would suggest a filled background or a drawing that is cut off.
bool cornersAreTransparent(const QImage &image)
{
    const int r = image.width() - 1;
    const int b = image.height() - 1;
    return image.pixelColor(0, 0).alpha() == 0 && image.pixelColor(r, 0).alpha() == 0
        && image.pixelColor(0, b).alpha() == 0 && image.pixelColor(r, b).alpha() == 0;
}

} // namespace

TEST(IconsTest, EverySymbolRendersTintedAtEverySizeAndScale)
{
    struct Scale {
        int logicalPx;
        qreal dpr;
    };
    // Whole and fractional scales, giving 16, 26, 30 and 35 device pixels.
    const Scale scales[] = {{16, 1.0}, {13, 2.0}, {20, 1.5}, {28, 1.25}};
    const QStringList names = Icons::symbolNames();
    ASSERT_FALSE(names.isEmpty());
    for (const QString &name : names) {
        const QString lucide = Icons::lucideName(name);
        SCOPED_TRACE((name + QStringLiteral(" -> ") + lucide).toStdString());
        // Stops here for a name without a mapping, since the file and pixmap checks below would
        // only repeat the failure.
        ASSERT_FALSE(lucide.isEmpty());
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/icons/%1.svg").arg(lucide)));
        for (const Scale &s : scales) {
            SCOPED_TRACE(std::to_string(s.logicalPx) + " @" + std::to_string(s.dpr));
            const QPixmap pixmap = Icons::pixmap(name, kTint, s.logicalPx, s.dpr);
            ASSERT_FALSE(pixmap.isNull());
            const int devicePx = int(std::lround(s.logicalPx * s.dpr));
            // The pixmap is measured in device pixels and carries its scale, so 20 at 1.5 is 30
            // pixels wide yet still takes up 20 on screen.
            EXPECT_EQ(pixmap.size(), QSize(devicePx, devicePx));
            EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), s.dpr);
            const QImage image = pixmap.toImage();
            EXPECT_TRUE(isInkedIn(image, kTint));
            EXPECT_TRUE(cornersAreTransparent(image));
        }
    }
}

TEST(IconsTest, EverySymbolTheModelsNameIsInTheTable)
{
    // Collected from the code that hands out names, not from a list written here, so names changed
    // there are checked without touching this test.
    QStringList used;
    for (const UpscaleModel &model : UpscaleModel::allModels())
        used << model.iconName;
    for (ProcessingMode mode : EnumCases<ProcessingMode>::all)
        used << iconName(mode);
    for (const ItemProcessingStatus &status : {ItemProcessingStatus::idle(), ItemProcessingStatus::queued(),
                                               ItemProcessingStatus::processing(), ItemProcessingStatus::completed(),
                                               ItemProcessingStatus::failed(QStringLiteral("x")), ItemProcessingStatus::cancelled()})
        used << status.iconName();
    for (AppTheme theme : {AppTheme::system, AppTheme::light, AppTheme::dark})
        used << iconName(theme);
    for (const QString &name : used) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(Icons::symbolNames().contains(name));
        EXPECT_FALSE(Icons::pixmap(name, kTint, 16).isNull());
    }
}

TEST(IconsTest, UnknownSymbolsGiveNothing)
{
    // Near misses as well as an empty name: lookup is exact, with no folding of case, no trimming
    // of spaces and no guess at a similar name.
    for (const char *name : {"", "sparkle", "Sparkles", "photo.badge.minus", "sparkles "}) {
        SCOPED_TRACE(name);
        const QString symbol = QString::fromLatin1(name);
        EXPECT_TRUE(Icons::lucideName(symbol).isEmpty());
        EXPECT_TRUE(Icons::pixmap(symbol, kTint, 16, 2.0).isNull());
        EXPECT_TRUE(Icons::icon(symbol, kTint).isNull());
    }
}

TEST(IconsTest, DegenerateSizesGiveNothing)
{
    // A zero size or a zero scale leaves no pixels to draw, and the answer must be a null pixmap
    // even though the name is known.
    EXPECT_TRUE(Icons::pixmap(QStringLiteral("sparkles"), kTint, 0).isNull());
    EXPECT_TRUE(Icons::pixmap(QStringLiteral("sparkles"), kTint, 16, 0.0).isNull());
}

TEST(IconsTest, IconIsCrispAtTheRequestedScale)
{
    const QIcon icon = Icons::icon(QStringLiteral("folder.badge.plus"), kTint);
    ASSERT_FALSE(icon.isNull());
    for (qreal dpr : {1.0, 2.0, 3.0}) {
        SCOPED_TRACE(dpr);
        // The icon is not told the scale when it is made, so it has to draw for the one asked for
        // here: 18 at 2.0 must give 36 real pixels, not 18 stretched.
        const QPixmap pixmap = icon.pixmap(QSize(18, 18), dpr);
        EXPECT_EQ(pixmap.size(), QSize(18, 18) * dpr);
        EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), dpr);
        EXPECT_TRUE(isInkedIn(pixmap.toImage(), kTint));
    }
}

TEST(IconsTest, DisabledIconIsFainter)
{
    const QIcon icon = Icons::icon(QStringLiteral("play.fill"), kTint);
    const int normal = maxAlpha(icon.pixmap(QSize(24, 24), 1.0, QIcon::Normal).toImage());
    const int disabled = maxAlpha(icon.pixmap(QSize(24, 24), 1.0, QIcon::Disabled).toImage());
    // The normal icon must reach full opacity somewhere, otherwise a faint disabled one would
    // prove little.
    EXPECT_EQ(normal, 255);
    EXPECT_LT(disabled, 128);
    // Fainter must not mean gone: a disabled icon still has to be visible.
    EXPECT_GT(disabled, 0);
}

TEST(IconsTest, TranslucentTintKeepsItsOpacity)
{
    const QColor secondary(0, 0, 0, 128);
    const QImage image = Icons::pixmap(QStringLiteral("circle"), secondary, 24, 2.0).toImage();
    // The tint's own opacity is the ceiling for the ink. One level of slack allows for rounding
    // while drawing.
    EXPECT_NEAR(maxAlpha(image), 128, 1);
}

TEST(IconsTest, RepeatedRequestsShareOnePixmap)
{
    const QPixmap first = Icons::pixmap(QStringLiteral("globe"), kTint, 14, 2.0);
    // Equal cache keys mean that both pixmaps share the same data. Comparing pixels would also
    // pass if the icon had been drawn twice.
    EXPECT_EQ(Icons::pixmap(QStringLiteral("globe"), kTint, 14, 2.0).cacheKey(), first.cacheKey());
    const QPixmap otherColor = Icons::pixmap(QStringLiteral("globe"), QColor(Qt::blue), 14, 2.0);
    // The colour has to be part of what identifies a stored pixmap, or the second caller would get
    // the first one's tint.
    EXPECT_NE(otherColor.cacheKey(), first.cacheKey());
    EXPECT_TRUE(isInkedIn(otherColor.toImage(), QColor(Qt::blue)));
}
