#include "views/QueueListView.h"

#include "models/ResizerQueue.h"
#include "views/QueueDropTarget.h"
#include "views/QueueItemDelegate.h"
#include "views/QueueListModel.h"
#include "views/QueuePalette.h"
#include "views/ThumbnailLoader.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace quorel {

namespace {

constexpr int kBorderInset = 6;
// Rows sit 12 points from every edge and 8 apart: the list puts its spacing on every side of
// each row (4 + 4 between two rows), the viewport margins add the rest at the edges.
constexpr int kRowSpacing = 4;
constexpr int kEdgeMargin = 8;

// Stroked over the list; never takes a mouse or drag event from it.
class DropBorder : public QWidget
{
public:
    explicit DropBorder(QWidget *parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        constexpr qreal lineWidth = 2;
        QPen pen(QueuePalette::withOpacity(QueuePalette::cyan(QueuePalette::scheme()), 0.85), lineWidth);
        // Qt scales dash lengths by the line width.
        pen.setDashPattern({6 / lineWidth, 4 / lineWidth});
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const QRectF inside = QRectF(rect()).adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
        painter.drawRoundedRect(inside, 8 - lineWidth / 2, 8 - lineWidth / 2);
    }
};

} // namespace

QueueListView::QueueListView(ResizerQueue &queue, QWidget *parent)
    : QListView(parent)
    , m_queue(queue)
{
    setObjectName(QStringLiteral("queueList"));
    setFrameShape(QFrame::NoFrame);
    setUniformItemSizes(true);
    setSpacing(kRowSpacing);
    setViewportMargins(kEdgeMargin, kEdgeMargin, kEdgeMargin, kEdgeMargin);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAutoScroll(false);
    // Drags reach the list itself over its margins and the viewport everywhere else.
    new QueueDropTarget(queue, this);
    new QueueDropTarget(queue, viewport());
    setDragDropMode(QAbstractItemView::DropOnly);
    setDropIndicatorShown(false);
    setAutoFillBackground(true);
    viewport()->setAutoFillBackground(true);

    m_dropBorder = new DropBorder(this);
    m_dropBorder->raise();
    // Hidden while no drag hovers: a see-through widget over the list would otherwise repaint
    // whatever lies under it whenever it moves or resizes.
    m_dropBorder->setVisible(queue.isDropTargeted());
    connect(&queue, &ResizerQueue::isDropTargetedChanged, m_dropBorder,
            [this] { m_dropBorder->setVisible(m_queue.isDropTargeted()); });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &QueueListView::scheduleThumbnailRows);
    connect(&queue, &ResizerQueue::selectedItemIdChanged, this, &QueueListView::followQueueSelection);
    refreshColors();
    // Once the window is up and idle, before any row has to show: the list first appears in the
    // frame a drop lands in, with everything else that frame holds.
    QTimer::singleShot(0, this, [this] { QueueItemDelegate::warmUp(devicePixelRatioF()); });
}

void QueueListView::setModel(QAbstractItemModel *model)
{
    if (QAbstractItemModel *previous = this->model())
        disconnect(previous, nullptr, this, nullptr);
    QListView::setModel(model);
    if (!model)
        return;
    connect(model, &QAbstractItemModel::rowsInserted, this, &QueueListView::scheduleThumbnailRows);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &QueueListView::scheduleThumbnailRows);
    connect(model, &QAbstractItemModel::rowsMoved, this, &QueueListView::scheduleThumbnailRows);
    connect(model, &QAbstractItemModel::modelReset, this, &QueueListView::scheduleThumbnailRows);
    connect(model, &QAbstractItemModel::layoutChanged, this, &QueueListView::scheduleThumbnailRows);
    const auto otherChange = [this] {
        m_otherChangeSinceLayout = true;
        m_lastRowPainted = -1;
    };
    connect(model, &QAbstractItemModel::rowsRemoved, this, otherChange);
    connect(model, &QAbstractItemModel::rowsMoved, this, otherChange);
    connect(model, &QAbstractItemModel::modelReset, this, otherChange);
    connect(model, &QAbstractItemModel::layoutChanged, this, otherChange);
    m_otherChangeSinceLayout = true;
    scheduleThumbnailRows();
    followQueueSelection();
}

void QueueListView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    const bool appendedBelow = m_lastRowPainted >= 0 && start > m_lastRowPainted + 1
                               && model() && end == model()->rowCount() - 1;
    if (appendedBelow)
        m_appendedBelowOnly = true;
    else
        m_otherChangeSinceLayout = true;
    QListView::rowsInserted(parent, start, end);
}

