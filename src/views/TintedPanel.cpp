/*
 * Paints a rounded rectangle behind the widget's children and asks m_fill for the colour at each
 * paint, so a scheme change shows with the next repaint.
 */
#include "views/TintedPanel.h"

#include "views/QueuePalette.h"

#include <QPainter>

namespace quorel {

TintedPanel::TintedPanel(std::function<QColor(ColorScheme)> fill, qreal radius, QWidget *parent)
    : QWidget(parent)
    , m_fill(std::move(fill))
    , m_radius(radius)
{
}

void TintedPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill(QueuePalette::scheme()));
    const QRectF r = QRectF(rect());
    // A negative radius becomes half the current height: a panel 24 px high gets 12.
    const qreal radius = m_radius < 0 ? r.height() / 2 : m_radius;
    painter.drawRoundedRect(r, radius, radius);
}

} // namespace quorel
