#pragma once

#include <QListView>

#include <utility>

namespace quorel {

class QueueListModel;
class ResizerQueue;

// The scrolling list of queue rows. It is also a drop target for more files, and draws a cyan
// dashed border 6 points inside its edges while a drag of files hovers over it.
//
// It is a focus stop with a current row, which is the queue's selected item. The arrows (and
// Home, End, Page Up, Page Down) move it; with Shift they select the range from where the
// selection began, with Ctrl they add the row they reach. Ctrl+A selects every row; Delete and
// Backspace remove the selected rows except one being processed; Return and Space open the
// comparison of a finished current row.
class QueueListView : public QListView
{
    Q_OBJECT

public:
    explicit QueueListView(ResizerQueue &queue, QWidget *parent = nullptr);

    // The rectangle the drop border is stroked in, in this widget's coordinates.
    QRect dropBorderRect() const;
    bool isDropBorderVisible() const;
    void refreshColors();
    void setModel(QAbstractItemModel *model) override;
    void doItemsLayout() override;
    // The first and last rows that show in the viewport now, or {-1, -1} without rows.
    std::pair<int, int> visibleRows();
    // The selected rows, in queue order.
    QList<int> selectedRows() const;

protected:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void paintEvent(QPaintEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    void moveCurrentRow(int row, Qt::KeyboardModifiers modifiers);
    void removeSelectedRows();
    void openCurrentRow();
    // Follows a selection made elsewhere (a click, the queue itself) unless it is the current row.
    void followQueueSelection();

    // Tells the model which rows show, once per turn of the event loop however many scroll steps,
    // insertions and resizes asked for it.
    void scheduleThumbnailRows();
    void updateThumbnailRows();

    ResizerQueue &m_queue;
    QWidget *m_dropBorder = nullptr;
    bool m_thumbnailRowsPending = false;
    // Rows appended below the screen change nothing on it but the scroll bar, yet the layout they
    // ask for repaints the whole viewport: at 10,000 rows arriving in parts, a frame's worth.
    int m_lastRowPainted = -1; // the last row on screen at the last paint; -1 when unknown or the last row itself
    bool m_appendedBelowOnly = false; // every change since the last layout was such an append
    bool m_otherChangeSinceLayout = false;
    int m_anchorRow = -1; // where a Shift-extended selection starts
};

} // namespace quorel
