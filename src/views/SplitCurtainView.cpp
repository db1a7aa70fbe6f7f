/*
 * Paints two versions of a picture on either side of a divider and turns mouse, wheel and pinch
 * input into calls on the model. Zoom, pan and split ratio live in the model; the widget keeps the
 * drag state, a timer and one scaled copy per side. A change in the model triggers a repaint,
 * which reads all of its values afresh. Changes that affect sharpness also go through
 * scheduleSharpRegion, which either clears the overlay or, after a pause, asks the model for one
 * that a later paint picks up.
 */
#include "views/SplitCurtainView.h"

#include "models/PreviewViewModel.h"
#include "views/Icons.h"
#include "views/QueuePalette.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace quorel {

namespace {

// Wheel notches are 120 units; one notch zooms by about 20 %.
double zoomFactorForWheel(int angleDelta)
{
    // The exponent makes steps multiply: 120 gives 1.2, 240 gives 1.44 and -120 gives about 0.83,
    // so equal turns in and out cancel. Smaller steps from a fine wheel add up to the same zoom.
    return std::pow(1.2, angleDelta / 120.0);
}

// A soft shadow under a shape, as a few widening translucent copies of its outline.
void drawLineShadow(QPainter &painter, double x, double height, double opacity, int radius)
{
    // The strips overlap around the line, so the shadow darkens towards it. Opacity 0.6 and radius
    // 3 give strips 8, 6 and 4 wide, each at alpha 0.15.
    for (int spread = radius; spread >= 1; --spread) {
        QColor shadow(0, 0, 0);
        shadow.setAlphaF(opacity / (radius + 1));
        painter.fillRect(QRectF(x - 1 - spread, 0, 2 + 2 * spread, height), shadow);
    }
}

void drawCircleShadow(QPainter &painter, QPointF centre, double diameter, double opacity, int radius)
{
    painter.setPen(Qt::NoPen);
    for (int spread = radius; spread >= 1; spread -= 2) {
        QColor shadow(0, 0, 0);
        // The loop steps by 2 and draws about half as many rings, hence the doubled alpha. Opacity
        // 0.5 and radius 6 give three discs at 0.125, 6, 4 and 2 wider than the handle.
        shadow.setAlphaF(opacity * 2 / (radius + 2));
        painter.setBrush(shadow);
        const double d = diameter + spread;
        painter.drawEllipse(QRectF(centre.x() - d / 2, centre.y() - d / 2 + 1, d, d));
    }
}

void drawLabel(QPainter &painter, const QString &text, const QColor &color, double x, double y, bool alignRight)
{
    const QFont font = QueuePalette::systemFont(10, QFont::Bold);
    const QFontMetricsF metrics(font);
    // Leaves 8 pixels of padding left and right and 4 above and below. With alignRight, x is the
    // right edge of the box.
    const QSizeF size(metrics.horizontalAdvance(text) + 16, metrics.height() + 8);
    const QRectF box(alignRight ? x - size.width() : x, y, size.width(), size.height());
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, int(255 * 0.6)));
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(box, Qt::AlignCenter, text);
}

} // namespace

SplitCurtainView::SplitCurtainView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("splitCurtainView"));
    // Moves must arrive with no button down too, so that the cursor can show what a drag would do
    // at that spot.
    setMouseTracking(true);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_sharpTimer.setSingleShot(true);
    m_sharpTimer.setInterval(kSharpRegionDelayMs);
    connect(&m_sharpTimer, &QTimer::timeout, this, &SplitCurtainView::requestSharpRegion);
}