void QueueListView::doItemsLayout()
{
    const bool quiet = m_appendedBelowOnly && !m_otherChangeSinceLayout;
    m_appendedBelowOnly = false;
    m_otherChangeSinceLayout = false;
    if (!quiet) {
        QListView::doItemsLayout();
        return;
    }
    // What shows stays as it was; the scroll bar, a widget of its own, repaints its new range.
    viewport()->setAttribute(Qt::WA_UpdatesDisabled, true);
    QListView::doItemsLayout();
    viewport()->setAttribute(Qt::WA_UpdatesDisabled, false);
}

void QueueListView::paintEvent(QPaintEvent *event)
{
    QListView::paintEvent(event);
    const int count = model() ? model()->rowCount() : 0;
    const int last = visibleRows().second;
    // A screen that shows the last row shows whatever comes after it too.
    m_lastRowPainted = last < count - 1 ? last : -1;
}

void QueueListView::scrollContentsBy(int dx, int dy)
{
    // Other rows come on screen, and are painted before they count.
    m_lastRowPainted = -1;
    QListView::scrollContentsBy(dx, dy);
}

void QueueListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    // QListView lays every row out again after any change of data, in case a size changed; here
    // every row has one fixed height, so a change repaints its own rows and nothing else.
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

std::pair<int, int> QueueListView::visibleRows()
{
    QAbstractItemModel *rows = model();
    const int count = rows ? rows->rowCount() : 0;
    if (count == 0)
        return {-1, -1};
    // Rows are of one height, so the first two give every row's place.
    executeDelayedItemsLayout();
    const QRect first = visualRect(rows->index(0, 0));
    if (!first.isValid())
        return {-1, -1};
    const int pitch = count > 1 ? std::max(1, visualRect(rows->index(1, 0)).top() - first.top()) : first.height();
    const int height = viewport()->height();
    const int firstVisible = std::clamp((-first.bottom()) / pitch, 0, count - 1);
    const int lastVisible = std::clamp((height - first.top()) / pitch, firstVisible, count - 1);
    return {firstVisible, lastVisible};
}

void QueueListView::scheduleThumbnailRows()
{
    if (m_thumbnailRowsPending)
        return;
    m_thumbnailRowsPending = true;
    QMetaObject::invokeMethod(this, &QueueListView::updateThumbnailRows, Qt::QueuedConnection);
}

void QueueListView::updateThumbnailRows()
{
    m_thumbnailRowsPending = false;
    auto *rows = qobject_cast<QueueListModel *>(model());
    if (!rows)
        return;
    const qreal dpr = viewport()->devicePixelRatioF();
    rows->thumbnailLoader().setTileSize(qRound(QueueItemDelegate::kThumbnailSidePt * dpr), dpr,
                                        QueueItemDelegate::kThumbnailCornerRadiusPt * dpr);
    const auto [firstVisible, lastVisible] = visibleRows();
    rows->setVisibleRows(firstVisible, lastVisible);
}

void QueueListView::refreshColors()
{
    QPalette p = palette();
    const QColor background = QueuePalette::windowBackground(QueuePalette::scheme());
    p.setColor(QPalette::Base, background);
    p.setColor(QPalette::Window, background);
    setPalette(p);
    viewport()->update();
    m_dropBorder->update();
}

QRect QueueListView::dropBorderRect() const
{
    return rect().adjusted(kBorderInset, kBorderInset, -kBorderInset, -kBorderInset);
}

bool QueueListView::isDropBorderVisible() const
{
    return m_queue.isDropTargeted();
}

void QueueListView::resizeEvent(QResizeEvent *event)
{
    m_lastRowPainted = -1; // until the repaint a resize brings
    QListView::resizeEvent(event);
    m_dropBorder->setGeometry(dropBorderRect());
    m_dropBorder->raise();
    scheduleThumbnailRows();
}

void QueueListView::showEvent(QShowEvent *event)
{
    QListView::showEvent(event);
    // The screen (and its pixel ratio) is known once shown.
    scheduleThumbnailRows();
}

namespace {

QUuid idAt(const QAbstractItemModel *model, int row)
{
    return model->index(row, 0).data(QueueListModel::IdRole).toUuid();
}

} // namespace

