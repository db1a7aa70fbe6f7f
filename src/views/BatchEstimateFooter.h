#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;

namespace quorel {

class BatchEstimator;
class ElidingLabel;
class ResizerQueue;

// The bar under the queue before a batch starts: what the start button would make (output
// pixels, an estimated size and time) and, for an AI mode on the processor, a warning of how long
// it may take. Hidden while a batch runs and while there is nothing to estimate.
class BatchEstimateFooter : public QWidget
{
    Q_OBJECT

public:
    BatchEstimateFooter(ResizerQueue &queue, QWidget *parent = nullptr);

    void setEstimator(BatchEstimator *estimator);

    ElidingLabel *summaryLabel() const { return m_summary; }
    QLabel *warningLabel() const { return m_warningText; }
    QWidget *warningPanel() const { return m_warning; }

    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void applyColors();

    ResizerQueue &m_queue;
    QPointer<BatchEstimator> m_estimator;
    QLabel *m_clock = nullptr;
    ElidingLabel *m_summary = nullptr;
    QWidget *m_warning = nullptr;
    QLabel *m_warningIcon = nullptr;
    QLabel *m_warningText = nullptr;
};

} // namespace quorel
