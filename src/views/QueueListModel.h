#pragma once

#include "models/ResizerItem.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>

namespace quorel {

class ResizerQueue;
class ThumbnailLoader;

// The queue's items as list rows, in queue order. Structural changes of the queue become row
// insertions, removals and resets; a change of one item becomes `dataChanged` of its row only.
// Thumbnails are made only for the rows the view says it shows (and a margin around them) and
// kept in a cache bounded in bytes, so a long queue holds no pixels for rows out of sight.
class QueueListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ItemRole = Qt::UserRole + 1, // ResizerItem* (valid while the row exists)
        IdRole,                      // QUuid
        FileNameRole,                // QString
        SourcePathRole,              // QString, the full path
        ExtensionRole,               // QString, upper case, empty without an extension
        ThumbnailRole,               // QImage, a square tile; null until made (only for wanted rows)
        StatusKindRole,              // int, ItemProcessingStatus::Kind
        StatusIconRole,              // QString, symbol name
        StatusColorRole,             // int, StatusColor
        StageRole,                   // QString
        ProgressRole,                // double, 0...1
        DimensionsRole,              // QString
        OriginalSizeRole,            // QString
        OutputSizeRole,              // QString, empty while the output size is unknown
        OutputUrlRole,               // QUrl, empty without an output
        SelectedRole,                // bool
        CaptureRole,                 // QString, when and with what the source was taken; may be empty
    };

    explicit QueueListModel(ResizerQueue &queue, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    ResizerQueue &queue() const;
    ResizerItemPtr itemAt(int row) const;
    // The row of an item, or -1; constant time.
    int rowOf(const ResizerItem *item) const;

    // The rows on screen now: their thumbnails are made first, then those of the rows around
    // them, kMarginScreens screens either side (fewer when the cache holds fewer).
    void setVisibleRows(int firstVisible, int lastVisible);
    static constexpr int kMarginScreens = 2;
    ThumbnailLoader &thumbnailLoader() const { return *m_thumbnails; }

private:
    void rebuildRows();
    void onItemChanged(ResizerItem *item);
    void onSelectionChanged();
    void emitRowChanged(int row);
    void onTileReady(const QUuid &id);

    QPointer<ResizerQueue> m_queue;
    QHash<const ResizerItem *, int> m_rows;
    QHash<QUuid, int> m_idRows;
    ThumbnailLoader *m_thumbnails = nullptr;
    qsizetype m_pendingFirst = -1;
    qsizetype m_pendingLast = -1;
    // The item drawn as selected, so a new selection repaints exactly the two rows involved.
    const ResizerItem *m_selectedItem = nullptr;
};

} // namespace quorel
