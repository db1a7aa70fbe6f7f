/*
 * Draws a row of segments by hand and turns clicks and keys into a choice. segmentRect() is the
 * one source of geometry, used for both painting and hit testing, so what is seen and what is
 * clicked agree. Input goes through choose(), which drops invalid or unchanged choices, stores the
 * rest with setCurrentIndex() and then emits `activated`. Code that calls setCurrentIndex()
 * directly gets the repaint without the signal.
 */
#include "views/SegmentedControl.h"

#include "views/QueuePalette.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace quorel {

using namespace QueuePalette;

namespace {
constexpr int kHeight = 24;
// Gap between the track's edge and the segments on all four sides.
constexpr int kInset = 2;
} // namespace

SegmentedControl::SegmentedControl(const QStringList &titles, QWidget *parent)
    : QWidget(parent)
    , m_titles(titles)
{
    setFocusPolicy(Qt::StrongFocus);
    setFont(systemFont(12, QFont::Medium));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

// The index is not checked against the titles: -1, or another value that matches no segment,
// leaves all of them unchosen.
void SegmentedControl::setCurrentIndex(int index)
{
    if (index == m_current)
        return;
    m_current = index;
    update();
}

QSize SegmentedControl::sizeHint() const
{
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString &title : m_titles)
        widest = std::max(widest, metrics.horizontalAdvance(title));
    // Each segment gets the width of the widest title plus 20, as the segments share the space
    // equally. Three titles, the widest 40 pixels, give 3 * 60 + 4 = 184.
    return QSize(int(m_titles.size()) * (widest + 20) + 2 * kInset, kHeight);
}

QSize SegmentedControl::minimumSizeHint() const
{
    // Far below the hint, so a narrow column can squeeze the control without being forced wider by
    // its titles.
    return QSize(int(m_titles.size()) * 24, kHeight);
}

QRect SegmentedControl::segmentRect(int index) const
{
    // At least 1, so that a control without titles does not divide by zero.
    const int count = std::max<int>(1, int(m_titles.size()));
    const int inner = width() - 2 * kInset;
    // Multiplies before dividing, and each right edge uses the formula of the next left edge, so
    // rounding leaves neither gaps nor overlaps. A width of 104 with three segments has 100 inside
    // and edges at 2, 35, 68 and 102: widths of 33, 33 and 34.
    const int left = kInset + inner * index / count;
    const int right = kInset + inner * (index + 1) / count;
    return QRect(left, kInset, right - left, height() - 2 * kInset);
}

void SegmentedControl::paintEvent(QPaintEvent *)
{
    const ColorScheme s = scheme();
    const bool dark = s == ColorScheme::dark;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 18));
    painter.drawRoundedRect(track, 7, 7);

    for (int i = 0; i < m_titles.size(); ++i) {
        const QRectF r = QRectF(segmentRect(i));
        const bool chosen = i == m_current;
        if (chosen) {
            painter.setBrush(dark ? QColor(255, 255, 255, 56) : QColor(255, 255, 255));
            painter.setPen(QPen(dark ? QColor(255, 255, 255, 20) : QColor(0, 0, 0, 30), 0.5));
            painter.drawRoundedRect(r, 5.5, 5.5);
        } else if (i > 0 && i - 1 != m_current) {
            // Thin separators between two unchosen segments.
            painter.setPen(QPen(separator(s), 1));
            painter.drawLine(QPointF(r.left(), r.top() + 5), QPointF(r.left(), r.bottom() - 5));
        }
        // Set for each title because the branches above leave their own pen behind. A disabled
        // control fades the unchosen titles further, to 0.5 instead of 0.85.
        painter.setPen(chosen ? label(s) : withOpacity(label(s), isEnabled() ? 0.85 : 0.5));
        painter.drawText(r, Qt::AlignCenter, m_titles.at(i));
    }

    if (hasFocus()) {
        // The keyboard ring goes around the whole control, as the desktop draws it for a button.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withOpacity(accent(s), 0.6), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
    }
}

// The single way in for user input. The new index is stored before the signal goes out, so a slot
// that asks for currentIndex() sees the new choice.
void SegmentedControl::choose(int index)
{
    if (index < 0 || index >= m_titles.size() || index == m_current)
        return;
    setCurrentIndex(index);
    Q_EMIT activated(index);
}

void SegmentedControl::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    for (int i = 0; i < m_titles.size(); ++i) {
        // Grown by the inset so that a click on the track's rim still hits a segment. Neighbours
        // then overlap by a few pixels, where the one on the left wins because it is tested first.
        if (segmentRect(i).adjusted(-kInset, -kInset, kInset, kInset).contains(event->position().toPoint())) {
            choose(i);
            return;
        }
    }
}

void SegmentedControl::keyPressEvent(QKeyEvent *event)
{
    const int last = int(m_titles.size()) - 1;
    switch (event->key()) {
    case Qt::Key_Left:
        // With nothing chosen (-1), Left gives max(0, -2) = 0 and Right gives min(last, 0) = 0, so
        // either key starts at the first segment. At the ends the index stays put and choose()
        // ignores it.
        choose(std::max(0, m_current - 1));
        break;
    case Qt::Key_Right:
        choose(std::min(last, m_current + 1));
        break;
    case Qt::Key_Home:
        choose(0);
        break;
    case Qt::Key_End:
        choose(last);
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    // Also reached when the choice did not move, so an arrow key at the end of the row does not go
    // on to a scroll area around the control.
    event->accept();
}

void SegmentedControl::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // The focus ring is part of paintEvent(), so gaining or losing focus needs a repaint.
    update();
}

void SegmentedControl::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

} // namespace quorel
