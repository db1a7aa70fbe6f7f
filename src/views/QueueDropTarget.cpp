/*
 * Filters the events of one widget so that drags carrying local files reach the queue without the
 * widget handling them. Entering with such files raises the queue's highlight, leaving or dropping
 * them lowers it, and a drop passes the MIME data on. Drag events stop here; other events go on to
 * the base filter.
 */
#include "views/QueueDropTarget.h"

#include "models/ResizerQueue.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QWidget>

#include <algorithm>

namespace quorel {

QueueDropTarget::QueueDropTarget(ResizerQueue &queue, QWidget *target)
    : QObject(target)
    , m_queue(queue)
{
    target->setAcceptDrops(true);
    target->installEventFilter(this);
}

bool QueueDropTarget::carriesFiles(const QMimeData *mimeData)
{
    if (!mimeData || !mimeData->hasUrls())
        return false;
    const QList<QUrl> urls = mimeData->urls();
    // One local file is enough: a mix of a web link and a file on disk passes, web links alone do
    // not.
    return std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); });
}

bool QueueDropTarget::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto *enter = static_cast<QDragEnterEvent *>(event);
        if (!carriesFiles(enter->mimeData())) {
            enter->ignore();
            return true;
        }
        enter->acceptProposedAction();
        m_queue.setIsDropTargeted(true);
        return true;
    }
    case QEvent::DragMove: {
        auto *move = static_cast<QDragMoveEvent *>(event);
        if (carriesFiles(move->mimeData()))
            move->acceptProposedAction();
        else
            move->ignore();
        return true;
    }
    case QEvent::DragLeave:
        event->accept();
        if (m_queue.isDropTargeted())
            m_queue.setIsDropTargeted(false);
        return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        if (!carriesFiles(drop->mimeData())) {
            drop->ignore();
            return true;
        }
        drop->acceptProposedAction();
        // The highlight goes out before the queue starts on the files, so it does not stay lit
        // while they are handled.
        m_queue.setIsDropTargeted(false);
        m_queue.handleDrop(drop->mimeData());
        return true;
    }
    default: return QObject::eventFilter(watched, event);
    }
}

} // namespace quorel