// The model is not owned and may be null or destroyed first, which is why the methods check the
// pointer. The old connections go first, so setting the same model twice does not double them.
void SplitCurtainView::setModel(PreviewViewModel *model)
{
    if (m_model)
        disconnect(m_model, nullptr, this, nullptr);
    m_model = model;
    // drawImage checks a scaled copy by its size alone. It must be emptied whenever the picture
    // may differ, or a new picture drawn at the same size would show the old pixels.
    m_scaledBefore = {};
    m_scaledAfter = {};
    m_dragging = false;
    if (!m_model)
        return;
    connect(m_model, &PreviewViewModel::changed, this, qOverload<>(&QWidget::update));
    connect(m_model, &PreviewViewModel::zoomScaleChanged, this, &SplitCurtainView::scheduleSharpRegion);
    connect(m_model, &PreviewViewModel::panOffsetChanged, this, &SplitCurtainView::scheduleSharpRegion);
    connect(m_model, &PreviewViewModel::afterImageChanged, this, [this] {
        m_scaledAfter = {};
        scheduleSharpRegion();
    });
    connect(m_model, &PreviewViewModel::beforeImageChanged, this, [this] { m_scaledBefore = {}; });
    update();
}

QColor SplitCurtainView::canvasColour()
{
    // Black at 0.85 opacity over the window background, as one opaque colour.
    const QColor window = QueuePalette::windowBackground(QueuePalette::scheme());
    // Black at 0.85 leaves 15 % of each channel: 255 becomes 38.
    auto mix = [](int channel) { return int(std::lround(channel * 0.15)); };
    return QColor(mix(window.red()), mix(window.green()), mix(window.blue()));
}

PreviewViewModel *SplitCurtainView::model() const
{
    return m_model;
}

QSizeF SplitCurtainView::canvasSize() const
{
    // At least 1 by 1, so the divisions by the canvas or by a rectangle fitted to it do not start
    // from a zero size.
    return QSizeF(std::max(width(), 1), std::max(height(), 1));
}

// Cuts the drawn picture to the canvas and expresses the rest as fractions of the picture. The
// result is null when an image is missing, both copies are sharp enough or the picture lies
// outside the canvas; maxPx is then left untouched.
QRectF SplitCurtainView::wantedSharpRegion(QSize *maxPx) const
{
    if (!m_model || m_model->beforeImage().isNull() || m_model->afterImage().isNull())
        return {};
    const qreal dpr = devicePixelRatioF();
    const QSizeF canvas = canvasSize();
    const QImage after = m_model->afterImage();
    const QImage before = m_model->beforeImage();
    const QRectF drawn = PreviewViewModel::imageRect(after.size(), canvas, m_model->zoomScale(), m_model->panOffset());
    // Only worth a decode when a copy is stretched beyond its pixels and the file holds more.
    auto magnified = [&](const QImage &copy, QSize full) {
        // At a device ratio of 2, a copy 2000 pixels wide drawn 1200 wide needs 2400 and counts as
        // magnified. The 0.1 % margin keeps rounding from triggering a decode.
        return drawn.width() * dpr > copy.width() * 1.001 && full.width() > copy.width();
    };
    if (!magnified(after, m_model->afterFullSize()) && !magnified(before, m_model->beforeFullSize()))
        return {};
    const QRectF visible = drawn.intersected(QRectF(QPointF(0, 0), canvas));
    if (visible.isEmpty())
        return {};
    if (maxPx)
        *maxPx = QSize(int(std::ceil(visible.width() * dpr)), int(std::ceil(visible.height() * dpr)));
    // A picture drawn from x = -500 with width 2000 on a canvas 1000 wide gives x = 0.25 and width
    // 0.5.
    return QRectF((visible.x() - drawn.x()) / drawn.width(), (visible.y() - drawn.y()) / drawn.height(),
                  visible.width() / drawn.width(), visible.height() / drawn.height());
}

