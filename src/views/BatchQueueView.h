#pragma once

#include <QWidget>

class QAbstractButton;
class QLabel;

namespace quorel {
class QueueItemDelegate;
class QueueListModel;
class QueueListView;
class QueueProgressBar;
class ResizerOptions;
class ResizerQueue;

// The work area while the queue holds items: a header with the batch's counts, badges, running
// percentage and the clearing buttons, a thin overall progress bar while a batch runs, and the
// list of rows in queue order, which also takes dropped files.
class BatchQueueView : public QWidget
{
    Q_OBJECT

public:
    BatchQueueView(ResizerQueue &queue, ResizerOptions &options, QWidget *parent = nullptr);

    // Re-reads the header from the queue; rows update themselves from their items.
    void refresh();

    QLabel *countLabel() const { return m_countText; }
    QWidget *doneBadge() const { return m_doneBadge; }
    QLabel *doneLabel() const { return m_doneText; }
    QWidget *failedBadge() const { return m_failedBadge; }
    QLabel *failedLabel() const { return m_failedText; }
    QLabel *percentageLabel() const { return m_percentage; }
    QueueProgressBar *progressBar() const { return m_progress; }
    QAbstractButton *clearDoneButton() const { return m_clearDone; }
    QAbstractButton *clearAllButton() const { return m_clearAll; }
    QueueListView *listView() const { return m_list; }
    QueueListModel *listModel() const { return m_model; }
    QueueItemDelegate *itemDelegate() const { return m_delegate; }

    // The whole number of percent shown for an overall progress: truncated, never rounded up.
    static long long percentageOf(double overallProgress);

private:
    void scheduleRefresh();
    void applyColors();

    ResizerQueue &m_queue;
    ResizerOptions &m_options;
    QWidget *m_header = nullptr;
    QLabel *m_countIcon = nullptr;
    QLabel *m_countText = nullptr;
    QWidget *m_doneBadge = nullptr;
    QLabel *m_doneIcon = nullptr;
    QLabel *m_doneText = nullptr;
    QWidget *m_failedBadge = nullptr;
    QLabel *m_failedIcon = nullptr;
    QLabel *m_failedText = nullptr;
    QLabel *m_percentage = nullptr;
    QAbstractButton *m_clearDone = nullptr;
    QAbstractButton *m_clearAll = nullptr;
    QueueProgressBar *m_progress = nullptr;
    QWidget *m_divider = nullptr;
    QueueListView *m_list = nullptr;
    QueueListModel *m_model = nullptr;
    QueueItemDelegate *m_delegate = nullptr;
    bool m_refreshPending = false;
};

} // namespace quorel
