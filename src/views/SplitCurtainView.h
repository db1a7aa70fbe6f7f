#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace quorel {

class PreviewViewModel;

// The split-curtain comparison: the result across the whole canvas, the source over it left of
// the divider, both fitted, zoomed and panned together; the divider with its handle and the two
// labels on top. A drag moves the divider or pans, as the model decides on its first movement;
// Ctrl+wheel and pinch zoom around the pointer. When the zoom magnifies the display copies beyond
// their pixels, the visible part is fetched from the full-resolution files and drawn over them.
class SplitCurtainView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHandleDiameter = 32;
    static constexpr int kLabelInset = 16;
    // Quiet time after the last zoom or pan before the sharp region is asked for.
    static constexpr int kSharpRegionDelayMs = 120;

    explicit SplitCurtainView(QWidget *parent = nullptr);

    void setModel(PreviewViewModel *model);
    // The canvas behind the images: black at 0.85 opacity over the window background.
    static QColor canvasColour();
    PreviewViewModel *model() const;

    // The region of the full images the sharp overlay should cover now; empty when the display
    // copies are sharp enough. Normalised image coordinates, and the pixel size to decode it at.
    QRectF wantedSharpRegion(QSize *maxPx = nullptr) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QSizeF canvasSize() const;
    void updateCursor(QPointF location);
    void scheduleSharpRegion();
    void requestSharpRegion();
    // Draws `image` (a display copy) into `target`, clipped to `clip`, from a cached copy scaled
    // to the drawn size when it shrinks, so dragging repaints without resampling the whole copy.
    void drawImage(QPainter &painter, const QImage &image, QImage &scaledCache, const QRectF &target);

    QPointer<PreviewViewModel> m_model;
    bool m_dragging = false;
    QPointF m_dragStart;
    QTimer m_sharpTimer;
    QImage m_scaledBefore;
    QImage m_scaledAfter;
};

} // namespace quorel