void SplitCurtainView::scheduleSharpRegion()
{
    if (!m_model)
        return;
    // Hidden behind the side-by-side view: nothing to sharpen until it shows again.
    if (!isVisible()) {
        m_sharpTimer.stop();
        return;
    }
    // Drop the overlay at once when the copies are sharp enough again; fetch a new one only when
    // the view has been still for a moment, so a drag does not queue decodes.
    if (wantedSharpRegion().isNull()) {
        m_sharpTimer.stop();
        m_model->clearSharpRegion();
        return;
    }
    // Starting a running timer restarts it, so a stream of changes leads to one request after the
    // last of them.
    m_sharpTimer.start();
}

void SplitCurtainView::requestSharpRegion()
{
    if (!m_model)
        return;
    // Worked out again here, since the request must match the view as it is when the timer fires,
    // not as it was when the timer started.
    QSize maxPx;
    const QRectF region = wantedSharpRegion(&maxPx);
    if (region.isNull())
        m_model->clearSharpRegion();
    else
        m_model->requestSharpRegion(region, maxPx);
}

void SplitCurtainView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Changes made while hidden were skipped, so the request is caught up here.
    scheduleSharpRegion();
}

void SplitCurtainView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The picture is fitted to the canvas, so a new size changes both its magnification and the
    // part that shows.
    scheduleSharpRegion();
}

