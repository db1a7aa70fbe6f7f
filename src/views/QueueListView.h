#pragma once

#include <QListView>

namespace quorel {

class ResizerQueue;

// The scrolling list of queue rows. It is also a drop target for more files, and draws a cyan
// dashed border 6 points inside its edges while a drag of files hovers over it.
class QueueListView : public QListView
{
    Q_OBJECT

public:
    explicit QueueListView(ResizerQueue &queue, QWidget *parent = nullptr);

    // The rectangle the drop border is stroked in, in this widget's coordinates.
    QRect dropBorderRect() const;
    bool isDropBorderVisible() const;
    void refreshColors();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    ResizerQueue &m_queue;
    QWidget *m_dropBorder = nullptr;
};

} // namespace quorel
