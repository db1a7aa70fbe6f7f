/*
 * Draws one row of the queue as a rounded card and makes its painted buttons behave like real
 * ones, without a widget per row. Painting, clicks, help texts and actionRect all take their
 * rectangles from the same layoutRow call on the row's rectangle and model data, so what can be
 * hit is what was drawn. A press is remembered in the delegate, shown by the next paint, and
 * carried out on release through trigger, which hands the item's id or output URL to the queue.
 * The other state kept between calls is a cache of tinted icons.
 */
#include "views/QueueItemDelegate.h"

#include "models/ItemProcessingStatus.h"
#include "models/ResizerQueue.h"
#include "views/Icons.h"
#include "views/QueueListModel.h"
#include "views/QueuePalette.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>

namespace quorel {

using Kind = ItemProcessingStatus::Kind;
using namespace QueuePalette;

namespace {

constexpr qreal kPaddingX = 12;
constexpr qreal kPaddingY = 8;
constexpr qreal kColumnSpacing = 12;
constexpr qreal kMinSpacer = 8;
constexpr qreal kThumbnailSide = QueueItemDelegate::kThumbnailSidePt;
constexpr qreal kProgressWidth = 110;
// In a narrow row: the share of the row's width the name and sizes keep before the status gives
// up its text, the least of the stage text worth showing, and the narrowest progress bar.
constexpr qreal kMinDetailsShare = 0.4;
constexpr qreal kMinStageTextWidth = 56;
constexpr qreal kMinProgressWidth = 48;
constexpr qreal kProgressHeight = 4;
constexpr qreal kActionSpacing = 6;
constexpr qreal kButtonHeight = 20;

// Icon font sizes of the five buttons; the compare button is the only bordered one.
constexpr int kActionFontSize[5] = {13, 13, 13, 12, 11};

// The layout measures with these fonts and paint draws with them. A text drawn in another font
// than the one it was measured in would overrun or underfill its rectangle.
struct Fonts {
    QFont name = systemFont(13, QFont::Medium);
    QFont badge = systemFont(9, QFont::Bold);
    QFont dimensions = monospacedFont(11);
    QFont bullet = systemFont(13);
    QFont size = systemFont(11);
    QFont outputSize = systemFont(11, QFont::Medium);
    QFont stage = systemFont(11, QFont::Medium);
};

// Built on the first call, because a QFont needs the application object to exist, which a constant
// at namespace level could not rely on. The set then stays the same until the process ends.
const Fonts &fonts()
{
    static const Fonts instance;
    return instance;
}

qreal textWidth(const QFont &font, const QString &text)
{
    return QFontMetricsF(font).horizontalAdvance(text);
}

// The name cut in the middle of its stem, so "holiday-photo.webp" becomes "holi…oto.webp" and a
// short "c.webp" is never cut into its extension; only a row too narrow for the extension itself
// loses part of it.
QString elidedFileName(const QFont &font, const QString &name, qreal room)
{
    const QFontMetricsF metrics(font);
    if (metrics.horizontalAdvance(name) <= room)
        return name;
    // A result of -1 means there is no dot, and 0 means the name starts with its only dot, as in
    // ".png". Neither leaves a stem to shorten, so the whole name is cut in the middle instead.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return metrics.elidedText(name, Qt::ElideMiddle, room);
    const QString extension = name.mid(dot);
    const QString stem = name.left(dot);
    // The extension is paid for first: with room for 100 and an extension 32 wide, the stem is cut
    // to 68. When not even an ellipsis fits in that rest, the name is cut as a whole.
    const qreal stemRoom = room - metrics.horizontalAdvance(extension);
    const QString ellipsis(QChar(0x2026));
    if (stemRoom < metrics.horizontalAdvance(ellipsis))
        return metrics.elidedText(name, Qt::ElideMiddle, room);
    QString shortStem = metrics.elidedText(stem, Qt::ElideMiddle, stemRoom);
    // Keeps a sign that something was cut: without it an empty stem would leave ".webp" looking
    // like the full name.
    if (shortStem.isEmpty())
        shortStem = ellipsis;
    return shortStem + extension;
}

qreal lineHeight(const QFont &font)
{
    return QFontMetricsF(font).height();
}

Kind kindOf(const QModelIndex &index)
{
    return Kind(index.data(QueueListModel::StatusKindRole).toInt());
}

// An empty URL stands for "no result yet". This one test decides whether compare, open and reveal
// appear and whether a double click opens the comparison.
bool hasOutput(const QModelIndex &index)
{
    return !index.data(QueueListModel::OutputUrlRole).toUrl().isEmpty();
}

// The three output buttons depend on the URL alone and not on the status, while rerun depends on
// the status alone. Remove is always shown; isActionEnabled may still disable it.
bool isShown(const QModelIndex &index, QueueRowAction action)
{
    switch (action) {
    case QueueRowAction::compare:
    case QueueRowAction::open:
    case QueueRowAction::reveal: return hasOutput(index);
    case QueueRowAction::rerun: {
        const Kind kind = kindOf(index);
        return kind == Kind::completed || kind == Kind::failed || kind == Kind::cancelled;
    }
    case QueueRowAction::remove: return true;
    }
    return false;
}

// The text is drawn centred, so the extra 10 and 4 become a margin of 5 at each side and 2 above
// and below.
QSizeF badgeSize(const QString &extension)
{
    return QSizeF(textWidth(fonts().badge, extension) + 10, lineHeight(fonts().badge) + 4);
}

// The width the name line and the size line take when nothing of them is cut.
qreal naturalDetailsWidth(const QModelIndex &index)
{
    // The gaps here (6 before the badge, 8 between the pieces of the size line) must match those
    // layoutRow uses. If they fall behind, the row reserves too little and cuts text that should
    // have fitted.
    const Fonts &f = fonts();
    const qreal nameLine = textWidth(f.name, index.data(QueueListModel::FileNameRole).toString()) + 6
                           + badgeSize(index.data(QueueListModel::ExtensionRole).toString()).width();
    qreal sizeLine = textWidth(f.dimensions, index.data(QueueListModel::DimensionsRole).toString()) + 8
                     + textWidth(f.bullet, QStringLiteral("•")) + 8
                     + textWidth(f.size, index.data(QueueListModel::OriginalSizeRole).toString());
    const QString output = index.data(QueueListModel::OutputSizeRole).toString();
    if (!output.isEmpty())
        sizeLine += 8 + symbolPixelSize(9) + 8 + textWidth(f.outputSize, output);
    return std::max(nameLine, sizeLine);
}

QSizeF buttonSize(QueueRowAction action)
{
    // The enum value is the index into the table, so the order of kActionFontSize has to follow
    // QueueRowAction.
    const qreal icon = symbolPixelSize(kActionFontSize[int(action)]);
    // The bordered button carries a bezel around its icon; borderless ones are the icon alone.
    return action == QueueRowAction::compare ? QSizeF(icon + 14, kButtonHeight) : QSizeF(icon + 2, kButtonHeight);
}

QPainterPath roundedPath(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace

// The parent should be the item view: editorEvent casts it to one to repaint a row when a button
// is pressed or released, and skips that repaint for any other parent.
QueueItemDelegate::QueueItemDelegate(ResizerQueue &queue, ResizerOptions &options, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_queue(queue)
    , m_options(options)
{
}

QString QueueItemDelegate::helpText(QueueRowAction action)
{
    switch (action) {
    case QueueRowAction::compare: return QStringLiteral("Before & After Comparison");
    case QueueRowAction::open: return QStringLiteral("Open Output Image");
    case QueueRowAction::reveal: return QStringLiteral("Show in File Manager");
    case QueueRowAction::rerun: return QStringLiteral("Re-run This Image");
    case QueueRowAction::remove: return QStringLiteral("Remove from Queue");
    }
    return {};
}

QString QueueItemDelegate::symbolName(QueueRowAction action)
{
    switch (action) {
    case QueueRowAction::compare: return QStringLiteral("slider.horizontal.below.rectangle");
    case QueueRowAction::open: return QStringLiteral("arrow.up.forward.square");
    case QueueRowAction::reveal: return QStringLiteral("folder");
    case QueueRowAction::rerun: return QStringLiteral("arrow.clockwise");
    case QueueRowAction::remove: return QStringLiteral("xmark");
    }
    return {};
}

// A hidden action is never enabled. Of the shown ones only remove can be disabled, while its item
// is being processed; it keeps its place in the row and is drawn dimmed.
bool QueueItemDelegate::isActionEnabled(const QModelIndex &index, QueueRowAction action)
{
    if (!isShown(index, action))
        return false;
    return action != QueueRowAction::remove || kindOf(index) != Kind::processing;
}

// Space is handed out from the right: buttons first, then the status column, and the name and
// sizes take what remains. The result depends only on the rectangle, the index's data and the
// fonts, so repeated calls for an unchanged row agree.
QueueRowLayout QueueItemDelegate::layoutRow(const QRectF &rect, const QModelIndex &index)
{
    const Fonts &f = fonts();
    QueueRowLayout layout;
    layout.card = rect;
    const QRectF content = rect.adjusted(kPaddingX, kPaddingY, -kPaddingX, -kPaddingY);
    const qreal centerY = content.center().y();

    // Actions, right to left, trailing-aligned; hidden buttons take no room.
    qreal right = content.right();
    for (int i = 4; i >= 0; --i) {
        const auto action = QueueRowAction(i);
        // A skipped slot keeps no rectangle, which paint, editorEvent and helpEvent read as "no
        // such button".
        if (!isShown(index, action))
            continue;
        const QSizeF size = buttonSize(action);
        layout.actions[i] = QRectF(right - size.width(), centerY - size.height() / 2, size.width(), size.height());
        layout.enabled[i] = isActionEnabled(index, action);
        right -= size.width() + kActionSpacing;
    }
    // The loop leaves one button gap too many, so it is taken back and replaced by the column gap.
    // If the leftmost button starts at 300, the loop ends at 294, and 294 + 6 - 12 gives 288,
    // which is 12 to its left.
    right += kActionSpacing - kColumnSpacing;

    // Status column: icon, gap and stage text within the width limit, progress bar under it. The
    // name and sizes come first: the stage text gets what they leave, and when that is too little
    // for a readable part of it, the status shows its icon alone (the text stays its help text).
    const qreal detailsLeft = content.left() + kThumbnailSide + kColumnSpacing;
    // Details that need less than their share give the rest to the status. In a row 400 wide the
    // share is 160; a name and size line that need only 120 keep 120.
    const qreal detailsKept = std::min(kMinDetailsShare * rect.width(), naturalDetailsWidth(index));
    // May turn negative in a very narrow row. The steps below cope with that: the stage text falls
    // back to the icon, and the progress bar has a minimum width.
    const qreal statusRoom = right - (detailsLeft + detailsKept) - kColumnSpacing - kMinSpacer - kColumnSpacing;
    const bool processing = kindOf(index) == Kind::processing;
    const QString stage = index.data(QueueListModel::StageRole).toString();
    const qreal iconSide = symbolPixelSize(11);
    const qreal textRoom = std::min<qreal>(kStatusMaxWidth, statusRoom) - iconSide - 6;
    const qreal fullStageWidth = textWidth(f.stage, stage);
    // Text that fits whole is shown however short the room is. With room for 50, a text 45 wide is
    // shown in full and one 80 wide gives way to the icon; with room for 60, the one 80 wide is
    // elided.
    const bool iconOnly = !stage.isEmpty() && fullStageWidth > textRoom && textRoom < kMinStageTextWidth;
    layout.elidedStage = iconOnly ? QString() : QFontMetricsF(f.stage).elidedText(stage, Qt::ElideRight, textRoom);
    // Measured again after the cut, since the elided text is often narrower than its room. The
    // column is aligned to the right, so using the full room would leave a gap before the buttons.
    const qreal stageWidth = iconOnly ? 0.0 : std::min(textRoom, textWidth(f.stage, layout.elidedStage));
    const qreal lineWidth = iconOnly ? iconSide : iconSide + 6 + stageWidth;
    const qreal lineH = std::max(iconSide, lineHeight(f.stage));
    // A room of 300 gives the full 110, 80 gives 80, and 20 still gives 48. In that last case the
    // bar takes the missing width from the details.
    const qreal progressWidth = std::clamp(statusRoom, kMinProgressWidth, kProgressWidth);
    const qreal columnWidth = std::max(lineWidth, processing ? progressWidth : 0.0);
    // While processing, the bar adds 8 to the height and the column stays centred as a whole, so
    // the status line sits 4 higher than in other states.
    const qreal columnHeight = lineH + (processing ? 4 + kProgressHeight : 0.0);
    const qreal columnTop = centerY - columnHeight / 2;
    layout.statusLine = QRectF(right - lineWidth, columnTop, lineWidth, lineH);
    layout.statusIcon = QRectF(layout.statusLine.left(), columnTop + (lineH - iconSide) / 2, iconSide, iconSide);
    layout.statusText = QRectF(layout.statusIcon.right() + (iconOnly ? 0 : 6), columnTop, stageWidth, lineH);
    if (processing)
        layout.progress = QRectF(right - progressWidth, columnTop + lineH + 4, progressWidth, kProgressHeight);
    const qreal statusLeft = right - columnWidth;

    // Thumbnail, then the details in what is left before the flexible gap.
    layout.thumbnail = QRectF(content.left(), centerY - kThumbnailSide / 2, kThumbnailSide, kThumbnailSide);
    // The same three gaps as in statusRoom. A status column that stays within statusRoom therefore
    // leaves the details at least detailsKept.
    const qreal detailsRight = statusLeft - kColumnSpacing - kMinSpacer - kColumnSpacing;
    const qreal detailsWidth = std::max(0.0, detailsRight - detailsLeft);
    const qreal nameH = lineHeight(f.name);
    const qreal sizeH = std::max(lineHeight(f.size), lineHeight(f.bullet));
    const qreal top = centerY - (nameH + 4 + sizeH) / 2;

    const QString extension = index.data(QueueListModel::ExtensionRole).toString();
    const QSizeF badge = badgeSize(extension);
    // The badge keeps its full width and only the name gives way, down to zero.
    const qreal nameRoom = std::max(0.0, detailsWidth - 6 - badge.width());
    // Cut in the middle: names of one batch often differ only near the end ("IMG_0412.png");
    // the extension always stays whole.
    layout.elidedName = elidedFileName(f.name, index.data(QueueListModel::FileNameRole).toString(), nameRoom);
    const qreal nameWidth = std::min(nameRoom, textWidth(f.name, layout.elidedName));
    layout.name = QRectF(detailsLeft, top, nameWidth, nameH);
    layout.badge = QRectF(layout.name.right() + 6, top + (nameH - badge.height()) / 2, badge.width(), badge.height());

    // The size line, piece by piece while it fits; the piece that does not fit is elided and
    // nothing after it is drawn, so a number is never cut without an ellipsis.
    const qreal sizeTop = top + nameH + 4;
    // The left edge of the next piece. Each call of place moves it on, so the calls below must
    // stay in the order in which the pieces are read.
    qreal x = detailsLeft;
    bool cut = false;
    // Places one piece at x and reports the text to draw. Once a piece was cut, later calls return
    // an empty rectangle and leave their text untouched, so paint draws nothing for them.
    auto place = [&](const QFont &font, const QString &text, QString *shown) {
        if (cut)
            return QRectF();
        QString fitted = text;
        const qreal room = detailsRight - x;
        if (textWidth(font, text) > room) {
            // With no room left, or when eliding yields nothing, a lone ellipsis is still placed.
            // Paint's clip keeps it out of the status column.
            fitted = room > 0 ? QFontMetricsF(font).elidedText(text, Qt::ElideRight, room) : QString();
            if (fitted.isEmpty())
                fitted = QString(QChar(0x2026));
            cut = true;
        }
        if (shown)
            *shown = fitted;
        const QRectF r(x, sizeTop, textWidth(font, fitted), sizeH);
        x = r.right() + 8;
        return r;
    };
    layout.dimensions = place(f.dimensions, index.data(QueueListModel::DimensionsRole).toString(), &layout.dimensionsText);
    layout.bullet = place(f.bullet, QStringLiteral("•"), nullptr);
    layout.originalSize = place(f.size, index.data(QueueListModel::OriginalSizeRole).toString(), &layout.originalSizeText);
    const QString output = index.data(QueueListModel::OutputSizeRole).toString();
    const qreal arrowSide = symbolPixelSize(9);
    // The arrow is placed only if something of the output size can follow it, so it never points
    // at nothing. With x at 200 and an arrow 9 wide, detailsRight has to lie beyond 217.
    if (!output.isEmpty() && !cut && x + arrowSide + 8 < detailsRight) {
        layout.arrow = QRectF(x, sizeTop + (sizeH - arrowSide) / 2, arrowSide, arrowSide);
        x = layout.arrow.right() + 8;
        layout.outputSize = place(f.outputSize, output, &layout.outputSizeText);
    }
    return layout;
}

std::optional<QRect> QueueItemDelegate::actionRect(const QRect &rowRect, const QModelIndex &index,
                                                   QueueRowAction action)
{
    const QueueRowLayout layout = layoutRow(rowRect, index);
    // Rounded outwards, so the whole-pixel rectangle covers the entire button. A disabled button
    // still has a rectangle; only a hidden one gives no value.
    if (const auto &r = layout.actions[int(action)])
        return r->toAlignedRect();
    return std::nullopt;
}

QSize QueueItemDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    // Asks for no width, so a long file name never widens the list; layoutRow shortens the texts
    // to the width the row gets.
    return QSize(0, kRowHeight);
}

QPixmap QueueItemDelegate::symbol(const QString &name, const QColor &color, int sizePx, qreal dpr) const
{
    // Everything that changes the pixels has to be in the key. The colour goes in with its alpha,
    // so a dimmed or pressed icon does not share an entry with the normal one.
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(name).arg(color.rgba()).arg(sizePx).arg(dpr);
    auto found = m_symbols.constFind(key);
    if (found != m_symbols.constEnd())
        return *found;
    const QPixmap pixmap = Icons::pixmap(name, color, sizePx, dpr);
    m_symbols.insert(key, pixmap);
    return pixmap;
}

// Draws a card shape and sample text in all seven fonts into an image that is then thrown away.
// This has Qt load the fonts and prepare common glyphs ahead of the first real row.
void QueueItemDelegate::warmUp(qreal devicePixelRatio)
{
    QImage canvas(QSize(240, kRowHeight) * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    // Lets the painter work in logical units: at a ratio of 2 the image is 480 pixels wide but is
    // still drawn on as 240.
    canvas.setDevicePixelRatio(devicePixelRatio);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedPath(QRectF(0.5, 0.5, 200, kRowHeight - 1), 10), Qt::gray);
    const Fonts &f = fonts();
    for (const QFont *font : {&f.name, &f.badge, &f.dimensions, &f.bullet, &f.size, &f.outputSize, &f.stage}) {
        painter.setFont(*font);
        painter.drawText(QPointF(4, 20), QStringLiteral("0123456789 \u00d7 \u2022 KB MB"));
    }
}

void QueueItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const ColorScheme s = scheme();
    const Fonts &f = fonts();
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QueueRowLayout layout = layoutRow(option.rect, index);
    const QColor secondary = secondaryLabel(s);

    // The view uses one painter for many rows. Fonts, pens, brushes and hints set here must be
    // undone at the end or they would leak into the next row.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);

    // Card.
    const bool selected =
            index.data(QueueListModel::SelectedRole).toBool() || option.state.testFlag(QStyle::State_Selected);
    // A stroke lies half on each side of its path. Moving the path in by 0.5 puts the line of
    // width 1 on whole pixels inside the card, so it is neither blurred nor cut off.
    const QPainterPath card = roundedPath(layout.card.adjusted(0.5, 0.5, -0.5, -0.5), 10);
    painter->fillPath(card, selected ? withOpacity(accent(s), 0.1) : withOpacity(controlBackground(s), 0.45));
    if (selected)
        painter->strokePath(card, QPen(withOpacity(accent(s), 0.45), 1));
    // The keyboard's current row while the list has the focus.
    if (option.state.testFlag(QStyle::State_HasFocus))
        painter->strokePath(roundedPath(layout.card.adjusted(1, 1, -1, -1), 9.5), QPen(accent(s), 2));

    // Thumbnail or placeholder.
    const QPainterPath thumbShape = roundedPath(layout.thumbnail, kThumbnailCornerRadiusPt);
    painter->fillPath(thumbShape, withOpacity(secondary, 0.12));
    const QImage thumbnail = index.data(QueueListModel::ThumbnailRole).value<QImage>();
    if (!thumbnail.isNull()) {
        // Tiles come cropped, rounded and at this screen's pixel ratio: a plain copy. One of
        // another size (the window moved to another screen) is scaled until its replacement comes.
        if (thumbnail.deviceIndependentSize() == layout.thumbnail.size())
            painter->drawImage(layout.thumbnail.topLeft(), thumbnail);
        else
            painter->drawImage(layout.thumbnail, thumbnail);
    } else {
        const int side = symbolPixelSize(20);
        const QPixmap photo = symbol(QStringLiteral("photo"), secondary, side, dpr);
        const QPointF at = layout.thumbnail.center() - QPointF(side / 2.0, side / 2.0);
        painter->drawPixmap(at, photo);
    }
    painter->strokePath(roundedPath(layout.thumbnail.adjusted(0.5, 0.5, -0.5, -0.5), 7.5),
                        QPen(withOpacity(secondary, 0.2), 1));

    // Name and type badge.
    painter->setFont(f.name);
    painter->setPen(label(s));
    painter->drawText(layout.name, Qt::AlignLeft | Qt::AlignVCenter, layout.elidedName);
    painter->setPen(Qt::NoPen);
    painter->setBrush(withOpacity(secondary, 0.15));
    painter->drawRoundedRect(layout.badge, 4, 4);
    painter->setFont(f.badge);
    painter->setPen(label(s));
    painter->drawText(layout.badge, Qt::AlignCenter, index.data(QueueListModel::ExtensionRole).toString());

    // Sizes; clipped so a narrow row never draws into the status column.
    painter->save();
    // The 32 is the sum of the gaps before the status column, 12 + 8 + 12. A negative width is
    // raised to zero, which hides the size line.
    painter->setClipRect(QRectF(layout.dimensions.left(), layout.card.top(),
                                std::max(0.0, layout.statusLine.left() - 32 - layout.dimensions.left()),
                                layout.card.height()));
    painter->setFont(f.dimensions);
    painter->setPen(secondary);
    painter->drawText(layout.dimensions, Qt::AlignLeft | Qt::AlignVCenter, layout.dimensionsText);
    painter->setFont(f.bullet);
    painter->setPen(withOpacity(secondary, 0.5));
    painter->drawText(layout.bullet, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("•"));
    painter->setFont(f.size);
    painter->setPen(secondary);
    painter->drawText(layout.originalSize, Qt::AlignLeft | Qt::AlignVCenter, layout.originalSizeText);
    if (!layout.outputSize.isEmpty()) {
        painter->drawPixmap(layout.arrow.topLeft(), symbol(QStringLiteral("arrow.right"), secondary,
                                                           int(layout.arrow.width()), dpr));
        painter->setFont(f.outputSize);
        painter->setPen(label(s));
        painter->drawText(layout.outputSize, Qt::AlignLeft | Qt::AlignVCenter, layout.outputSizeText);
    }
    // Lifts the clip, which ends to the left of the status column; without this the status and the
    // buttons would not show.
    painter->restore();

    // Status line and progress.
    const QColor statusTint = statusColor(StatusColor(index.data(QueueListModel::StatusColorRole).toInt()), s);
    painter->drawPixmap(layout.statusIcon.topLeft(),
                        symbol(index.data(QueueListModel::StatusIconRole).toString(), statusTint,
                               int(layout.statusIcon.width()), dpr));
    painter->setFont(f.stage);
    painter->setPen(statusTint);
    painter->drawText(layout.statusText, Qt::AlignLeft | Qt::AlignVCenter, layout.elidedStage);
    if (!layout.progress.isEmpty()) {
        // Keeps the filled part inside its track even if the model reports a value outside 0 to 1.
        const qreal progress = std::clamp(index.data(QueueListModel::ProgressRole).toDouble(), 0.0, 1.0);
        const qreal radius = layout.progress.height() / 2;
        painter->setPen(Qt::NoPen);
        painter->setBrush(withOpacity(label(s), 0.1));
        painter->drawRoundedRect(layout.progress, radius, radius);
        if (progress > 0) {
            QRectF done = layout.progress;
            // Never narrower than it is high, so the rounded ends keep their shape: at 1 % of a
            // bar 110 wide it is 4 wide and not 1.1. At exactly zero nothing is filled.
            done.setWidth(std::max(done.height(), done.width() * progress));
            painter->setBrush(accent(s));
            painter->drawRoundedRect(done, radius, radius);
        }
    }

    // Buttons.
    for (int i = 0; i < 5; ++i) {
        if (!layout.actions[i])
            continue;
        const auto action = QueueRowAction(i);
        const QRectF r = *layout.actions[i];
        // Both have to match, because the same action exists in many rows.
        const bool pressed = m_pressedAction == action && m_pressedIndex == index;
        QColor tint = action == QueueRowAction::remove ? secondary : label(s);
        if (!layout.enabled[i])
            tint = withOpacity(tint, 0.35);
        else if (pressed)
            tint = withOpacity(tint, 0.55);
        if (action == QueueRowAction::compare) {
            const QPainterPath bezel = roundedPath(r.adjusted(0.5, 0.5, -0.5, -0.5), 5);
            QColor face = s == ColorScheme::dark ? QColor(255, 255, 255, 46) : QColor(255, 255, 255);
            if (pressed)
                face = s == ColorScheme::dark ? QColor(255, 255, 255, 80) : QColor(225, 225, 225);
            painter->fillPath(bezel, face);
            painter->strokePath(bezel, QPen(s == ColorScheme::dark ? QColor(255, 255, 255, 20) : QColor(0, 0, 0, 40), 1));
        }
        // Uses the same table as buttonSize, so the icon fits the rectangle reserved for it.
        const int side = symbolPixelSize(kActionFontSize[i]);
        painter->drawPixmap(r.center() - QPointF(side / 2.0, side / 2.0), symbol(symbolName(action), tint, side, dpr));
    }
    painter->restore();
}

void QueueItemDelegate::trigger(QueueRowAction action, const QModelIndex &index)
{
    // The id and the URL are copied out before the queue is called, so nothing is read from the
    // index after the queue may have changed its rows.
    const QUuid id = index.data(QueueListModel::IdRole).toUuid();
    const QUrl output = index.data(QueueListModel::OutputUrlRole).toUrl();
    switch (action) {
    case QueueRowAction::compare:
        // The lookup gives null when the item is no longer in the queue, and the click then does
        // nothing.
        if (const ResizerItemPtr item = m_queue.itemWithId(id))
            m_queue.showPreview(item);
        break;
    case QueueRowAction::open: m_queue.openImage(output); break;
    case QueueRowAction::reveal: m_queue.revealInFileManager(output); break;
    case QueueRowAction::rerun: m_queue.retryItem(id, m_options); break;
    case QueueRowAction::remove: m_queue.removeItem(id); break;
    }
}

// Acts as a push button would: a press on a button marks it, and the action runs on release only
// if the pointer is still on the same button of the same row. Returning true marks the event as
// handled; other event types and mouse buttons are turned down with false.
bool QueueItemDelegate::editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                                    const QModelIndex &index)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick)
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;

    const QueueRowLayout layout = layoutRow(option.rect, index);
    std::optional<QueueRowAction> hit;
    for (int i = 0; i < 5; ++i) {
        // A disabled button is no hit, so a press on it counts as a press on the row and selects
        // it.
        if (layout.actions[i] && layout.enabled[i] && layout.actions[i]->contains(mouse->position()))
            hit = QueueRowAction(i);
    }
    auto *view = qobject_cast<QAbstractItemView *>(parent());
    auto repaintRow = [&] {
        if (view)
            view->viewport()->update(option.rect);
    };

    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (hit) {
            // A second click on a button is a second press, as with any push button.
            m_pressedIndex = index;
            m_pressedAction = hit;
            repaintRow();
            return true;
        }
        // The selection lives in the queue under the item's id; paint gets it back through
        // SelectedRole.
        m_queue.setSelectedItemId(index.data(QueueListModel::IdRole).toUuid());
        // Reached only away from the enabled buttons. A row without a result is just selected.
        if (type == QEvent::MouseButtonDblClick && hasOutput(index)) {
            if (const ResizerItemPtr item = m_queue.itemWithId(index.data(QueueListModel::IdRole).toUuid()))
                m_queue.showPreview(item);
        }
        return true;
    case QEvent::MouseButtonRelease: {
        // The press is copied and cleared before the action runs, so no button stays marked
        // whatever the action does to the list.
        const std::optional<QueueRowAction> pressed = m_pressedAction;
        const bool sameRow = m_pressedIndex == index;
        m_pressedAction.reset();
        m_pressedIndex = QPersistentModelIndex();
        repaintRow();
        // The first test is needed because two empty values compare equal: a release with no
        // button pressed and none under the pointer would otherwise pass.
        if (pressed && sameRow && hit == pressed)
            trigger(*pressed, index);
        return true;
    }
    default: return false;
    }
}