QList<int> QueueListView::selectedRows() const
{
    QList<int> rows;
    if (!selectionModel())
        return rows;
    const QModelIndexList selected = selectionModel()->selectedRows();
    for (const QModelIndex &index : selected)
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void QueueListView::followQueueSelection()
{
    if (!model() || !selectionModel())
        return;
    const std::optional<QUuid> id = m_queue.selectedItemId();
    const QModelIndex current = currentIndex();
    if (id && current.isValid() && idAt(model(), current.row()) == *id)
        return;
    if (!id) {
        selectionModel()->clear();
        return;
    }
    for (int row = 0; row < model()->rowCount(); ++row) {
        if (idAt(model(), row) == *id) {
            selectionModel()->setCurrentIndex(model()->index(row, 0), QItemSelectionModel::ClearAndSelect);
            m_anchorRow = row;
            return;
        }
    }
}

void QueueListView::focusInEvent(QFocusEvent *event)
{
    QListView::focusInEvent(event);
    // The focus always lands on a row.
    if (model() && model()->rowCount() > 0 && !currentIndex().isValid())
        moveCurrentRow(0, Qt::NoModifier);
}

void QueueListView::moveCurrentRow(int row, Qt::KeyboardModifiers modifiers)
{
    const int count = model() ? model()->rowCount() : 0;
    if (count == 0)
        return;
    row = std::clamp(row, 0, count - 1);
    const QModelIndex index = model()->index(row, 0);
    QItemSelectionModel *selection = selectionModel();
    if (modifiers & Qt::ShiftModifier) {
        const int anchor = m_anchorRow >= 0 && m_anchorRow < count ? m_anchorRow : row;
        const QItemSelection range(model()->index(std::min(anchor, row), 0), model()->index(std::max(anchor, row), 0));
        selection->select(range, QItemSelectionModel::ClearAndSelect);
        m_anchorRow = anchor;
    } else if (modifiers & Qt::ControlModifier) {
        selection->select(index, QItemSelectionModel::Select);
        m_anchorRow = row;
    } else {
        selection->select(index, QItemSelectionModel::ClearAndSelect);
        m_anchorRow = row;
    }
    selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    scrollTo(index);
    m_queue.setSelectedItemId(idAt(model(), row));
}

void QueueListView::removeSelectedRows()
{
    const QList<int> rows = selectedRows();
    if (rows.isEmpty())
        return;
    QList<QUuid> ids;
    for (int row : rows)
        ids.append(idAt(model(), row));
    for (const QUuid &id : ids)
        m_queue.removeItem(id); // refuses an item being processed
    // The current row moves to what now stands where the first removed row was.
    const int count = model()->rowCount();
    if (count > 0)
        moveCurrentRow(std::min(rows.first(), count - 1), Qt::NoModifier);
}

void QueueListView::openCurrentRow()
{
    const QModelIndex current = currentIndex();
    if (!current.isValid() || current.data(QueueListModel::OutputUrlRole).toUrl().isEmpty())
        return;
    if (const ResizerItemPtr item = m_queue.itemWithId(current.data(QueueListModel::IdRole).toUuid()))
        m_queue.showPreview(item);
}

void QueueListView::keyPressEvent(QKeyEvent *event)
{
    const int count = model() ? model()->rowCount() : 0;
    if (count == 0) {
        QListView::keyPressEvent(event);
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        event->accept();
        return;
    }
    const int current = currentIndex().isValid() ? currentIndex().row() : -1;
    const int rowHeight = std::max(1, visualRect(model()->index(0, 0)).height() + 2 * spacing());
    const int page = std::max(1, viewport()->height() / rowHeight);
    const Qt::KeyboardModifiers modifiers = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
    switch (event->key()) {
    case Qt::Key_Up:
        moveCurrentRow(current < 0 ? 0 : current - 1, modifiers);
        break;
    case Qt::Key_Down:
        moveCurrentRow(current + 1, modifiers);
        break;
    case Qt::Key_Home:
        moveCurrentRow(0, modifiers);
        break;
    case Qt::Key_End:
        moveCurrentRow(count - 1, modifiers);
        break;
    case Qt::Key_PageUp:
        moveCurrentRow(current - page, modifiers);
        break;
    case Qt::Key_PageDown:
        moveCurrentRow(current + page, modifiers);
        break;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        removeSelectedRows();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        openCurrentRow();
        break;
    default:
        QListView::keyPressEvent(event);
        return;
    }
    event->accept();
}

} // namespace quorel
