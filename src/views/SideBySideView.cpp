/*
 * Shows the model's before and after images in two equal panes, each a scroll area around a widget
 * that draws its image fitted and centred. refresh() does the central work: it hands over the
 * images, sizes each picture to its area times the zoom and restores the scroll centre. It runs
 * when the model signals a change, when a model is set and when the view or an area resizes.
 * Ctrl+wheel over a pane goes the other way, writing a new zoom to the model. The panes' scroll
 * bars drive each other, so both areas must exist before they are linked.
 */
#include "views/SideBySideView.h"

#include "models/PreviewViewModel.h"
#include "views/QueuePalette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace quorel {

namespace {

// The image stretched to fit the frame, keeping its aspect ratio, centred.
class FittedImage : public QWidget {
public:
    explicit FittedImage(QWidget *parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_OpaquePaintEvent, false);
    }

    void setImage(const QImage &image)
    {
        // Equal cache keys mean the same pixel data, so a refresh that changes just the zoom keeps
        // the scaled copy.
        if (image.cacheKey() == m_image.cacheKey())
            return;
        m_image = image;
        // paintEvent checks the scaled copy by size alone, so without this a new image of the same
        // dimensions would still show the old picture.
        m_scaled = {};
        update();
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        if (m_image.isNull())
            return;
        QPainter painter(this);
        // A 4000×3000 image in a 1000×1000 frame is fitted to 1000×750 and starts at y = 125.
        const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                            fitted.height());
        const qreal dpr = devicePixelRatioF();
        // Counted in device pixels, so that high-density screens get full detail: a width of 1000
        // at ratio 2 makes 2000.
        const QSize drawnPx(int(std::lround(target.width() * dpr)), int(std::lround(target.height() * dpr)));
        if (!drawnPx.isEmpty() && drawnPx.width() <= m_image.width()) {
            // Shrunk once per size, so scrolling only copies pixels.
            if (m_scaled.size() != drawnPx) {
                // drawnPx already has the right proportions. Ignoring the ratio here yields
                // exactly that size, which the check above needs to find the copy valid at the
                // next paint.
                m_scaled = m_image.scaled(drawnPx, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                // Makes the painter draw the copy at its logical size; size() still reports device
                // pixels.
                m_scaled.setDevicePixelRatio(dpr);
            }
            painter.drawImage(target.topLeft(), m_scaled);
            return;
        }
        // Enlarged: resample only the exposed part.
        const QRectF visible = target.intersected(QRectF(event->rect()));
        if (visible.isEmpty())
            return;
        // Source pixels per logical point. An empty target has already returned above, so neither
        // division is by zero.
        const double sx = m_image.width() / target.width();
        const double sy = m_image.height() / target.height();
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        // Maps the exposed part back to the source: with a 400-pixel image drawn 1600 wide, sx is
        // 0.25, and a strip starting 800 into the target reads from source x = 200.
        painter.drawImage(visible, m_image,
                          QRectF((visible.x() - target.x()) * sx, (visible.y() - target.y()) * sy, visible.width() * sx,
                                 visible.height() * sy));
    }

private:
    QImage m_image;
    QImage m_scaled;
};

// Black at 0.3 opacity behind each pane.
class PaneBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QColor(0, 0, 0, int(255 * 0.3))); }
};

} // namespace

SideBySideView::SideBySideView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("sideBySideView"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    // zoomPane also sets the title and area members through its reference parameters. Both panes
    // have stretch 1, so they share the width left by the divider equally.
    row->addWidget(
            zoomPane(QStringLiteral("ORIGINAL"), QColor(255, 255, 255, int(255 * 0.85)), m_beforeTitle, m_beforeArea),
            1);
    auto *divider = new QWidget(this);
    divider->setFixedWidth(1);
    divider->setAutoFillBackground(true);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::Window, QColor(255, 255, 255, int(255 * 0.18)));
    divider->setPalette(dividerPalette);
    row->addWidget(divider);
    row->addWidget(zoomPane(QStringLiteral("RESULT"), QueuePalette::cyan(ColorScheme::dark), m_afterTitle, m_afterArea),
                   1);
    // Linking both ways does not loop, because setValue() emits nothing when the value is already
    // set.
    linkScrolling(m_beforeArea, m_afterArea);
    linkScrolling(m_afterArea, m_beforeArea);
}

