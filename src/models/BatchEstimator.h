#pragma once

#include "engine/ItemProcessor.h"
#include "models/BatchEstimate.h"
#include "models/EstimateRates.h"
#include "models/ResizerItem.h"

#include <QObject>
#include <QSettings>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace quorel {

class ResizerOptions;
class ResizerQueue;

// Keeps the estimate of the batch the start button would run, for the queue's footer, and teaches
// the rates from every item that finishes. Changes of the queue and the options are gathered for
// a moment, the items' sizes copied (no file is touched: the sizes were read for the rows) and the
// sums made on a worker, so ten thousand items never hold up the window. Lives on the GUI thread.
class BatchEstimator : public QObject
{
    Q_OBJECT

public:
    // Changes within this time make one new estimate.
    static constexpr int kGatherMs = 150;

    // Where the measured rates are kept; the application's settings unless a test gives its own.
    using SettingsFactory = std::function<std::unique_ptr<QSettings>()>;

    BatchEstimator(ResizerQueue &queue, ResizerOptions &options, SettingsFactory settings = {},
                   QObject *parent = nullptr);
    ~BatchEstimator() override;

    const BatchEstimate &estimate() const { return m_estimate; }
    const EstimateRates &rates() const { return m_rates; }

    // What the estimate of a job with `settings` rests on: the device label its figures are kept
    // under and what the network runs on, by the engine the job would choose on the devices the
    // window has listed.
    struct AIDevice {
        QString label;
        AIHardware hardware = AIHardware::gpu;
    };
    static AIDevice aiDeviceFor(const JobSettings &settings, const ResizerOptions &options);

    // The items the start button would run now (the waiting ones, else those a re-run takes), as
    // the estimate needs them.
    static std::vector<EstimateItem> itemsToRun(const QList<ResizerItemPtr> &items);

Q_SIGNALS:
    void estimateChanged();

private:
    void schedule();
    void recompute();
    void learnFrom(const ResizerItemPtr &item, const JobSettings &settings, const ItemOutcome &outcome);

    ResizerQueue &m_queue;
    ResizerOptions &m_options;
    SettingsFactory m_settings;
    EstimateRates m_rates;
    BatchEstimate m_estimate;
    QTimer m_gather;
    quint64 m_generation = 0;
};

} // namespace quorel
