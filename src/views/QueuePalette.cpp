/*
 * Resolves colours, fonts and icon sizes for a given scheme, taking them from ThemePalette or from
 * a pair of literals picked by dark(). The colour functions keep no copy of their own, so painting
 * code that asks again on each paint follows a scheme change by itself. setTextColor() and
 * setSymbol() store the colour in the label instead, so they have to be called again when the
 * scheme changes.
 */
#include "views/QueuePalette.h"

#include "theme/ThemeController.h"
#include "views/Icons.h"
#include "theme/ThemePalette.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>

#include <cmath>

namespace quorel {

namespace QueuePalette {

namespace {
bool dark(ColorScheme scheme) { return scheme == ColorScheme::dark; }
} // namespace

ColorScheme scheme()
{
    return ThemeController::shared().effectiveColorScheme();
}

// Backgrounds come from the application palette, so the queue sits flush with the other views.
QColor windowBackground(ColorScheme s) { return ThemePalette::palette(s).color(QPalette::Window); }
QColor controlBackground(ColorScheme s) { return ThemePalette::palette(s).color(QPalette::Base); }
// Alpha 217 of 255 is about 0.85, so a little of the background shows through the text.
QColor label(ColorScheme s) { return dark(s) ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217); }
QColor secondaryLabel(ColorScheme s) { return ThemePalette::statusColor(StatusColor::secondary, s); }
QColor separator(ColorScheme s) { return dark(s) ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26); }
QColor accent(ColorScheme s) { return blue(s); }
QColor blue(ColorScheme s) { return ThemePalette::statusColor(StatusColor::blue, s); }
QColor cyan(ColorScheme s) { return dark(s) ? QColor(100, 210, 255) : QColor(50, 173, 230); }
QColor purple(ColorScheme s) { return dark(s) ? QColor(191, 90, 242) : QColor(175, 82, 222); }
QColor green(ColorScheme s) { return ThemePalette::statusColor(StatusColor::green, s); }
QColor red(ColorScheme s) { return ThemePalette::statusColor(StatusColor::red, s); }

QColor statusColor(StatusColor color, ColorScheme s)
{
    return ThemePalette::statusColor(color, s);
}

QColor withOpacity(QColor color, qreal opacity)
{
    // For label() at about 0.85, an opacity of 0.5 gives about 0.43. The colour came in by value,
    // so the caller's own is unchanged.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QFont systemFont(int pixelSize, QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont monospacedFont(int pixelSize, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

int symbolPixelSize(int fontPixelSize)
{
    // Rounds to the nearest pixel: 12 gives 13.8 and so 14, 11 gives 12.65 and so 13.
    return int(std::lround(fontPixelSize * 1.15));
}

void setTextColor(QLabel *label, const QColor &color)
{
    // Starts from the label's present palette so that the other roles keep their colours.
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

void setSymbol(QLabel *label, const QString &name, const QColor &color, int fontSize)
{
    const int side = symbolPixelSize(fontSize);
    label->setPixmap(Icons::pixmap(name, color, side, label->devicePixelRatioF()));
    label->setFixedSize(side, side);
}

} // namespace QueuePalette

} // namespace quorel
