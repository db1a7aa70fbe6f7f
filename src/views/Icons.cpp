/*
 * Turns a symbol name and a colour into a drawing by looking up the bundled SVG, rendering it and
 * recolouring the result. Both icon() and pixmap() end in tintedPixmap(), which keeps its results
 * in the application-wide QPixmapCache. They differ in timing: pixmap() draws at once, while
 * icon() hands QIcon an engine that draws when a size is asked for. An unknown symbol gives a null
 * result rather than an error.
 */
#include "views/Icons.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <cmath>

namespace quorel {

namespace {

struct SymbolIcon {
    const char *symbol;
    const char *lucide;
};

// Symbol name → Lucide icon. Icons.cmake reads this table to bundle exactly these SVGs, so keep
// one `{"symbol", "lucide"},` row per line. Lucide draws outlines only, so a ".fill" symbol
// shares the outline of its plain form.
constexpr SymbolIcon kSymbolIcons[] = {
    // Processing modes and models
    {"sparkles", "sparkles"},
    {"aspectratio", "ratio"},
    {"wand.and.stars", "wand-sparkles"},
    {"bolt.fill", "zap"},
    {"paintbrush.pointed.fill", "paintbrush"},
    {"camera.macro", "flower-2"},
    {"slider.horizontal.2.square", "sliders-horizontal"},
    {"shield.checkerboard", "shield-half"},
    {"hare.fill", "rabbit"},
    {"film.stack", "film"},
    // Item statuses
    {"circle", "circle"},
    {"clock", "clock"},
    {"hourglass.bottomhalf.filled", "hourglass"},
    {"checkmark.circle.fill", "circle-check"},
    {"exclamationmark.triangle.fill", "triangle-alert"},
    {"exclamationmark.triangle", "triangle-alert"},
    {"xmark.circle", "circle-x"},
    {"xmark.circle.fill", "circle-x"},
    // Themes
    {"circle.lefthalf.filled", "contrast"},
    {"sun.max.fill", "sun"},
    {"moon.stars.fill", "moon-star"},
    // Toolbar, drop zone, queue and rows
    {"play.fill", "play"},
    {"stop.fill", "square"},
    {"arrow.clockwise", "rotate-cw"},
    {"sidebar.trailing", "panel-right"},
    {"sidebar.right", "panel-right"},
    {"info.circle", "info"},
    {"plus", "plus"},
    {"photo.badge.plus", "image-plus"},
    {"folder.badge.plus", "folder-plus"},
    {"folder", "folder"},
    {"photo", "image"},
    {"photo.stack", "images"},
    {"photo.stack.fill", "images"},
    {"arrow.up.and.down.and.arrow.left.and.right", "move"},
    {"arrow.right", "arrow-right"},
    {"arrow.up.forward.square", "square-arrow-up-right"},
    {"slider.horizontal.below.rectangle", "square-split-horizontal"},
    {"xmark", "x"},
    {"checkmark", "check"},
    {"chevron.up.chevron.down", "chevrons-up-down"},
    {"trash", "trash-2"},
    {"eye", "eye"},
    {"heart.fill", "heart"},
    // Preview
    {"plus.magnifyingglass", "zoom-in"},
    {"minus.magnifyingglass", "zoom-out"},
    {"arrow.up.forward.app", "square-arrow-out-up-right"},
    {"arrow.left.and.right", "move-horizontal"},
    // Updates and About
    {"arrow.down.circle.fill", "circle-arrow-down"},
    {"globe", "globe"},
    {"cpu.fill", "cpu"},
    {"lock.shield.fill", "shield-lock"},
};

// Disabled icons fade like disabled text instead of taking the style's generated grey.
constexpr qreal kDisabledOpacity = 0.35;

// `devicePx` is the side of the square in physical pixels; the ratio does not change the drawing,
// it only tells Qt how large to show it. 32 pixels at ratio 2.0 cover 16 logical pixels.
QPixmap tintedPixmap(const QString &symbolName, const QColor &color, int devicePx, qreal devicePixelRatio)
{
    const QString lucide = Icons::lucideName(symbolName);
    // Written as !(ratio > 0) so that NaN is turned away too; `ratio <= 0` would let it through.
    if (lucide.isEmpty() || devicePx <= 0 || !(devicePixelRatio > 0))
        return {};

    // The colour goes in with its alpha, since a disabled icon differs from the enabled one in
    // nothing else and would otherwise share its cache entry.
    const QString key = QStringLiteral("quorel-icon|%1|%2|%3|%4")
                            .arg(symbolName, color.name(QColor::HexArgb))
                            .arg(devicePx)
                            .arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;

    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(lucide));
    if (!renderer.isValid())
        return {};
    QImage image(devicePx, devicePx, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, and leftover alpha would be tinted as if it were
    // part of the drawing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // Keep the drawing's coverage, replace its colour (the SVGs stroke in black "currentColor").
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    // The painter must let go of the image before the image is moved into the pixmap.
    painter.end();

    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

// Renders at whatever size and scale a QIcon is asked for, so menus, buttons and high-density
// screens all get a crisp drawing.
class TintedIconEngine final : public QIconEngine
{
public:
    TintedIconEngine(QString symbolName, QColor color)
        : m_symbolName(std::move(symbolName))
        , m_color(std::move(color))
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = std::min(rect.width(), rect.height());
        // A 16 x 24 rectangle on a 2.0 screen gives side 16, so a 32-pixel drawing, placed 4
        // logical pixels below the rectangle's top.
        const QPixmap drawn = scaledPixmap(QSize(side, side) * scale, mode, state, scale);
        if (drawn.isNull())
            return;
        const QRect target(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side);
        painter->drawPixmap(target, drawn);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // `size` is in device pixels.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        // Fading multiplies the colour's own alpha, so 0.8 becomes 0.28. The other modes and the
        // on/off state all draw alike.
        QColor color = m_color;
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * kDisabledOpacity);
        return tintedPixmap(m_symbolName, color, std::min(size.width(), size.height()), scale);
    }

    QIconEngine *clone() const override { return new TintedIconEngine(m_symbolName, m_color); }
    QString key() const override { return QStringLiteral("QuorelTintedIcon"); }
    QString iconName() override { return m_symbolName; }

private:
    QString m_symbolName;
    QColor m_color;
};

} // namespace

namespace Icons {

QString lucideName(const QString &symbolName)
{
    // The match is exact and case-sensitive, and the first matching row wins.
    for (const SymbolIcon &row : kSymbolIcons) {
        if (symbolName == QLatin1String(row.symbol))
            return QString::fromLatin1(row.lucide);
    }
    return {};
}

QStringList symbolNames()
{
    QStringList names;
    for (const SymbolIcon &row : kSymbolIcons)
        names.append(QString::fromLatin1(row.symbol));
    return names;
}

QIcon icon(const QString &symbolName, const QColor &color)
{
    // Tested up front so that the caller gets an icon whose isNull() is true; an icon with an
    // engine that draws nothing would not count as null.
    if (lucideName(symbolName).isEmpty())
        return {};
    // QIcon takes ownership of the engine.
    return QIcon(new TintedIconEngine(symbolName, color));
}

QPixmap pixmap(const QString &symbolName, const QColor &color, int logicalSizePx, qreal devicePixelRatio)
{
    // Rounded to the nearest whole pixel: 15 logical pixels at 1.5 make 22.5, drawn as 23.
    return tintedPixmap(symbolName, color, int(std::lround(logicalSizePx * devicePixelRatio)), devicePixelRatio);
}

} // namespace Icons

} // namespace quorel
