/*
 * Turns changes of the queue and options into a fresh estimate, and finished items into better
 * rates. Change signals reach schedule(), which starts a short timer; recompute() then copies what
 * it needs on the GUI thread, sums on a pool thread and posts the result back. A generation number
 * lets only the newest result through. learnFrom() updates and stores `m_rates`, which the next
 * recompute() copies.
 */
#include "models/BatchEstimator.h"

#include "engine/AIEngineChoice.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

namespace quorel {

namespace {

// Lower case because itemWork() expects its source extension that way.
QString extensionOf(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

} // namespace

BatchEstimator::BatchEstimator(ResizerQueue &queue, ResizerOptions &options, SettingsFactory settings,
                               QObject *parent)
    : QObject(parent)
    , m_queue(queue)
    , m_options(options)
    , m_settings(settings ? std::move(settings) : SettingsFactory([] { return std::make_unique<QSettings>(); }))
{
    // If the factory returns null, the rates stay at their built-in figures.
    if (const std::unique_ptr<QSettings> stored = m_settings())
        m_rates = EstimateRates::load(*stored);
    m_gather.setSingleShot(true);
    m_gather.setInterval(kGatherMs);
    connect(&m_gather, &QTimer::timeout, this, &BatchEstimator::recompute);
    connect(&m_queue, &ResizerQueue::changed, this, &BatchEstimator::schedule);
    connect(&m_queue, &ResizerQueue::itemChanged, this, &BatchEstimator::schedule);
    connect(&m_options, &ResizerOptions::changed, this, &BatchEstimator::schedule);
    connect(&m_queue, &ResizerQueue::itemSucceeded, this, &BatchEstimator::learnFrom);
    // Covers items and options that were already there before the signals were connected.
    schedule();
}

BatchEstimator::~BatchEstimator() = default;

// The groups are never mixed: with three idle and two failed items, only the three idle ones are
// returned.
std::vector<EstimateItem> BatchEstimator::itemsToRun(const QList<ResizerItemPtr> &items)
{
    using Kind = ItemProcessingStatus::Kind;
    const auto pick = [&](auto &&runs) {
        std::vector<EstimateItem> chosen;
        for (const ResizerItemPtr &item : items) {
            if (runs(item->status().kind()))
                chosen.push_back({item->originalDimensions(), item->fileName()});
        }
        return chosen;
    };
    std::vector<EstimateItem> waiting = pick([](Kind k) { return k == Kind::idle || k == Kind::queued; });
    if (!waiting.empty())
        return waiting;
    // As the queue does when nothing waits: the failed and stopped items again, else every finished one.
    std::vector<EstimateItem> unfinished = pick([](Kind k) { return k == Kind::failed || k == Kind::cancelled; });
    if (!unfinished.empty())
        return unfinished;
    return pick([](Kind k) { return k == Kind::completed; });
}

// The engine choice is tested first, so the processor engine is reported even when the label names
// a GPU. The label is still returned, but EstimateRates leaves it out of the time key for that
// engine.
BatchEstimator::AIDevice BatchEstimator::aiDeviceFor(const JobSettings &settings, const ResizerOptions &options)
{
    const QString label = options.detectedGPU();
    if (engineToRun(settings, options.detectedDevices()) == AIEngine::processor)
        return {label, AIHardware::processorEngine};
    return {label, BatchEstimate::isProcessorDevice(label) ? AIHardware::vulkanOnProcessor : AIHardware::gpu};
}

void BatchEstimator::schedule()
{
    // While a batch runs the footer is away and the items change many times a second.
    if (m_queue.isProcessing())
        return;
    // A running timer is not restarted, so a steady stream of changes cannot put the estimate off:
    // changes at 0, 50 and 140 ms give one recompute at about 150 ms.
    if (!m_gather.isActive())
        m_gather.start();
}

void BatchEstimator::recompute()
{
    // Pool threads may finish out of order. If run 5 ends after run 6 has started, its number no
    // longer matches and its result is dropped.
    const quint64 generation = ++m_generation;
    std::vector<EstimateItem> items = itemsToRun(m_queue.items());
    JobSettings settings = m_options.values();
    const AIDevice device = aiDeviceFor(settings, m_options);
    QPointer<BatchEstimator> self(this);
    // Everything is captured by value, so the worker reads no member and learnFrom() may change
    // `m_rates` meanwhile. The result is posted to the application object, which gives the call a
    // target even if the estimator has gone.
    QThreadPool::globalInstance()->start(
            [self, generation, items = std::move(items), settings, rates = m_rates, device] {
                const BatchEstimate estimate =
                        BatchEstimate::compute(items, settings, rates, device.label, device.hardware);
                // Only dereferenced on the GUI thread, where the estimator lives and dies.
                QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [self, generation, estimate] {
                            if (!self || generation != self->m_generation)
                                return;
                            // Stored before the signal, so that slots calling estimate() see the
                            // new figures.
                            self->m_estimate = estimate;
                            Q_EMIT self->estimateChanged();
                        },
                        Qt::QueuedConnection);
            });
}

void BatchEstimator::learnFrom(const ResizerItemPtr &item, const JobSettings &settings, const ItemOutcome &outcome)
{
    const std::optional<QSizeF> source = item->originalDimensions();
    if (!source || source->isEmpty() || !outcome.outputURL)
        return;
    // Uses the same work formula as the estimate, so a learned rate is in the units compute()
    // later multiplies it by.
    const ItemWork work = BatchEstimate::itemWork(*source, extensionOf(item->fileName()), settings);
    const double outputPixels = outcome.outputDimensions
                                        ? outcome.outputDimensions->width() * outcome.outputDimensions->height()
                                        : work.outputPixels;
    const AIDevice device = aiDeviceFor(settings, m_options);
    // Weighting the pixels undoes the smoothness of an enlargement: 4 MP at weight 0.71 counts as
    // 2.84 MP, so a 2.84 MB file teaches 1 byte a pixel, and compute() gets 2.84 MB back for the
    // same job. A missing time or file size is passed as 0, which makes record() skip that figure
    // and still learn the other.
    m_rates.record(settings, device.label, device.hardware, work.workMegapixels, outcome.seconds.value_or(0),
                   extensionOf(outcome.outputURL->fileName()), settings.compressionQuality,
                   outputPixels * work.sizeWeight, outcome.outputFileSize.value_or(0));
    // Saved after every learned item, so a later start loads the figures; without a store they
    // last as long as this object.
    if (const std::unique_ptr<QSettings> stored = m_settings())
        m_rates.save(*stored);
}

} // namespace quorel
