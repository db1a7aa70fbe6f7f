#include "views/QueueDropTarget.h"

#include "models/ResizerQueue.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include <algorithm>

namespace QueueDropTarget {

bool carriesFiles(const QMimeData *mimeData)
{
    if (!mimeData || !mimeData->hasUrls())
        return false;
    const QList<QUrl> urls = mimeData->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); });
}

void dragEnter(ResizerQueue &queue, QDragEnterEvent *event)
{
    if (!carriesFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    queue.setIsDropTargeted(true);
}

void dragMove(QDragMoveEvent *event)
{
    if (carriesFiles(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void dragLeave(ResizerQueue &queue, QDragLeaveEvent *event)
{
    event->accept();
    if (queue.isDropTargeted())
        queue.setIsDropTargeted(false);
}

void drop(ResizerQueue &queue, QDropEvent *event)
{
    if (!carriesFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    queue.setIsDropTargeted(false);
    queue.handleDrop(event->mimeData());
}

} // namespace QueueDropTarget
