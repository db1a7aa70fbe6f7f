/*
 * Draws checkable menu entries as if they were plain ones and sets a check mark at their right
 * edge. Drawing and measuring both hand the base style a copy of the entry without its check
 * state, so the two agree on the layout. The width added when measuring is the room in which
 * checkRect() later places the mark, so both must use the same constants.
 */
#include "views/TrailingCheckMenuStyle.h"

#include "views/Icons.h"

#include <QMenu>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>

namespace quorel {

namespace {

// The entry as the base style should see it: not checkable, so it reserves no check column.
QStyleOptionMenuItem plainItem(const QStyleOptionMenuItem &item)
{
    QStyleOptionMenuItem plain(item);
    plain.checkType = QStyleOptionMenuItem::NotCheckable;
    plain.checked = false;
    plain.menuHasCheckableItems = false;
    return plain;
}

} // namespace

// The proxy takes ownership of the Fusion style created here, so the application's own style is
// not involved.
TrailingCheckMenuStyle::TrailingCheckMenuStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
}

void TrailingCheckMenuStyle::apply(QMenu *menu)
{
    auto *style = new TrailingCheckMenuStyle;
    // QWidget::setStyle() does not take ownership; as a child of the menu the style is deleted
    // with it.
    style->setParent(menu);
    menu->setStyle(style);
}

QRect TrailingCheckMenuStyle::checkRect(const QRect &itemRect)
{
    // right() is the last pixel inside, hence the + 1. An entry covering 0 to 199 puts the mark at
    // 199 - 10 - 12 + 1 = 178, covering 178 to 189 and leaving 10 pixels free.
    return QRect(itemRect.right() - kCheckMarginPx - kCheckSidePx + 1, itemRect.center().y() - kCheckSidePx / 2,
                 kCheckSidePx, kCheckSidePx);
}

void TrailingCheckMenuStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                                         const QWidget *widget) const
{
    const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
    if (element != CE_MenuItem || !item || item->checkType == QStyleOptionMenuItem::NotCheckable) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    const QStyleOptionMenuItem plain = plainItem(*item);
    QProxyStyle::drawControl(element, &plain, painter, widget);
    if (!item->checked)
        return;
    // A disabled entry under the pointer keeps the ordinary text colour of the disabled group.
    const bool selected = item->state & State_Selected && item->state & State_Enabled;
    const QPalette::ColorGroup group = item->state & State_Enabled ? QPalette::Normal : QPalette::Disabled;
    const QColor colour = item->palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(checkRect(item->rect).topLeft(),
                        Icons::pixmap(QStringLiteral("checkmark"), colour, kCheckSidePx, ratio));
}

QSize TrailingCheckMenuStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                               const QWidget *widget) const
{
    const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
    if (type != CT_MenuItem || !item || item->checkType == QStyleOptionMenuItem::NotCheckable)
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    const QStyleOptionMenuItem plain = plainItem(*item);
    QSize fitted = QProxyStyle::sizeFromContents(type, &plain, size, widget);
    // Added to unchecked entries as well, so the menu's width does not depend on which one is
    // chosen.
    fitted.rwidth() += kCheckSidePx + kCheckMarginPx;
    return fitted;
}

} // namespace quorel
