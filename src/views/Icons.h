#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace quorel {

// The application's icons: symbol names as the models and views use them ("sparkles",
// "photo.badge.plus", "checkmark.circle.fill", ...) mapped to the bundled Lucide set and tinted.
namespace Icons {

// The Lucide icon name behind a symbol name; empty when the symbol is unknown.
QString lucideName(const QString &symbolName);

// Every symbol name the application knows, in table order.
QStringList symbolNames();

// Tinted, crisp at any device pixel ratio; a null icon/pixmap for an unknown symbol.
QIcon icon(const QString &symbolName, const QColor &color);
QPixmap pixmap(const QString &symbolName, const QColor &color, int logicalSizePx, qreal devicePixelRatio = 1.0);

} // namespace Icons

} // namespace quorel
