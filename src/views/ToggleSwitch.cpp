/*
 * Draws the switch by hand from the checked state and the colour scheme; the toggling itself comes
 * from QAbstractButton, which setCheckable() turns on. The track keeps its 36 by 20 size and is
 * centred vertically if the widget is taller.
 */
#include "views/ToggleSwitch.h"

#include "views/QueuePalette.h"

#include <QPainter>

namespace quorel {

using namespace QueuePalette;

ToggleSwitch::ToggleSwitch(QWidget *parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const
{
    return QSize(36, 20);
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    const ColorScheme s = scheme();
    const bool dark = s == ColorScheme::dark;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(0, 0, 36, 20).translated(0, (height() - 20) / 2.0);

    if (hasFocus()) {
        painter.setPen(QPen(withOpacity(accent(s), 0.6), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), 11, 11);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? accent(s) : (dark ? QColor(255, 255, 255, 40) : QColor(0, 0, 0, 28)));
    painter.drawRoundedRect(track, 10, 10);

    const qreal knob = 16;
    // The knob keeps 2 px from the track's end on either side: its left edge is at 2 when off and
    // at 36 - 2 - 16 = 18 when on.
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(dark ? QColor(230, 230, 230) : QColor(255, 255, 255));
    painter.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

} // namespace quorel
