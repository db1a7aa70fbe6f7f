#pragma once

#include <QHash>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <array>
#include <optional>

namespace quorel {

class ResizerOptions;
class ResizerQueue;

// The five buttons of a row, in their order from left to right.
enum class QueueRowAction { compare, open, reveal, rerun, remove };

// Where everything of one row goes, derived from the row's rectangle and its item alone.
struct QueueRowLayout {
    QRectF card;
    QRectF thumbnail;
    QRectF name;
    QString elidedName;
    QRectF badge;
    QRectF dimensions;
    QRectF bullet;
    QRectF originalSize;
    QRectF arrow;      // empty while the output size is unknown, or when the line is cut before it
    QRectF outputSize; // likewise
    // The size line's texts as drawn: a line too long for the row ends in an ellipsis where it
    // is cut, and what follows the cut is left out.
    QString dimensionsText;
    QString originalSizeText;
    QString outputSizeText;
    QRectF statusLine; // the hover area of the stage text
    QRectF statusIcon;
    QRectF statusText;
    QString elidedStage;
    QRectF progress; // empty unless processing
    std::array<std::optional<QRectF>, 5> actions; // absent = hidden
    std::array<bool, 5> enabled{};
};

// Paints one queue item per row and turns clicks on a row into calls on the queue: a click
// selects, a double click also opens the comparison when there is an output, and the row's
// buttons compare, open, reveal, re-run and remove. Rows keep no state; everything is read from
// the model's roles each time.
class QueueItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    static constexpr int kRowHeight = 64;
    // The side of a row's square thumbnail, and the radius of its rounded corners.
    static constexpr int kThumbnailSidePt = 48;
    static constexpr int kThumbnailCornerRadiusPt = 8;
    static constexpr int kStatusMaxWidth = 190;

    QueueItemDelegate(ResizerQueue &queue, ResizerOptions &options, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // Loads the rows' fonts and draws a row's shapes and text off screen once: the first rows
    // to show would otherwise pay for it, several milliseconds in the frame a drop lands in.
    static void warmUp(qreal devicePixelRatio);
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    static QueueRowLayout layoutRow(const QRectF &rect, const QModelIndex &index);
    // Where a button of the row at `rowRect` is, or nothing while it is hidden.
    static std::optional<QRect> actionRect(const QRect &rowRect, const QModelIndex &index, QueueRowAction action);
    static bool isActionEnabled(const QModelIndex &index, QueueRowAction action);
    static QString helpText(QueueRowAction action);
    static QString symbolName(QueueRowAction action);

private:
    void trigger(QueueRowAction action, const QModelIndex &index);
    QPixmap symbol(const QString &name, const QColor &color, int sizePx, qreal dpr) const;

    ResizerQueue &m_queue;
    ResizerOptions &m_options;
    // The button under a held mouse press, drawn pressed and fired on release over it.
    QPersistentModelIndex m_pressedIndex;
    std::optional<QueueRowAction> m_pressedAction;
    mutable QHash<QString, QPixmap> m_symbols;
};

} // namespace quorel