// Looks for a text under the pointer in a fixed order: button, file name, status line. Other kinds
// of help request go to the base class.
bool QueueItemDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                  const QModelIndex &index)
{
    if (!event || !view || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QueueRowLayout layout = layoutRow(option.rect, index);
    const QPointF pos = event->pos();
    QString text;
    for (int i = 0; i < 5; ++i) {
        // Unlike in editorEvent, disabled buttons count too, so a dimmed remove button still
        // explains itself.
        if (layout.actions[i] && layout.actions[i]->contains(pos))
            text = helpText(QueueRowAction(i));
    }
    if (text.isEmpty() && layout.name.contains(pos)) {
        text = index.data(QueueListModel::SourcePathRole).toString();
        const QString capture = index.data(QueueListModel::CaptureRole).toString();
        if (!capture.isEmpty())
            text += QLatin1Char('\n') + capture;
    }
    // Gives the full stage text, which the row itself may show elided or only as an icon.
    if (text.isEmpty() && layout.statusLine.contains(pos))
        text = index.data(QueueListModel::StageRole).toString();
    if (text.isEmpty()) {
        // Takes down a tip left from another part of the row, which would otherwise stay up over
        // an area that has none.
        QToolTip::hideText();
        event->ignore();
        return false;
    }
    // The rectangle ties the tip to this row: it disappears when the pointer leaves it.
    QToolTip::showText(event->globalPos(), text, view, option.rect);
    return true;
}

} // namespace quorel
