/*
 * Answers a view's requests straight from the queue's item list and turns the queue's signals into
 * the paired begin and end calls that Qt's model contract demands. Two hashes, from item pointer
 * and from item id to row number, let a change signal or a finished thumbnail find its row without
 * a search. They are brought up to date after the queue's list has changed but before the matching
 * end call, since that call makes views ask for rows again. Visible rows travel the other way: the
 * view reports them, they become an ordered list of wanted thumbnails, and a finished tile comes
 * back as a change of its row.
 */
#include "views/QueueListModel.h"

#include "engine/PathNames.h"
#include "models/ResizerQueue.h"
#include "views/ThumbnailLoader.h"

#include <QFileInfo>

#include <algorithm>

namespace quorel {

QueueListModel::QueueListModel(ResizerQueue &queue, QObject *parent)
    : QAbstractListModel(parent)
    , m_queue(&queue)
    , m_thumbnails(new ThumbnailLoader(this))
{
    connect(m_thumbnails, &ThumbnailLoader::tileReady, this, &QueueListModel::onTileReady);
    // Kept for the `itemsInserted` handler, which takes no range itself and needs it to tell an
    // append from an insertion further up.
    connect(&queue, &ResizerQueue::itemsAboutToBeInserted, this, [this](qsizetype first, qsizetype last) {
        m_pendingFirst = first;
        m_pendingLast = last;
        beginInsertRows({}, int(first), int(last));
    });
    connect(&queue, &ResizerQueue::itemsInserted, this, [this] {
        // The list has already grown here, so an append shows when the first new row equals the
        // new size less the number added: rows 10 to 12 added to 10 items give 13 - 3 = 10.
        // Hashing just those rows spares a long queue, filled in parts, a full rebuild for each
        // part.
        const QList<ResizerItemPtr> &items = m_queue->items();
        if (m_pendingFirst == items.size() - (m_pendingLast - m_pendingFirst + 1)) {
            // Appended at the end: earlier rows keep their numbers.
            for (qsizetype row = m_pendingFirst; row <= m_pendingLast && row < items.size(); ++row) {
                m_rows.insert(items.at(row).data(), int(row));
                m_idRows.insert(items.at(row)->id(), int(row));
            }
        } else {
            // An insertion further up shifts the rows after it, so their stored numbers no longer
            // hold.
            rebuildRows();
        }
        m_pendingFirst = m_pendingLast = -1;
        endInsertRows();
    });
    connect(&queue, &ResizerQueue::itemsAboutToBeRemoved, this,
            [this](qsizetype first, qsizetype last) { beginRemoveRows({}, int(first), int(last)); });
    connect(&queue, &ResizerQueue::itemsRemoved, this, [this] {
        rebuildRows();
        endRemoveRows();
    });
    connect(&queue, &ResizerQueue::itemsAboutToBeReset, this, [this] { beginResetModel(); });
    connect(&queue, &ResizerQueue::itemsReset, this, [this] {
        rebuildRows();
        endResetModel();
    });
    connect(&queue, &ResizerQueue::itemChanged, this, &QueueListModel::onItemChanged);
    connect(&queue, &ResizerQueue::selectedItemIdChanged, this, &QueueListModel::onSelectionChanged);
    // Items queued before this model existed were never announced to it. The hashes come first
    // because the selection looks up its row in them.
    rebuildRows();
    onSelectionChanged();
}

ResizerQueue &QueueListModel::queue() const
{
    return *m_queue;
}

int QueueListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a valid parent has no children. `m_queue` turns null when the queue is
    // destroyed, and the model then reads as empty.
    if (parent.isValid() || !m_queue)
        return 0;
    return int(m_queue->items().size());
}

ResizerItemPtr QueueListModel::itemAt(int row) const
{
    // An invalid index has row -1, so `data` relies on this check too.
    if (!m_queue || row < 0 || row >= m_queue->items().size())
        return {};
    return m_queue->items().at(row);
}

int QueueListModel::rowOf(const ResizerItem *item) const
{
    return m_rows.value(item, -1);
}

