#pragma once

#include <QObject>

class QMimeData;
class QWidget;

namespace quorel {
class ResizerQueue;

// Makes a widget a drop target for the queue: only drags that carry at least one local file URL
// are taken, hovering raises the queue's drop highlight and a drop hands the files to the queue.
// It takes the widget's drag events before the widget sees them, so the widget needs no drag
// handlers of its own.
class QueueDropTarget : public QObject
{
public:
    // Accepts drops on `target`, which owns the returned object.
    QueueDropTarget(ResizerQueue &queue, QWidget *target);

    static bool carriesFiles(const QMimeData *mimeData);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ResizerQueue &m_queue;
};

} // namespace quorel
