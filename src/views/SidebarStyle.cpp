/*
 * Builds the labels, icons, rules and menu rows of the side bar and keeps them recolourable. Each
 * factory stores what it needs for drawing as dynamic properties on the widget, then paints it
 * once for the current scheme. A later tint or scheme change reads those properties back and
 * repaints, so no separate list of styled widgets is kept. The properties therefore have to be set
 * before the colour is applied.
 */
#include "views/SidebarStyle.h"

#include "views/Icons.h"
#include "views/QueuePalette.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace quorel {

namespace SidebarStyle {

namespace {

constexpr const char *kTintProperty = "quorelTint";
constexpr const char *kSymbolProperty = "quorelSymbol";
constexpr const char *kSymbolSizeProperty = "quorelSymbolSize";
constexpr const char *kDividerProperty = "quorelDivider";

// Draws a label from its stored properties: with a symbol name it gets a freshly tinted pixmap,
// otherwise its text colours change.
void applyTo(QLabel *label, ColorScheme scheme)
{
    const QVariant tint = label->property(kTintProperty);
    // Labels that were never given a tint are left alone, which lets applyScheme() pass in every
    // label it finds.
    if (!tint.isValid())
        return;
    const QColor c = color(Tint(tint.toInt()), scheme);
    const QString symbolName = label->property(kSymbolProperty).toString();
    if (!symbolName.isEmpty()) {
        const int side = label->property(kSymbolSizeProperty).toInt();
        // The pixmap has its colour baked in, so it is rendered anew for each tint or scheme, at
        // the label's current pixel ratio.
        label->setPixmap(Icons::pixmap(symbolName, c, side, label->devicePixelRatioF()));
        return;
    }
    // Both text roles: on the column's Base background a label draws with Text, not WindowText.
    QPalette palette = label->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text}) {
        palette.setColor(role, c);
        // Disabled text keeps its colour: the locked group is dimmed as a whole instead.
        palette.setColor(QPalette::Disabled, role, c);
    }
    label->setPalette(palette);
}

void applyToDivider(QWidget *divider, ColorScheme scheme)
{
    QPalette palette = divider->palette();
    // Window is the role that divider() selects as the background, so this colour is what fills
    // the line.
    palette.setColor(QPalette::Window, QueuePalette::separator(scheme));
    divider->setPalette(palette);
}

} // namespace

QColor orange(ColorScheme scheme)
{
    return scheme == ColorScheme::dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
}

QColor color(Tint tint, ColorScheme scheme)
{
    switch (tint) {
    case Tint::primary:
        return QueuePalette::label(scheme);
    case Tint::secondary:
        return QueuePalette::secondaryLabel(scheme);
    case Tint::orange:
        return orange(scheme);
    case Tint::purple:
        return QueuePalette::purple(scheme);
    case Tint::blue:
        return QueuePalette::blue(scheme);
    case Tint::accent:
        return QueuePalette::accent(scheme);
    case Tint::green:
        return QueuePalette::green(scheme);
    }
    // Reached only by a value outside the enum, which is possible because applyTo() casts a stored
    // integer to Tint.
    return QueuePalette::label(scheme);
}

QLabel *text(const QString &value, int pixelSize, QFont::Weight weight, Tint tint, QWidget *parent)
{
    return styleText(new QLabel(value, parent), pixelSize, weight, tint);
}

QLabel *styleText(QLabel *label, int pixelSize, QFont::Weight weight, Tint tint)
{
    label->setFont(QueuePalette::systemFont(pixelSize, weight));
    // Plain text keeps markup characters in a value literal instead of letting Qt detect rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setProperty(kTintProperty, int(tint));
    applyTo(label, QueuePalette::scheme());
    return label;
}

QLabel *header(const QString &value, QWidget *parent)
{
    return text(value.toUpper(), 11, QFont::Bold, Tint::secondary, parent);
}

QLabel *symbol(const QString &symbolName, int fontPixelSize, Tint tint, QWidget *parent)
{
    auto *label = new QLabel(parent);
    const int side = QueuePalette::symbolPixelSize(fontPixelSize);
    label->setProperty(kTintProperty, int(tint));
    label->setProperty(kSymbolProperty, symbolName);
    // The size is stored in its final form, so a redraw always fits the fixed size set below: both
    // use the same side.
    label->setProperty(kSymbolSizeProperty, side);
    label->setFixedSize(side, side);
    applyTo(label, QueuePalette::scheme());
    return label;
}

QWidget *divider(QWidget *parent)
{
    auto *line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    // Its own role: an inherited Base role would fill it with the column's background.
    line->setBackgroundRole(QPalette::Window);
    line->setProperty(kDividerProperty, true);
    applyToDivider(line, QueuePalette::scheme());
    return line;
}

void setTint(QLabel *label, Tint tint)
{
    // Only the tint is replaced; a symbol label keeps its name and size properties and is redrawn
    // as the same icon.
    label->setProperty(kTintProperty, int(tint));
    applyTo(label, QueuePalette::scheme());
}

void setTextIfChanged(QLabel *label, const QString &text)
{
    if (label->text() != text)
        label->setText(text);
}

void applyScheme(QWidget *root)
{
    const ColorScheme scheme = QueuePalette::scheme();
    // The search covers all descendants but not `root` itself, so a label passed as the root would
    // keep its old colour.
    for (QLabel *label : root->findChildren<QLabel *>())
        applyTo(label, scheme);
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        // A widget without the property yields an invalid variant, which reads as false and is
        // skipped.
        if (widget->property(kDividerProperty).toBool())
            applyToDivider(widget, scheme);
    }
}

QComboBox *picker(const QString &title, QWidget *parent, QVBoxLayout *into)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    // In a narrow side bar the title wraps rather than the choice being cut: the box is never
    // narrower than its longest entry.
    QLabel *label = text(title, 12, QFont::Normal, Tint::primary, parent);
    label->setWordWrap(true);
    auto *box = new QComboBox(parent);
    box->setFont(QueuePalette::systemFont(12));
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    label->setBuddy(box);
    row->addWidget(label);
    // Only the box has a stretch factor, so it takes the spare width of the row.
    row->addWidget(box, 1);
    into->addLayout(row);
    return box;
}

} // namespace SidebarStyle

} // namespace quorel
