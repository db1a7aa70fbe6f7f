/*
 * Shows a centred card that invites the user to drop images or folders, or to pick them with two
 * buttons, and animates its icon while a drag is over it. The queue's drop-target flag is the
 * shared state: a change of it repaints the card and starts a spring animation of the icon's
 * scale. Each animation step stores the scale in the view and repaints the card, which reads
 * scale, border and flag back from the view. The icon's blurred layers are cached, so a step only
 * redraws them at another size. The view has no layout of its own and places the card by hand
 * after resizes and after font or style changes.
 */
#include "views/DropZoneView.h"

#include "models/ResizerQueue.h"
#include "theme/ThemeController.h"
#include "views/Icons.h"
#include "views/QueueDropTarget.h"
#include "views/QueuePalette.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>
#include <vector>

namespace quorel {

using namespace QueuePalette;

namespace {

// The card stops growing at this width and keeps kOuterInset free on the left and right in
// narrower views.
constexpr int kCardMaxWidth = 380;
constexpr int kOuterInset = 20;
// Also the side of the coordinate system in which IconArt draws, so tile, glow and glyph positions
// are all relative to it.
constexpr int kIconBlockSide = 90;

// A spring of response 0.35 s and damping fraction 0.65, sampled over the time it needs to
// settle within a thousandth of its travel.
constexpr double kSpringResponse = 0.35;
constexpr double kSpringDamping = 0.65;
// Used both as the animation's duration and to turn progress into seconds in springCurve(); the
// two must agree or the spring runs at the wrong speed.
constexpr int kSpringDurationMs = 600;

// Step response of an underdamped spring that starts at rest, as a plain function because
// QEasingCurve accepts only a function pointer. It returns 0 at progress 0, peaks near 1.07 after
// about 0.23 s, and ends near 0.9996 rather than exactly 1. The damping fraction must stay below
// 1, or the square root and the division by the damped frequency break down.
qreal springCurve(qreal progress)
{
    const double omega = 2 * M_PI / kSpringResponse;
    const double decay = kSpringDamping * omega;
    const double damped = omega * std::sqrt(1 - kSpringDamping * kSpringDamping);
    // Progress 0.5 stands for 0.3 s of the 600 ms run.
    const double t = progress * kSpringDurationMs / 1000.0;
    return 1 - std::exp(-decay * t) * (std::cos(damped * t) + decay / damped * std::sin(damped * t));
}

// Three box blurs in a row approximate a Gaussian of the given deviation; the image is
// premultiplied, so colour and alpha blur together.
void gaussianBlur(QImage &image, double sigma)
{
    // Without a positive deviation there is nothing to spread, and the image stays as it is.
    if (sigma <= 0)
        return;
    const int boxes = 3;
    const double ideal = std::sqrt(12 * sigma * sigma / boxes + 1);
    // Box widths must be odd so that each box has a centre pixel. The ideal width is rounded down
    // to an odd number, and the next odd number is the other candidate. For sigma 7 the ideal is
    // about 14.04, which gives 13 and 15.
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    // Chooses how many of the three boxes take the smaller width so that their summed variance
    // comes close to sigma squared. For sigma 7 this is -84 / -56 = 1.5, rounded to 2: widths 13,
    // 13 and 15, or radii 6, 6 and 7.
    const int lowerCount =
            int(std::round((12 * sigma * sigma - boxes * lower * lower - 4 * boxes * lower - 3 * boxes) / (-4 * lower - 4)));

    const int w = image.width();
    const int h = image.height();
    // Holds one row or column at four bytes per pixel. The longer side sets its size because both
    // directions share it.
    std::vector<int> line(size_t(std::max(w, h)) * 4);
    // Blurs every row or every column in place with a running sum, so the cost per pixel does not
    // grow with the radius. Pixels beyond the edge count as transparent, yet the divisor stays the
    // full window, so the shape fades out towards the border.
    auto pass = [&](int radius, bool horizontal) {
        const int length = horizontal ? w : h;
        const int lines = horizontal ? h : w;
        for (int l = 0; l < lines; ++l) {
            auto pixel = [&](int i) -> uchar * {
                return horizontal ? image.scanLine(l) + i * 4 : image.scanLine(i) + l * 4;
            };
            // The line is copied first because the results overwrite the pixels that later window
            // positions still have to subtract.
            for (int i = 0; i < length; ++i) {
                const uchar *p = pixel(i);
                for (int c = 0; c < 4; ++c)
                    line[size_t(i) * 4 + c] = p[c];
            }
            int sum[4] = {0, 0, 0, 0};
            const int window = 2 * radius + 1;
            // Starts before the first pixel so that the window is filled on arrival: with radius
            // 6, index 0 is written once samples 0 to 6 are in the sum. Each step adds the sample
            // entering on the right and removes the one leaving on the left.
            for (int i = -radius - 1; i < length + radius; ++i) {
                const int in = i + radius;
                const int out = i - radius - 1;
                for (int c = 0; c < 4; ++c) {
                    if (in >= 0 && in < length)
                        sum[c] += line[size_t(in) * 4 + c];
                    if (out >= 0 && out < length)
                        sum[c] -= line[size_t(out) * 4 + c];
                }
                if (i >= 0 && i < length) {
                    uchar *p = pixel(i);
                    // All four channels are divided and truncated alike, so no colour value can
                    // exceed its alpha and the pixel stays valid premultiplied data.
                    for (int c = 0; c < 4; ++c)
                        p[c] = uchar(sum[c] / window);
                }
            }
        }
    };
    for (int b = 0; b < boxes; ++b) {
        const int radius = ((b < lowerCount ? lower : upper) - 1) / 2;
        // A box blur is separable: a horizontal pass followed by a vertical one equals a square
        // box at far less work.
        pass(radius, true);
        pass(radius, false);
    }
}

QLinearGradient diagonal(const QRectF &rect, const QColor &from, const QColor &to)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    return gradient;
}

// A blurred copy of a filled shape, drawn centred on the shape's own place.
QImage blurredShape(const QPainterPath &shape, const QBrush &brush, double blurRadius, qreal dpr, QPointF &origin)
{
    // The blur radius is taken as twice the deviation, so the glow's 14 becomes sigma 7.
    const double sigma = blurRadius / 2;
    // Three deviations of padding leave room for the spread. Sigma 7 pads by 21, and at pixel
    // ratio 1 the three boxes reach 6 + 6 + 7 = 19 pixels, so the blur is not cut off.
    const int pad = int(std::ceil(sigma * 3));
    const QRectF bounds = shape.boundingRect().adjusted(-pad, -pad, pad, pad);
    QImage image((bounds.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the blur writes to the image's pixels directly.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.translate(-bounds.topLeft());
        p.fillPath(shape, brush);
    }
    // The image is in device pixels, so the deviation is scaled by the pixel ratio to look equally
    // soft on every screen.
    gaussianBlur(image, sigma * dpr);
    image.setDevicePixelRatio(dpr);
    // Given in the shape's own coordinates, padding included. Drawing the image there puts the
    // blurred shape exactly over the original.
    origin = bounds.topLeft();
    return image;
}

QPainterPath roundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// Glow, tile and glyph, scaled together around their centre. The glow and the shadow spread
// beyond the block's 90 points, so the card paints them; the block only holds the place.
class IconArt
{
public:
    void paint(QPainter &painter, const QRectF &block, bool targeted, qreal scale, qreal dpr)
    {
        const ColorScheme s = scheme();
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QPointF center = block.center();
        // Read from the last call to the first: the block's centre moves to the origin, the scale
        // applies there, and the result moves to the block's place on the card. Drawing below
        // therefore uses coordinates from 0 to 90.
        painter.translate(center);
        painter.scale(scale, scale);
        painter.translate(-kIconBlockSide / 2.0, -kIconBlockSide / 2.0);

        // The blurred images depend on scheme, state and pixel ratio only: make them once each.
        const QString key = QStringLiteral("%1|%2|%3").arg(int(s)).arg(targeted).arg(dpr);
        // Scale is absent from the key because the painter's transform applies it, so animation
        // steps reuse the images. Just one set is kept: a change of scheme, targeted state or
        // pixel ratio replaces all three.
        if (key != m_cacheKey) {
            m_cacheKey = key;
            const QRectF glow(0, 0, kIconBlockSide, kIconBlockSide);
            QPainterPath circle;
            circle.addEllipse(glow);
            m_glow = blurredShape(circle,
                                  diagonal(glow, withOpacity(cyan(s), targeted ? 0.45 : 0.18),
                                           withOpacity(purple(s), targeted ? 0.35 : 0.12)),
                                  14, dpr, m_glowOrigin);
            // The shadow is the tile's shape moved down by 4, which lets it show mostly below the
            // tile painted over it.
            const QRectF tile = tileRect().translated(0, 4);
            m_shadow = blurredShape(roundedRect(tile, 20), QColor(0, 0, 0, 31), 8, dpr, m_shadowOrigin);
            m_glyph = gradientGlyph(s, dpr);
        }

        painter.drawImage(m_glowOrigin, m_glow);
        painter.drawImage(m_shadowOrigin, m_shadow);
        const QRectF tile = tileRect();
        painter.fillPath(roundedRect(tile, 20), controlBackground(s));
        // The 1.5 stroke is centred on its path. Moving the path in by 0.75 and reducing the
        // radius from 20 to 19.25 makes its outer edge match the tile's.
        painter.strokePath(roundedRect(tile.adjusted(0.75, 0.75, -0.75, -0.75), 19.25),
                           QPen(QBrush(diagonal(tile, withOpacity(cyan(s), 0.6), withOpacity(purple(s), 0.5))), 1.5));
        // QImage::size() counts device pixels, so it is divided by the ratio to get the size for
        // centring.
        const QSizeF glyphSize = QSizeF(m_glyph.size()) / dpr;
        const QPointF middle(kIconBlockSide / 2.0, kIconBlockSide / 2.0);
        painter.drawImage(QRectF(middle - QPointF(glyphSize.width() / 2, glyphSize.height() / 2), glyphSize), m_glyph);
        painter.restore();
    }

private:
    static QRectF tileRect()
    {
        // The 68 wide tile leaves (90 - 68) / 2 = 11 on each side of the block.
        const qreal offset = (kIconBlockSide - 68) / 2.0;
        return QRectF(offset, offset, 68, 68);
    }

    // Colours a white symbol with the gradient by using it as a mask. The work happens in device
    // pixels, and the ratio is set only at the end.
    static QImage gradientGlyph(ColorScheme s, qreal dpr)
    {
        const int side = symbolPixelSize(28);
        const QPixmap mask = Icons::pixmap(QStringLiteral("arrow.up.and.down.and.arrow.left.and.right"), Qt::white, side, dpr);
        QImage glyph(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
        glyph.fill(Qt::transparent);
        QPainter p(&glyph);
        if (!mask.isNull())
            p.drawPixmap(glyph.rect(), mask);
        // SourceIn keeps the alpha already in the image and replaces the colour, so the gradient
        // appears only where the symbol was drawn. If the symbol's pixmap is null, the image stays
        // fully transparent.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(glyph.rect(), diagonal(glyph.rect(), cyan(s), purple(s)));
        p.end();
        glyph.setDevicePixelRatio(dpr);
        return glyph;
    }

    // Names the state the images below were made for; it starts empty, so the first paint builds
    // them.
    QString m_cacheKey;
    QImage m_glow;
    // The blurred images are larger than their shapes, so each has its own top-left corner, which
    // lies outside the block for the glow.
    QPointF m_glowOrigin;
    QImage m_shadow;
    QPointF m_shadowOrigin;
    QImage m_glyph;
};

// Fill of the system control background at half opacity, the icon block, and the dashed
// border over them.
class Card : public QWidget
{
public:
    Card(DropZoneView &zone, QWidget *parent)
        : QWidget(parent)
        , m_zone(zone)
    {
    }

    // Until a block is set, the card paints only its fill and border.
    void setIconBlock(QWidget *block) { m_iconBlock = block; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme s = scheme();
        // The fill is translucent and shows the window colour that the parent view painted beneath
        // it.
        painter.fillPath(roundedRect(rect(), 16), withOpacity(controlBackground(s), 0.5));
        if (m_iconBlock)
            m_art.paint(painter, QRectF(m_iconBlock->geometry()), m_zone.isTargeted(), m_zone.iconScale(),
                        devicePixelRatioF());
        // Dividing by the width keeps dashes 6 long with gaps of 4 at both widths: the pattern is
        // 4 and 2.67 at width 1.5, and 3 and 2 at width 2.
        const qreal lineWidth = m_zone.borderWidth();
        QPen pen(m_zone.borderColor(), lineWidth);
        // Qt measures dashes in line widths.
        pen.setDashPattern({6 / lineWidth, 4 / lineWidth});
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // Inset and radius both shrink by half the line, so the border's outer edge follows the
        // fill. At width 2 the path lies 1 inside with radius 15.
        const qreal half = lineWidth / 2;
        painter.drawPath(roundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 16 - half));
    }

private:
    DropZoneView &m_zone;
    QWidget *m_iconBlock = nullptr;
    IconArt m_art;
};

// Lines of text centred one by one, with extra space between lines; a line too long for the
// width wraps at word boundaries.
class CenteredText : public QWidget
{
public:
    CenteredText(const QString &text, const QFont &font, qreal extraLineSpacing, QWidget *parent)
        : QWidget(parent)
        , m_lines(text.split(QLatin1Char('\n')))
        , m_extra(extraLineSpacing)
    {
        setFont(font);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void setColor(const QColor &color)
    {
        m_color = color;
        update();
    }

    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(font());
        qreal width = 0;
        for (const QString &line : m_lines)
            width = std::max(width, metrics.horizontalAdvance(line));
        // Rounding up and adding one pixel keeps the longest line from wrapping at its own natural
        // width.
        const int w = int(std::ceil(width)) + 1;
        return QSize(w, heightForWidth(w));
    }
    // Lets the layout make the text narrower than its longest line, which is what allows it to
    // wrap in a small window.
    QSize minimumSizeHint() const override { return QSize(0, 0); }
    bool hasHeightForWidth() const override { return true; }
    // Sums the wrapped heights for the given width. Every line adds the extra spacing, and the
    // last one's is taken off again, so two lines get a single gap. Splitting a string always
    // yields at least one line, so the subtraction is balanced.
    int heightForWidth(int width) const override
    {
        qreal height = 0;
        for (const QString &line : m_lines)
            height += lineRect(line, width).height() + m_extra;
        return int(std::ceil(height - m_extra));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(m_color);
        painter.setFont(font());
        qreal y = 0;
        for (const QString &line : m_lines) {
            // Measuring here as in heightForWidth(), with the same flags and width, makes the
            // painted lines fill exactly the height the layout reserved.
            const QRectF r = lineRect(line, width());
            painter.drawText(QRectF(0, y, width(), r.height()), kFlags, line);
            y += r.height() + m_extra;
        }
    }

private:
    static constexpr int kFlags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;

    QRectF lineRect(const QString &line, int width) const
    {
        // The very tall rectangle leaves width as the only limit, so the result's height is that
        // of the wrapped text. A width of 0 is raised to 1 to keep the rectangle valid.
        return QFontMetricsF(font()).boundingRect(QRectF(0, 0, std::max(1, width), 1e6), kFlags, line);
    }

    QStringList m_lines;
    qreal m_extra = 0;
    QColor m_color;
};

QPushButton *makeButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFont(systemFont(12, QFont::Medium));
    // Tab stops, as the toolbar's buttons; a click leaves the focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    button->setIconSize(QSize(symbolPixelSize(12), symbolPixelSize(12)));
    return button;
}

} // namespace

