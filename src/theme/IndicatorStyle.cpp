#include "theme/IndicatorStyle.h"

#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

namespace quorel {

IndicatorStyle::IndicatorStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
}

void IndicatorStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                   const QWidget *widget) const
{
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    const bool indicator = element == PE_IndicatorRadioButton || element == PE_IndicatorCheckBox;
    if (!indicator)
        return;
    // A ring in the text colour at some 60 % strength: at least 3:1 against the window in
    // either scheme, where Fusion's own outline gives about 2:1 on light grey and 1.2:1 on black.
    QColor ring = option->palette.color(QPalette::WindowText);
    ring.setAlphaF(option->state & State_Enabled ? 0.62 : 0.3);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(ring, 1));
    const QRectF box = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
    if (element == PE_IndicatorRadioButton)
        painter->drawEllipse(box);
    else
        painter->drawRoundedRect(box, 2, 2);
    painter->restore();
}

} // namespace quorel
