/*
 * Draws a ring of eight spokes that appears to turn. A 100 ms timer advances m_step and requests a
 * repaint, and paintEvent derives the opacity of the spokes from that step. The show and hide
 * events start and stop the timer, so a hidden spinner causes no wakeups and resumes from the step
 * it had reached.
 */
#include "views/ActivitySpinner.h"

#include "views/QueuePalette.h"

#include <QPainter>
#include <QTimer>

#include <cmath>

namespace quorel {

namespace {
constexpr int kSpokes = 8;
} // namespace

ActivitySpinner::ActivitySpinner(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(sizeHint());
    m_timer = new QTimer(this);
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % kSpokes;
        update();
    });
}

void ActivitySpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor base = QueuePalette::secondaryLabel(QueuePalette::scheme());
    const QPointF centre = QRectF(rect()).center();
    const qreal outer = width() / 2.0 - 1;
    const qreal inner = outer * 0.45;
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the current step is darkest; the others fade behind it.
        const int age = (m_step - i + kSpokes) % kSpokes;
        // With m_step at 2, spoke 2 has age 0 and full opacity, spoke 1 has 0.89, and spoke 3 has
        // age 7 and 0.23, so the oldest stays visible.
        painter.setPen(QPen(QueuePalette::withOpacity(base, 1.0 - 0.11 * age), 1.6, Qt::SolidLine, Qt::RoundCap));
        const qreal angle = 2 * M_PI * i / kSpokes;
        // Widget y grows downwards, so the negated cosine puts spoke 0 at the top and makes higher
        // indexes run clockwise.
        const QPointF direction(std::sin(angle), -std::cos(angle));
        painter.drawLine(centre + direction * inner, centre + direction * outer);
    }
}

void ActivitySpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer->start();
}

void ActivitySpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

} // namespace quorel