// The queue is held by reference and used even in the destructor, so it must outlive this view.
DropZoneView::DropZoneView(ResizerQueue &queue, QWidget *parent)
    : QWidget(parent)
    , m_queue(queue)
{
    setObjectName(QStringLiteral("dropZone"));
    new QueueDropTarget(queue, this);

    m_card = new Card(*this, this);
    m_card->setObjectName(QStringLiteral("dropZoneCard"));
    auto *stack = new QVBoxLayout(m_card);
    stack->setContentsMargins(28, 32, 28, 32);
    stack->setSpacing(18);

    m_iconBlock = new QWidget(m_card);
    // An empty widget of fixed size that reserves the icon's place in the layout; the card reads
    // its geometry and paints the icon there.
    m_iconBlock->setFixedSize(kIconBlockSide, kIconBlockSide);
    static_cast<Card *>(m_card)->setIconBlock(m_iconBlock);
    stack->addWidget(m_iconBlock, 0, Qt::AlignHCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    m_title = new CenteredText(QStringLiteral("Drop Images or Folders Here"), systemFont(16, QFont::Bold), 0, m_card);
    m_subtitle = new CenteredText(
            QStringLiteral("Supports PNG, JPG, WEBP, TIFF, HEIC, BMP, GIF\nAI Super-Resolution & Precision Resizer"),
            systemFont(11), 2, m_card);
    m_title->setObjectName(QStringLiteral("dropZoneTitle"));
    m_subtitle->setObjectName(QStringLiteral("dropZoneSubtitle"));
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    stack->addLayout(texts);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_chooseImages = makeButton(QStringLiteral("Choose Images..."), m_card);
    m_chooseFolder = makeButton(QStringLiteral("Choose Folder..."), m_card);
    m_chooseImages->setObjectName(QStringLiteral("chooseImages"));
    m_chooseFolder->setObjectName(QStringLiteral("chooseFolder"));
    buttons->addStretch(1);
    buttons->addWidget(m_chooseImages);
    buttons->addWidget(m_chooseFolder);
    buttons->addStretch(1);
    stack->addLayout(buttons);
    connect(m_chooseImages, &QPushButton::clicked, this, [this] { m_queue.presentOpenFilesPanel(); });
    connect(m_chooseFolder, &QPushButton::clicked, this, [this] { m_queue.presentOpenFolderPanel(); });

    m_spring = new QVariantAnimation(this);
    m_spring->setDuration(kSpringDurationMs);
    QEasingCurve curve;
    curve.setCustomType(&springCurve);
    m_spring->setEasingCurve(curve);
    // The card paints the icon, so each new scale needs a repaint of the card rather than of the
    // block.
    connect(m_spring, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_iconScale = value.toReal();
        m_card->update();
    });
    // Sets the exact target, since the curve ends slightly short of 1. onTargetedChanged()
    // compares the scale with its target and relies on this. Stopping the animation midway does
    // not emit finished, so an interrupted run keeps its current scale.
    connect(m_spring, &QVariantAnimation::finished, this, [this] {
        m_iconScale = m_spring->endValue().toReal();
        m_card->update();
    });

    connect(&queue, &ResizerQueue::isDropTargetedChanged, this, &DropZoneView::onTargetedChanged);
    connect(&ThemeController::shared(), &ThemeController::effectiveColorSchemeChanged, this, &DropZoneView::applyColors);
    // Takes over a flag that may already be raised, without animating. Colours come last because
    // applyColors() needs the texts, buttons and card to exist.
    m_iconScale = isTargeted() ? kTargetedScale : 1.0;
    applyColors();
}