QVariant QueueListModel::data(const QModelIndex &index, int role) const
{
    const ResizerItemPtr item = itemAt(index.row());
    if (!item || index.parent().isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case FileNameRole: return item->fileName();
    case ItemRole: return QVariant::fromValue(static_cast<void *>(item.data()));
    case IdRole: return item->id();
    case SourcePathRole: return item->sourcePath();
    case ExtensionRole: return PathNames::pathExtension(item->fileName()).toUpper();
    case ThumbnailRole: return m_thumbnails->tile(item->id());
    case StatusKindRole: return int(item->status().kind());
    case StatusIconRole: return item->status().iconName();
    case StatusColorRole: return int(item->status().color());
    case StageRole: return item->stageDescription();
    case ProgressRole: return item->progress();
    case DimensionsRole: {
        // Depth and frames beside the size, where they are not an 8-bit still's.
        const QString traits = item->sourceTraits();
        return traits.isEmpty() ? item->formattedDimensions()
                                : item->formattedDimensions() + QStringLiteral(" \u00B7 ") + traits;
    }
    case OriginalSizeRole: return item->formattedOriginalSize();
    case OutputSizeRole: return item->outputFileSize() ? item->formattedOutputSize() : QString();
    // `QueueListView::openCurrentRow` takes an empty URL to mean that there is nothing to compare.
    case OutputUrlRole: return item->outputURL().value_or(QUrl());
    // Without a selection the optional is empty and equals no id.
    case SelectedRole: return m_queue->selectedItemId() == item->id();
    case CaptureRole: return item->captureSummary();
    default: return {};
    }
}

QHash<int, QByteArray> QueueListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert({{ItemRole, "item"},
                  {IdRole, "itemId"},
                  {FileNameRole, "fileName"},
                  {SourcePathRole, "sourcePath"},
                  {ExtensionRole, "extension"},
                  {ThumbnailRole, "thumbnail"},
                  {StatusKindRole, "statusKind"},
                  {StatusIconRole, "statusIcon"},
                  {StatusColorRole, "statusColor"},
                  {StageRole, "stage"},
                  {ProgressRole, "progress"},
                  {DimensionsRole, "dimensions"},
                  {OriginalSizeRole, "originalSize"},
                  {OutputSizeRole, "outputSize"},
                  {CaptureRole, "capture"},
                  {OutputUrlRole, "outputUrl"},
                  {SelectedRole, "selected"}});
    return names;
}

void QueueListModel::rebuildRows()
{
    m_rows.clear();
    m_idRows.clear();
    if (!m_queue)
        return;
    const QList<ResizerItemPtr> &items = m_queue->items();
    m_rows.reserve(items.size());
    m_idRows.reserve(items.size());
    for (qsizetype row = 0; row < items.size(); ++row) {
        m_rows.insert(items.at(row).data(), int(row));
        m_idRows.insert(items.at(row)->id(), int(row));
    }
    // This bare pointer serves just as a lookup key. Forgetting it once its item has left the
    // queue keeps a later item at the same address from passing for it.
    if (m_selectedItem && !m_rows.contains(m_selectedItem))
        m_selectedItem = nullptr;
}

void QueueListModel::setVisibleRows(int firstVisible, int lastVisible)
{
    QList<ThumbnailLoader::Request> wanted;
    if (m_queue) {
        const QList<ResizerItemPtr> &items = m_queue->items();
        // The screen and two screens either side: a short scroll finds its thumbnails made.
        const int screen = firstVisible < 0 ? 0 : lastVisible - firstVisible + 1;
        // Rows 10 to 19 make a screen of 10 and a limit of 10 * (1 + 2 * 2) = 50, or the cache's
        // capacity if that is smaller.
        const int limit = std::min(m_thumbnails->tileCapacity(), screen * (1 + 2 * kMarginScreens));
        const QList<int> rows = thumbnailRowOrder(firstVisible, lastVisible, int(items.size()), limit);
        wanted.reserve(rows.size());
        for (const int row : rows)
            wanted.append({items.at(row)->id(), items.at(row)->sourcePath()});
    }
    m_thumbnails->setWanted(wanted);
}

void QueueListModel::onTileReady(const QUuid &id)
{
    // A tile can finish after its item has left the queue; its id then gives -1 and nothing is
    // emitted.
    emitRowChanged(m_idRows.value(id, -1));
}

void QueueListModel::onItemChanged(ResizerItem *item)
{
    emitRowChanged(rowOf(item));
}

void QueueListModel::onSelectionChanged()
{
    const std::optional<QUuid> id = m_queue->selectedItemId();
    const ResizerItemPtr selected = id ? m_queue->itemWithId(*id) : ResizerItemPtr();
    const ResizerItem *previous = m_selectedItem;
    m_selectedItem = selected.data();
    // `SelectedRole` already answers from the new selection, so the row that lost it must be
    // repainted as well. Its number is looked up now because rows may have shifted since it was
    // selected.
    if (previous != m_selectedItem)
        emitRowChanged(rowOf(previous));
    emitRowChanged(rowOf(m_selectedItem));
}

void QueueListModel::emitRowChanged(int row)
{
    // Lookups give -1 for an unknown or null item, so callers pass their result on unchecked.
    if (row < 0)
        return;
    const QModelIndex changed = index(row);
    // Naming no roles tells views that any of them may have changed.
    Q_EMIT dataChanged(changed, changed);
}

} // namespace quorel
