#pragma once

#include "theme/AppTheme.h"

#include <QColor>
#include <QFont>
#include <QString>

class QComboBox;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace quorel {

// The side bar's texts and shapes. Labels carry a tint (and optionally a symbol) as properties,
// so one pass over a widget tree recolours everything when the colour scheme changes.
namespace SidebarStyle {

enum class Tint { primary, secondary, orange, purple, blue, accent, green };

QColor color(Tint tint, ColorScheme scheme);
QColor orange(ColorScheme scheme);

// A one-line or wrapping text in the desktop font at `pixelSize`, drawn in `tint`.
QLabel *text(const QString &text, int pixelSize, QFont::Weight weight, Tint tint, QWidget *parent);
// Gives a label made elsewhere (a subclass, say) the look `text` gives its own.
QLabel *styleText(QLabel *label, int pixelSize, QFont::Weight weight, Tint tint);
// Upper-case, 11 px bold, secondary: the style every section header shares.
QLabel *header(const QString &text, QWidget *parent);
// A tinted symbol (icon) sized for a font of `fontPixelSize`.
QLabel *symbol(const QString &symbolName, int fontPixelSize, Tint tint, QWidget *parent);
// A labelled pop-up menu row added to `into`, the label leading and the menu taking the rest.
QComboBox *picker(const QString &title, QWidget *parent, QVBoxLayout *into);
// A 1-pixel horizontal rule in the separator colour.
QWidget *divider(QWidget *parent);

// Changes the tint of a label made by `text` or `symbol`; applied at once.
void setTint(QLabel *label, Tint tint);
// Sets the label's text unless it already reads `text`: the sections refresh every label on each
// option change, and most of them keep their text.
void setTextIfChanged(QLabel *label, const QString &text);
// Recolours every label and divider under `root` for the current scheme.
void applyScheme(QWidget *root);

} // namespace SidebarStyle

} // namespace quorel
