#pragma once

class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class ResizerQueue;

// The drop behaviour the drop zone and the queue list share: only drags that carry at least one
// local file URL are taken; hovering sets the queue's drop highlight and a drop goes to the queue.
namespace QueueDropTarget {

bool carriesFiles(const QMimeData *mimeData);
void dragEnter(ResizerQueue &queue, QDragEnterEvent *event);
void dragMove(QDragMoveEvent *event);
void dragLeave(ResizerQueue &queue, QDragLeaveEvent *event);
void drop(ResizerQueue &queue, QDropEvent *event);

} // namespace QueueDropTarget