void SplitCurtainView::drawImage(QPainter &painter, const QImage &image, QImage &scaledCache, const QRectF &target)
{
    if (image.isNull() || target.isEmpty())
        return;
    const qreal dpr = devicePixelRatioF();
    const QSize drawnPx(int(std::lround(target.width() * dpr)), int(std::lround(target.height() * dpr)));
    // Shrunk or same size: scale once and reuse the copy until the drawn size changes. A target of
    // 800 by 600 at a device ratio of 1.5 gives a copy of 1200 by 900.
    if (drawnPx.width() <= image.width() && drawnPx.height() <= image.height() && !drawnPx.isEmpty()) {
        if (scaledCache.size() != drawnPx) {
            scaledCache = image.scaled(drawnPx, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                  .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            // With the ratio set, the painter maps the copy's pixels one to one onto device
            // pixels. It does not affect the size test above, as size() counts raw pixels.
            scaledCache.setDevicePixelRatio(dpr);
        }
        painter.drawImage(target.topLeft(), scaledCache);
        return;
    }
    // An enlarged picture is drawn straight from the source, so the copy would only hold memory.
    scaledCache = {};
    // Enlarged: resample only the part that shows.
    const QRectF visible = target.intersected(painter.hasClipping() ? painter.clipBoundingRect() : QRectF(rect()));
    if (visible.isEmpty())
        return;
    // Image pixels per drawn unit. An image 1500 wide drawn 3000 wide gives 0.5, so a visible part
    // starting 600 into the target reads from pixel 300.
    const double sx = image.width() / target.width();
    const double sy = image.height() / target.height();
    const QRectF source((visible.x() - target.x()) * sx, (visible.y() - target.y()) * sy, visible.width() * sx,
                        visible.height() * sy);
    // While the pointer drags, nearest-neighbour keeps frames short; the frame after the drag is smooth.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !m_dragging);
    painter.drawImage(visible, image, source);
}

void SplitCurtainView::paintEvent(QPaintEvent *)
{
    if (!m_model)
        return;
    QPainter painter(this);
    // Opaque: the canvas behind is never painted under the curtain.
    painter.fillRect(rect(), canvasColour());
    const QSizeF canvas = canvasSize();
    const double w = canvas.width();
    const double h = canvas.height();
    const double zoom = m_model->zoomScale();
    const QPointF pan = m_model->panOffset();
    const QImage before = m_model->beforeImage();
    const QImage after = m_model->afterImage();
    const QRectF afterRect = PreviewViewModel::imageRect(after.size(), canvas, zoom, pan);
    const QRectF beforeRect = PreviewViewModel::imageRect(before.size(), canvas, zoom, pan);
    // The clamp keeps the divider on the canvas: a ratio of 0.25 on a width of 800 puts it at 200.
    const double dividerX = std::clamp(m_model->splitRatio(), 0.0, 1.0) * w;

    const QRectF sharp = m_model->sharpRegion();
    const qreal dpr = devicePixelRatioF();
    // One side of the curtain: the display copy, then the sharp overlay over the part it covers.
    // The copy is not drawn under the overlay, so a zoomed frame resamples each pixel once.
    auto drawSide = [&](const QRectF &clip, const QImage &image, QImage &cache, const QRectF &imageRect,
                        QImage overlay) {
        // With the divider at an edge, one side has no width and nothing to draw.
        if (clip.isEmpty())
            return;
        // Saved and restored so that the clip and the render hints do not reach the other side or
        // the divider.
        painter.save();
        painter.setClipRect(clip);
        QRectF overlayRect;
        if (!sharp.isNull() && !overlay.isNull()) {
            // The reverse of the fractions made in wantedSharpRegion. Being relative to the
            // picture, an overlay fetched before a pan or zoom still lands on the right part of
            // it.
            overlayRect = QRectF(imageRect.x() + sharp.x() * imageRect.width(),
                                 imageRect.y() + sharp.y() * imageRect.height(), sharp.width() * imageRect.width(),
                                 sharp.height() * imageRect.height());
            // Rounded inwards, so pixels the overlay covers only partly still get the copy
            // beneath. Edges at 10.3 and 50.7 give 11 to 49, as QRect's second corner is
            // inclusive.
            const QRect inner(
                    QPoint(int(std::ceil(overlayRect.left())), int(std::ceil(overlayRect.top()))),
                    QPoint(int(std::floor(overlayRect.right())) - 1, int(std::floor(overlayRect.bottom())) - 1));
            painter.setClipRegion(QRegion(clip.toAlignedRect()).subtracted(QRegion(inner)), Qt::IntersectClip);
        }
        drawImage(painter, image, cache, imageRect);
        if (!overlayRect.isNull()) {
            // Back to the whole side: the clip set for the copy has a hole exactly where the
            // overlay goes.
            painter.setClipRect(clip);
            const QSizeF overlayPx = overlayRect.size() * dpr;
            // The requested size was rounded up, so a difference below one pixel counts as equal.
            if (std::abs(overlayPx.width() - overlay.width()) < 1
                && std::abs(overlayPx.height() - overlay.height()) < 1) {
                // Decoded at exactly the size it shows: a plain copy.
                overlay.setDevicePixelRatio(dpr);
                // The corner is snapped to the device pixel grid, since a fractional position
                // would need resampling. At a ratio of 2, 10.3 becomes 21 device pixels, or 10.5.
                painter.drawImage(
                        QPointF(std::round(overlayRect.x() * dpr) / dpr, std::round(overlayRect.y() * dpr) / dpr),
                        overlay);
            } else {
                // The zoom has changed since the decode or the decode has another size, so it is
                // stretched to fit until a new one comes.
                painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
                painter.drawImage(overlayRect, overlay);
            }
        }
        painter.restore();
    };
    // The result shows right of the divider, the source left of it.
    drawSide(QRectF(dividerX, 0, w - dividerX, h), after, m_scaledAfter, afterRect, m_model->sharpAfter());
    drawSide(QRectF(0, 0, dividerX, h), before, m_scaledBefore, beforeRect, m_model->sharpBefore());

    // Divider and handle.
    painter.setRenderHint(QPainter::Antialiasing, true);
    drawLineShadow(painter, dividerX, h, 0.6, 3);
    painter.fillRect(QRectF(dividerX - 1, 0, 2, h), Qt::white);
    const QPointF handleCentre(dividerX, h / 2);
    drawCircleShadow(painter, handleCentre, kHandleDiameter, 0.5, 6);
    painter.setBrush(Qt::white);
    // No outline appears because drawCircleShadow left the pen at NoPen.
    painter.drawEllipse(handleCentre, kHandleDiameter / 2.0, kHandleDiameter / 2.0);
    const int iconPx = QueuePalette::symbolPixelSize(13);
    const QPixmap icon = Icons::pixmap(QStringLiteral("arrow.left.and.right"), Qt::black, iconPx, devicePixelRatioF());
    painter.drawPixmap(QPointF(handleCentre.x() - iconPx / 2.0, handleCentre.y() - iconPx / 2.0), icon);

    drawLabel(painter, QStringLiteral("ORIGINAL"), Qt::white, kLabelInset, kLabelInset, false);
    // The dark scheme's cyan in both schemes, because the label's box is dark in either.
    drawLabel(painter, QStringLiteral("RESULT"), QueuePalette::cyan(ColorScheme::dark), w - kLabelInset, kLabelInset,
              true);
}

void SplitCurtainView::updateCursor(QPointF location)
{
    if (!m_model)
        return;
    if (m_dragging && m_model->dragMode() == PreviewViewModel::DragInteractionMode::pan) {
        setCursor(Qt::ClosedHandCursor);
        return;
    }
    // Once a drag has a mode, that mode decides the cursor even if the pointer leaves the area it
    // began in. Before that, the spot under the pointer decides.
    const auto mode = m_dragging && m_model->dragMode() != PreviewViewModel::DragInteractionMode::none
                              ? m_model->dragMode()
                              : m_model->dragModeAt(location, canvasSize());
    setCursor(mode == PreviewViewModel::DragInteractionMode::pan ? Qt::OpenHandCursor : Qt::SplitHCursor);
}

void SplitCurtainView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_model) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Only the start is recorded here; the model hears of the drag at the first move.
    m_dragging = true;
    m_dragStart = event->position();
    event->accept();
}

