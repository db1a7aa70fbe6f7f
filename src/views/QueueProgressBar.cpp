/*
 * Paints a rounded track across the whole widget and a second rounded bar over its left part, as
 * wide as the stored fraction asks.
 */
#include "views/QueueProgressBar.h"

#include <QPainter>

#include <algorithm>

namespace quorel {

QueueProgressBar::QueueProgressBar(QWidget *parent)
    : QWidget(parent)
{
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void QueueProgressBar::setValue(double value)
{
    // Clamped before the comparison, so 1.2 followed by 1.5 counts as 1.0 twice and repaints once
    // at most.
    value = std::clamp(value, 0.0, 1.0);
    if (value == m_value)
        return;
    m_value = value;
    update();
}

void QueueProgressBar::setColors(const QColor &fill, const QColor &track)
{
    m_fill = fill;
    m_track = track;
    update();
}

QSize QueueProgressBar::sizeHint() const
{
    return QSize(110, 4);
}

void QueueProgressBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF bar = rect();
    const qreal radius = bar.height() / 2;
    painter.setBrush(m_track);
    painter.drawRoundedRect(bar, radius, radius);
    if (m_value <= 0)
        return;
    QRectF done = bar;
    // Never narrower than it is high: at 110 by 4, a value of 0.01 would be 1.1 pixels wide, too
    // narrow for the rounded ends, and is drawn 4 wide.
    done.setWidth(std::max(bar.height(), bar.width() * m_value));
    painter.setBrush(m_fill);
    painter.drawRoundedRect(done, radius, radius);
}

} // namespace quorel
