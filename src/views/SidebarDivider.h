#pragma once

#include <QPointF>
#include <QWidget>

#include <optional>

namespace quorel {

class ResizerOptions;

// The line between the work area and the side bar, with a hit area wider than the line: while
// the pointer is over it the left-right resize cursor shows, and dragging it sets the side bar's
// width. The window places it centred over the line's 1-point slot in its layout.
class SidebarDivider : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kHitAreaWidth = 8;
    static constexpr double kMinSidebarWidth = 300;
    static constexpr double kMaxSidebarWidth = 460;
    // A shorter movement is a click, not a drag.
    static constexpr double kMinDragDistance = 10;

    explicit SidebarDivider(ResizerOptions &options, QWidget *parent = nullptr);
    ~SidebarDivider() override;

    bool isHoveringDivider() const { return m_isHoveringDivider; }
    std::optional<double> dragStartSidebarWidth() const { return m_dragStartSidebarWidth; }

    // The side bar's width for a drag that began at `startWidth` and has moved `translationX`
    // points; moving left widens the side bar.
    static double draggedSidebarWidth(double startWidth, double translationX);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void setHoveringDivider(bool hovering);
    void endDrag();

    ResizerOptions &m_options;
    // The resize cursor is pushed once when this turns true and popped once when it turns false.
    bool m_isHoveringDivider = false;
    std::optional<double> m_dragStartSidebarWidth;
    // In window coordinates, which stay put while the divider itself moves with the drag.
    std::optional<QPointF> m_pressPosition;
    bool m_isDragging = false;
};

} // namespace quorel