// Qt deletes child objects after this body has run, so card and spring are still alive if the
// queue signals the change from here.
DropZoneView::~DropZoneView()
{
    // A drag that never left must not leave the shared flag raised for the queue list.
    if (m_queue.isDropTargeted())
        m_queue.setIsDropTargeted(false);
}

bool DropZoneView::isTargeted() const
{
    return m_queue.isDropTargeted();
}

qreal DropZoneView::borderWidth() const
{
    return isTargeted() ? 2.0 : 1.5;
}

QColor DropZoneView::borderColor() const
{
    const ColorScheme s = scheme();
    return isTargeted() ? cyan(s) : withOpacity(secondaryLabel(s), 0.25);
}

// Moves the icon towards the scale for the new state. A spring already heading there is left to
// finish; otherwise it restarts from the scale currently shown, so a drag that leaves midway
// reverses without a jump.
void DropZoneView::onTargetedChanged()
{
    const qreal target = isTargeted() ? kTargetedScale : 1.0;
    // Comes before the early returns because border and glow change with the flag even when no
    // animation is needed.
    m_card->update();
    if (qFuzzyCompare(m_spring->endValue().toReal(), target) && m_spring->state() == QAbstractAnimation::Running)
        return;
    m_spring->stop();
    // The icon is already at its target, for example when the flag flips back before the first
    // step.
    if (qFuzzyCompare(m_iconScale, target))
        return;
    m_spring->setStartValue(m_iconScale);
    m_spring->setEndValue(target);
    m_spring->start();
}

