#pragma once

#include "models/ItemProcessingStatus.h"
#include "theme/AppTheme.h"

#include <QColor>
#include <QFont>

class QLabel;

namespace quorel {

// Colours and fonts of the custom-painted queue views (rows, header, drop zone). Backgrounds and
// status colours come from the theme's palette, so painted and styled widgets agree in both schemes.
namespace QueuePalette {

// The scheme every queue view paints with right now.
ColorScheme scheme();

QColor windowBackground(ColorScheme scheme);
QColor controlBackground(ColorScheme scheme);
QColor label(ColorScheme scheme);
QColor secondaryLabel(ColorScheme scheme);
QColor separator(ColorScheme scheme);
QColor accent(ColorScheme scheme);
QColor blue(ColorScheme scheme);
QColor cyan(ColorScheme scheme);
QColor purple(ColorScheme scheme);
QColor green(ColorScheme scheme);
QColor red(ColorScheme scheme);
QColor statusColor(StatusColor color, ColorScheme scheme);

// `color` with its alpha multiplied by `opacity`, so an already translucent colour fades in proportion.
QColor withOpacity(QColor color, qreal opacity);

// The desktop UI font at a pixel size (one point is one device-independent pixel).
QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// The monospaced design at the same size and weight.
QFont monospacedFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// Icons are drawn a little larger than the font size they accompany, so they weigh about as much
// as the text beside them.
int symbolPixelSize(int fontPixelSize);

// A label's text in `color`.
void setTextColor(QLabel *label, const QColor &color);
// A label showing the icon `name` in `color`, sized for text of `fontSize` pixels.
void setSymbol(QLabel *label, const QString &name, const QColor &color, int fontSize);

} // namespace QueuePalette

} // namespace quorel