QWidget *SideBySideView::zoomPane(const QString &title, const QColor &titleColor, QLabel *&titleLabel,
                                  QScrollArea *&area)
{
    auto *pane = new PaneBackground(this);
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(6);
    titleLabel = new QLabel(title, pane);
    titleLabel->setFont(QueuePalette::systemFont(11, QFont::Bold));
    QPalette titlePalette = titleLabel->palette();
    titlePalette.setColor(QPalette::WindowText, titleColor);
    titleLabel->setPalette(titlePalette);
    titleLabel->setAlignment(Qt::AlignHCenter);
    column->addWidget(titleLabel);
    area = new QScrollArea(pane);
    area->setFrameShape(QFrame::NoFrame);
    // refresh() sets the picture's size; a resizable widget would be fitted to the viewport
    // instead, undoing the zoom.
    area->setWidgetResizable(false);
    area->setAlignment(Qt::AlignCenter);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->viewport()->setAutoFillBackground(false);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    area->setWidget(new FittedImage(area));
    // Has to follow setWidget(), which turns the widget's background filling on and would hide the
    // pane's background.
    area->widget()->setAutoFillBackground(false);
    // Wheel events are caught at the viewport, before the scroll area acts on them; the filter on
    // the area itself is for its resizes.
    area->viewport()->installEventFilter(this);
    area->installEventFilter(this);
    column->addWidget(area, 1);
    return pane;
}

void SideBySideView::linkScrolling(QScrollArea *from, QScrollArea *to)
{
    connect(from->horizontalScrollBar(), &QScrollBar::valueChanged, to->horizontalScrollBar(), &QScrollBar::setValue);
    connect(from->verticalScrollBar(), &QScrollBar::valueChanged, to->verticalScrollBar(), &QScrollBar::setValue);
}

void SideBySideView::setModel(PreviewViewModel *model)
{
    // The old model must stop driving this view. m_model is a QPointer, so it reads as null if
    // that model has been destroyed.
    if (m_model)
        disconnect(m_model, nullptr, this, nullptr);
    m_model = model;
    if (m_model)
        connect(m_model, &PreviewViewModel::changed, this, &SideBySideView::refresh);
    refresh();
}

void SideBySideView::refresh()
{
    const double zoom = m_model ? m_model->zoomScale() : 1.0;
    for (QScrollArea *area : {m_beforeArea, m_afterArea}) {
        auto *image = static_cast<FittedImage *>(area->widget());
        if (m_model)
            image->setImage(area == m_beforeArea ? m_model->beforeImage() : m_model->afterImage());
        // Measured outside the scroll bars, so they do not shrink the frame they make room for.
        const QSize frame(std::max(1, int(std::lround(area->width() * zoom))),
                          std::max(1, int(std::lround(area->height() * zoom))));
        // Leaves the scroll position alone when just the images changed.
        if (image->size() == frame)
            continue;
        // Zooming keeps the middle of what is shown in the middle (at first, the picture's centre).
        auto centreOf = [](const QScrollBar *bar) {
            // maximum + pageStep is the full content length. With a page of 600, a maximum of 600
            // and a value of 600, the centre is 900 / 1200 = 0.75.
            const double length = bar->maximum() + bar->pageStep();
            return length > 0 && bar->maximum() > 0 ? (bar->value() + bar->pageStep() / 2.0) / length : 0.5;
        };
        // Both centres are read before the resize, which changes the bars' ranges and may clamp
        // their values.
        const double cx = centreOf(area->horizontalScrollBar());
        const double cy = centreOf(area->verticalScrollBar());
        image->resize(frame);
        auto centreOn = [](QScrollBar *bar, double fraction) {
            const double length = bar->maximum() + bar->pageStep();
            // The reverse of centreOf: 0.75 of a new length of 1800 is 1350, less half the page
            // gives 1050. setValue() clamps results beyond either end.
            bar->setValue(int(std::lround(fraction * length - bar->pageStep() / 2.0)));
        };
        centreOn(area->horizontalScrollBar(), cx);
        centreOn(area->verticalScrollBar(), cy);
    }
}

void SideBySideView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    refresh();
}

bool SideBySideView::eventFilter(QObject *watched, QEvent *event)
{
    // The event still goes on to the area afterwards, since this branch does not return.
    if (event->type() == QEvent::Resize && (watched == m_beforeArea || watched == m_afterArea))
        refresh();
    if (event->type() == QEvent::Wheel && m_model) {
        auto *wheel = static_cast<QWheelEvent *>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            // One wheel notch is 120 units, so a notch up multiplies the zoom by 1.2, a notch down
            // divides it by 1.2, and smaller touchpad steps scale in proportion.
            const double factor = std::pow(1.2, wheel->angleDelta().y() / 120.0);
            m_model->setZoomScale(std::clamp(m_model->zoomScale() * factor, PreviewViewModel::kMinimumZoom,
                                             PreviewViewModel::kMaximumZoom));
            // Consumes the event, so that zooming does not scroll the pane as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace quorel