void DropZoneView::applyColors()
{
    const ColorScheme s = scheme();
    const bool dark = s == ColorScheme::dark;
    static_cast<CenteredText *>(m_title)->setColor(label(s));
    static_cast<CenteredText *>(m_subtitle)->setColor(secondaryLabel(s));

    const QString blueName = blue(s).name();
    const QString pressedBlue = blue(s).darker(120).name();
    // Border and padding add up to the same in both states, 0 + 6 and 2 + 4 vertically, 0 + 10 and
    // 2 + 8 horizontally, so gaining focus does not resize the button.
    m_chooseImages->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                                 " border-radius: 6px; padding: 6px 10px; }"
                                                 "QPushButton:pressed { background: %2; }"
                                                 "QPushButton:focus { border: 2px solid %3; padding: 4px 8px; }")
                                          .arg(blueName, pressedBlue, label(s).name()));
    m_chooseImages->setIcon(Icons::icon(QStringLiteral("photo.badge.plus"), Qt::white));
    const QString face = dark ? QStringLiteral("rgba(255,255,255,46)") : QStringLiteral("white");
    const QString pressedFace = dark ? QStringLiteral("rgba(255,255,255,80)") : QStringLiteral("#e4e4e4");
    const QString edge = dark ? QStringLiteral("rgba(255,255,255,20)") : QStringLiteral("rgba(0,0,0,40)");
    // Passed to the style sheet channel by channel because QColor::name() would drop the alpha.
    const QColor text = label(s);
    // Here the resting border is 1 wide, so 1 + 5 and 1 + 9 equal the focused 2 + 4 and 2 + 8. The
    // final arg() call fills the three remaining places, %6 to %8, in order.
    m_chooseFolder->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: rgba(%2,%3,%4,%5); border: 1px solid %6;"
                           " border-radius: 6px; padding: 5px 9px; }"
                           "QPushButton:pressed { background: %7; }"
                           "QPushButton:focus { border: 2px solid %8; padding: 4px 8px; }")
                    .arg(face)
                    .arg(text.red())
                    .arg(text.green())
                    .arg(text.blue())
                    .arg(text.alpha())
                    .arg(edge, pressedFace, accent(s).name()));
    m_chooseFolder->setIcon(Icons::icon(QStringLiteral("folder.badge.plus"), text));
    update();
    m_card->update();
}

// Centres the card at the clamped width: a view 800 wide gives 380, one 300 wide gives 260, and
// below 40 the width is 0. The height follows from the width because narrow cards wrap their text.
// A card taller than the view gets a negative top and is cut equally at both ends.
void DropZoneView::layoutCard()
{
    const int width = std::max(0, std::min(this->width() - 2 * kOuterInset, kCardMaxWidth));
    const int height = m_card->layout()->hasHeightForWidth() ? m_card->layout()->heightForWidth(width)
                                                             : m_card->sizeHint().height();
    m_card->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

void DropZoneView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutCard();
}

void DropZoneView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Both changes can alter the text's measured height, and no resize event would follow to place
    // the card again.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        layoutCard();
}

void DropZoneView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), windowBackground(scheme()));
}

} // namespace quorel