void SplitCurtainView::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragging && m_model && (event->buttons() & Qt::LeftButton)) {
        const QPointF location = event->position();
        // The offset is the total since the press, not the step since the last move.
        m_model->dragChanged(m_dragStart, location, location - m_dragStart, canvasSize());
    }
    updateCursor(event->position());
}

void SplitCurtainView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_dragging) {
        // Cleared before the repaint and the cursor update, as both read it: the picture is drawn
        // smoothly again and the closed hand goes away.
        m_dragging = false;
        update();
        if (m_model)
            m_model->dragEnded();
    }
    updateCursor(event->position());
}

void SplitCurtainView::wheelEvent(QWheelEvent *event)
{
    if (!m_model)
        return;
    const QPoint delta = event->angleDelta();
    if (event->modifiers() & Qt::ControlModifier) {
        m_model->zoomAround(m_model->zoomScale() * zoomFactorForWheel(delta.y()), event->position(), canvasSize());
    } else if (m_model->zoomScale() > 1.0) {
        // A plain wheel or two-finger scroll moves a zoomed picture, as in an image viewer.
        const QPointF step = event->pixelDelta().isNull() ? QPointF(delta) / 2.0 : QPointF(event->pixelDelta());
        // A device without pixel deltas moves by half its angle, so a notch of 120 pans 60. The
        // sum is clamped because the step knows no bounds: with a limit of 400, 450 becomes 400.
        const QPointF limit = PreviewViewModel::maximumPan(m_model->zoomScale(), canvasSize());
        const QPointF wanted = m_model->panOffset() + step;
        m_model->setPanOffset(
                QPointF(std::clamp(wanted.x(), -limit.x(), limit.x()), std::clamp(wanted.y(), -limit.y(), limit.y())));
    } else {
        // With nothing to pan, the event is passed on so that a parent can scroll.
        event->ignore();
        return;
    }
    event->accept();
}

bool SplitCurtainView::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture && m_model) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture reports a relative change: 0.05 multiplies the zoom by 1.05.
            m_model->zoomAround(m_model->zoomScale() * (1.0 + gesture->value()), gesture->position(), canvasSize());
            return true;
        }
    }
    return QWidget::event(event);
}

} // namespace quorel
