/*
 * Turns a horizontal drag into writes of the sidebar width to the options, and shows a resize
 * cursor while hovered. A press records the start point, moves past a threshold start the drag and
 * set the width, and a release or hiding clears the drag state.
 */
#include "views/SidebarDivider.h"

#include "models/ResizerOptions.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quorel {

SidebarDivider::SidebarDivider(ResizerOptions &options, QWidget *parent)
    : QWidget(parent)
    , m_options(options)
{
    setFixedWidth(kHitAreaWidth);
    setAttribute(Qt::WA_Hover);
}

SidebarDivider::~SidebarDivider()
{
    // The override cursor belongs to the whole application, so it would outlive a divider
    // destroyed while hovered.
    setHoveringDivider(false);
}

double SidebarDivider::draggedSidebarWidth(double startWidth, double translationX)
{
    // From 400, moving 30 to the left gives 430; moving 100 to the left would give 500 and is held
    // at 460.
    return std::min(std::max(startWidth - translationX, kMinSidebarWidth), kMaxSidebarWidth);
}

void SidebarDivider::setHoveringDivider(bool hovering)
{
    if (hovering == m_isHoveringDivider)
        return;
    m_isHoveringDivider = hovering;
    if (hovering)
        QGuiApplication::setOverrideCursor(Qt::SizeHorCursor);
    else
        QGuiApplication::restoreOverrideCursor();
}

void SidebarDivider::enterEvent(QEnterEvent *event)
{
    setHoveringDivider(true);
    QWidget::enterEvent(event);
}

void SidebarDivider::leaveEvent(QEvent *event)
{
    setHoveringDivider(false);
    QWidget::leaveEvent(event);
}

void SidebarDivider::hideEvent(QHideEvent *event)
{
    setHoveringDivider(false);
    // A drag cut short by hiding must not resume from its old start point.
    endDrag();
    QWidget::hideEvent(event);
}

void SidebarDivider::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressPosition = event->scenePosition();
    m_isDragging = false;
    event->accept();
}

void SidebarDivider::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressPosition || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPointF translation = event->scenePosition() - *m_pressPosition;
    if (!m_isDragging) {
        // Tested until the drag starts and not after, so moving back near the start point still
        // adjusts the width.
        if (std::hypot(translation.x(), translation.y()) < kMinDragDistance)
            return;
        m_isDragging = true;
    }
    // Always from the width at drag start plus the whole translation, so no rounding accumulates.
    if (!m_dragStartSidebarWidth)
        m_dragStartSidebarWidth = m_options.sidebarWidth();
    m_options.setSidebarWidth(draggedSidebarWidth(*m_dragStartSidebarWidth, translation.x()));
    event->accept();
}

void SidebarDivider::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        endDrag();
    QWidget::mouseReleaseEvent(event);
}

void SidebarDivider::endDrag()
{
    // Clearing the start width makes the next drag read the current one from the options.
    m_dragStartSidebarWidth.reset();
    m_pressPosition.reset();
    m_isDragging = false;
}

void SidebarDivider::paintEvent(QPaintEvent *)
{
    // Only the 1-point line is drawn; the rest of the hit area stays transparent.
    QPainter painter(this);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.16);
    // With a hit area of 8, the line covers x from 4 to 5.
    painter.fillRect(QRectF(kHitAreaWidth / 2, 0, 1, height()), line);
}

} // namespace quorel
