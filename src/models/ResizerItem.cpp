/*
 * Holds the state of one queued image and fills in its source metadata without blocking the GUI
 * thread. Creating an item adds a weak reference to a pending list, which a few pool tasks empty
 * in batches through the installed reader. Their answers go to an inbox that a queued call applies
 * on the application's thread in short slices. Since both lists hold weak references, an item
 * dropped in the meantime is skipped instead of kept alive. Setters store a value and emit
 * `changed()`, and the formatting functions turn the stored numbers into display text.
 */
#include "models/ResizerItem.h"

#include "engine/PathNames.h"

#include "models/ThreadPriority.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <vector>
#include <memory>

namespace quorel {

namespace {

// Built once on first use, even when several threads ask together, and never deleted. The wait for
// its threads therefore hangs on the application's shutdown and not on the order in which statics
// are destroyed.
QThreadPool *metadataPool()
{
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setObjectName(QStringLiteral("com.orvik.quorelresizer.metadata"));
        created->setMaxThreadCount(ResizerItem::kMaxConcurrentMetadataReads);
        // Pending reads finish before the application object goes away.
        qAddPostRoutine([] {
            metadataPool()->waitForDone();
        });
        return created;
    }();
    return pool;
}

// Either kind of installed reader, as one: no answer for a source whose read threw.
using InstalledReader = std::function<std::vector<std::optional<SourceMetadata>>(const QStringList &paths)>;

// Guards the two pointers below. It is held only while a pointer is copied or replaced, never
// while a reader or decoder runs.
QMutex readerMutex;
std::shared_ptr<const InstalledReader> installedReader;
std::shared_ptr<const ResizerItem::ThumbnailDecoder> installedThumbnailDecoder;

// The caller gets its own reference, so a reader that is replaced in mid-read stays alive until
// that read returns.
std::shared_ptr<const InstalledReader> metadataReader()
{
    QMutexLocker lock(&readerMutex);
    return installedReader;
}

void installReader(InstalledReader reader)
{
    // An empty function becomes a null pointer, which readMetadata() takes as "file size only".
    auto shared = reader ? std::make_shared<const InstalledReader>(std::move(reader)) : nullptr;
    QMutexLocker lock(&readerMutex);
    installedReader = std::move(shared);
}

// Nothing may leave a pool task: an exception there ends the process.
std::vector<std::optional<SourceMetadata>> readMetadata(const QStringList &paths)
{
    try {
        if (const auto reader = metadataReader())
            return (*reader)(paths);
        std::vector<std::optional<SourceMetadata>> sizes;
        for (const QString &path : paths) {
            // Without a reader each path still gets an answer, with size 0 when its status cannot
            // be had.
            const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(path);
            sizes.push_back(SourceMetadata{status ? status->sizeBytes : 0, std::nullopt, {}});
        }
        return sizes;
    } catch (...) {
        // The whole batch goes without an answer; its items keep the metadata values they had.
        return {};
    }
}

// Items wait here for a pool thread, which takes a share of them at a time.
struct PendingRead {
    QWeakPointer<ResizerItem> item;
    // Copied when the item is queued, so a worker can read the file without touching the item.
    QString path;
};
// Guards both the list and the task count. They must change under one lock: a task that finds the
// list empty and leaves, and an item that arrives and counts the tasks, would otherwise miss each
// other, and the item would wait with nobody to read it.
QMutex pendingMutex;
std::deque<PendingRead> pendingReads;
int readsRunning = 0;

// Items may lose their last reference on a worker thread; QObjects must die on their own thread.
void destroyOnOwnThread(ResizerItem *item)
{
    if (item->thread() == QThread::currentThread())
        delete item;
    else
        item->deleteLater();
}

// Fractions are cut, not rounded: 1920.8 by 1080.2 reads as 1920 by 1080.
QString dimensionsText(const QSizeF &size)
{
    return QString::number(static_cast<qint64>(size.width())) + QStringLiteral(" \u00D7 ") +
           QString::number(static_cast<qint64>(size.height()));
}

} // namespace

// Finished reads wait here and are applied on the GUI thread in slices of a few milliseconds: ten
// thousand reads finishing together must not hold the event loop (one queued call each would all
// run in one turn of it).
class MetadataInbox
{
public:
    // Called from the pool's tasks. At most one drain is queued or running: the flag is raised
    // here and lowered only when drain() finds the list empty, both under the mutex. An arrival is
    // thus either picked up by the current drain or posts a new one.
    static void post(QWeakPointer<ResizerItem> item, SourceMetadata metadata)
    {
        MetadataInbox &inbox = shared();
        QMutexLocker lock(&inbox.m_mutex);
        inbox.m_pending.push_back({std::move(item), std::move(metadata)});
        if (!inbox.m_drainPosted) {
            inbox.m_drainPosted = true;
            QMetaObject::invokeMethod(QCoreApplication::instance(), &MetadataInbox::drain, Qt::QueuedConnection);
        }
    }

private:
    static constexpr qint64 kSliceNs = 2'000'000;
    static constexpr std::size_t kChunk = 16;

    struct Arrival {
        QWeakPointer<ResizerItem> item;
        SourceMetadata metadata;
    };

    static MetadataInbox &shared()
    {
        static MetadataInbox inbox;
        return inbox;
    }

    static void drain()
    {
        MetadataInbox &inbox = shared();
        QElapsedTimer slice;
        slice.start();
        std::vector<Arrival> chunk;
        while (true) {
            {
                QMutexLocker lock(&inbox.m_mutex);
                if (inbox.m_pending.empty()) {
                    inbox.m_drainPosted = false;
                    return;
                }
                // Checked between chunks, so a slice can overrun by the time one chunk takes. The
                // flag stays raised because the follow-up call is already queued; lowering it
                // would let post() queue a second one.
                if (slice.nsecsElapsed() > kSliceNs) {
                    // The rest in a later turn, after timers, input and paints.
                    QMetaObject::invokeMethod(QCoreApplication::instance(), &MetadataInbox::drain,
                                              Qt::QueuedConnection);
                    return;
                }
                // With 40 arrivals and time to spare, the chunks are 16, 16 and 8.
                const std::size_t count = std::min(kChunk, inbox.m_pending.size());
                chunk.assign(std::make_move_iterator(inbox.m_pending.begin()),
                             std::make_move_iterator(inbox.m_pending.begin() + qsizetype(count)));
                inbox.m_pending.erase(inbox.m_pending.begin(), inbox.m_pending.begin() + qsizetype(count));
            }
            // Applied outside the lock: each item emits `changed()`, and whatever its handlers do
            // must not hold up workers that want to post.
            for (const Arrival &arrival : chunk) {
                // The strong reference keeps the item alive until its handlers have returned; it
                // is null if the item went away while its answer waited.
                if (const ResizerItemPtr item = arrival.item.toStrongRef())
                    item->applyMetadata(arrival.metadata);
            }
            chunk.clear();
        }
    }

    QMutex m_mutex;
    std::deque<Arrival> m_pending;
    bool m_drainPosted = false;
};

// The file name is built from m_sourcePath, so that member must stay declared before m_fileName:
// members are initialised in the order of their declaration.
ResizerItem::ResizerItem(const QUrl &sourceURL)
    : m_id(QUuid::createUuid())
    , m_sourceURL(sourceURL)
    , m_sourcePath(sourceURL.toLocalFile())
    , m_fileName(QFileInfo(m_sourcePath).fileName())
{
}

ResizerItem::~ResizerItem() = default;

ResizerItemPtr ResizerItem::create(const QUrl &sourceURL)
{
    ResizerItemPtr item(new ResizerItem(sourceURL), destroyOnOwnThread);
    // An object can only be pushed to another thread from the one it lives on, so the move has to
    // happen here. It also comes before loadMetadata(), which makes the item reachable from other
    // threads. Without an application object the item stays on the creating thread.
    if (QCoreApplication *app = QCoreApplication::instance(); app && item->thread() != app->thread())
        item->moveToThread(app->thread());
    loadMetadata(item);
    return item;
}

// Starts a task only while fewer than the maximum are running. Beyond that, queueing the item is
// enough, because a running task leaves only after it has seen the list empty.
void ResizerItem::loadMetadata(const ResizerItemPtr &item)
{
    {
        QMutexLocker lock(&pendingMutex);
        pendingReads.push_back({item, item->sourcePath()});
        if (readsRunning >= kMaxConcurrentMetadataReads)
            return;
        ++readsRunning;
    }
    metadataPool()->start([] {
        lowerCurrentThreadPriority();
        for (;;) {
            std::vector<PendingRead> batch;
            QStringList paths;
            {
                QMutexLocker lock(&pendingMutex);
                if (pendingReads.empty()) {
                    --readsRunning;
                    return;
                }
                // A share of what waits: a small drop is read by every thread at once, a large one
                // in batches.
                const std::size_t share = std::clamp<std::size_t>(pendingReads.size() / kMaxConcurrentMetadataReads,
                                                                  1, kMetadataBatch);
                // With 3 items waiting the share is 1, with 100 it is 25, and with 1000 it is
                // capped at 32. Dropped items are removed without counting towards the share, so a
                // batch can come out empty when only such items were left, and the reader is then
                // called with no paths.
                while (batch.size() < share && !pendingReads.empty()) {
                    PendingRead next = std::move(pendingReads.front());
                    pendingReads.pop_front();
                    if (next.item.isNull())
                        continue;
                    paths << next.path;
                    batch.push_back(std::move(next));
                }
            }
            // Runs without the lock, so new items can be queued and other tasks can take theirs
            // during a slow read.
            std::vector<std::optional<SourceMetadata>> read = readMetadata(paths);
            // Answers are matched to items by position. The loop ends with the shorter list, so a
            // reader that failed or answered too few leaves the remaining items as they were.
            for (std::size_t i = 0; i < batch.size() && i < read.size(); ++i) {
                if (read[i])
                    MetadataInbox::post(std::move(batch[i].item), std::move(*read[i]));
            }
        }
    });
}

// Runs when the inbox is drained, and overwrites what the setters stored in these fields before.
void ResizerItem::applyMetadata(const SourceMetadata &metadata)
{
    // Every field, then one notification: the row is redrawn once.
    m_originalFileSize = metadata.fileSize;
    m_originalDimensions = metadata.dimensions;
    m_captureSummary = metadata.captureSummary;
    m_bitDepth = metadata.bitDepth;
    m_frameCount = metadata.frameCount;
    m_pages = metadata.pages;
    Q_EMIT changed();
}

void ResizerItem::setMetadataReader(MetadataReader reader)
{
    if (!reader)
        return installReader({});
    // Wraps the single-path reader in the batch form. Each path gets a slot, empty if its read
    // threw, so positions still match when loadMetadata() pairs answers with items.
    installReader([reader = std::move(reader)](const QStringList &paths) {
        std::vector<std::optional<SourceMetadata>> read;
        for (const QString &path : paths) {
            try {
                read.emplace_back(reader(path));
            } catch (...) {
                read.emplace_back(); // costs that item its metadata, not the others theirs
            }
        }
        return read;
    });
}

void ResizerItem::setMetadataBatchReader(MetadataBatchReader reader)
{
    if (!reader)
        return installReader({});
    // There is no catch per path here: an exception from the reader reaches readMetadata() and
    // costs the whole batch its answers.
    installReader([reader = std::move(reader)](const QStringList &paths) {
        std::vector<SourceMetadata> answers = reader(paths);
        return std::vector<std::optional<SourceMetadata>>(std::make_move_iterator(answers.begin()),
                                                          std::make_move_iterator(answers.end()));
    });
}

// The stored pointer is non-null even for an empty function, so whoever fetches it has to test the
// function as well as the pointer.
void ResizerItem::setThumbnailDecoder(ThumbnailDecoder decoder)
{
    auto shared = std::make_shared<const ThumbnailDecoder>(std::move(decoder));
    QMutexLocker lock(&readerMutex);
    installedThumbnailDecoder = std::move(shared);
}

std::shared_ptr<const ResizerItem::ThumbnailDecoder> ResizerItem::thumbnailDecoder()
{
    QMutexLocker lock(&readerMutex);
    return installedThumbnailDecoder;
}

// Like the other setters, this does not compare with the old value: each call notifies.
void ResizerItem::setOriginalDimensions(std::optional<QSizeF> value)
{
    m_originalDimensions = value;
    Q_EMIT changed();
}

void ResizerItem::setOriginalFileSize(qint64 value)
{
    m_originalFileSize = value;
    Q_EMIT changed();
}

void ResizerItem::setSourceTraits(int bitDepth, int frameCount, bool pages)
{
    m_bitDepth = bitDepth;
    m_frameCount = frameCount;
    m_pages = pages;
    Q_EMIT changed();
}

// An item whose metadata has not arrived has depth 8 and one frame, and so yields an empty text.
QString ResizerItem::sourceTraits() const
{
    QStringList traits;
    if (m_bitDepth > 8)
        traits << QStringLiteral("%1-bit").arg(m_bitDepth);
    if (m_frameCount > 1)
        traits << (m_pages ? QStringLiteral("%1 pages") : QStringLiteral("%1 frames")).arg(m_frameCount);
    return traits.join(QStringLiteral(" \u00B7 "));
}

void ResizerItem::setCaptureSummary(const QString &value)
{
    m_captureSummary = value;
    Q_EMIT changed();
}

void ResizerItem::setOutputURL(std::optional<QUrl> value)
{
    m_outputURL = std::move(value);
    Q_EMIT changed();
}

void ResizerItem::setOutputDimensions(std::optional<QSizeF> value)
{
    m_outputDimensions = value;
    Q_EMIT changed();
}

void ResizerItem::setOutputFileSize(std::optional<qint64> value)
{
    m_outputFileSize = value;
    Q_EMIT changed();
}

void ResizerItem::setStatus(const ItemProcessingStatus &value)
{
    m_status = value;
    Q_EMIT changed();
}

void ResizerItem::setProgress(double value)
{
    m_progress = value;
    Q_EMIT changed();
}

void ResizerItem::setStageDescription(const QString &value)
{
    m_stageDescription = value;
    Q_EMIT changed();
}

void ResizerItem::setExecutionDuration(std::optional<double> value)
{
    m_executionDuration = value;
    Q_EMIT changed();
}

QString ResizerItem::formattedOriginalSize() const
{
    return formatByteCount(m_originalFileSize);
}

QString ResizerItem::formattedOutputSize() const
{
    return m_outputFileSize ? formatByteCount(*m_outputFileSize) : QStringLiteral("-");
}

QString ResizerItem::formattedDimensions() const
{
    // Without source dimensions the output's are not shown either, even if they are known.
    if (!m_originalDimensions)
        return QStringLiteral("Unknown");
    QString text = dimensionsText(*m_originalDimensions);
    if (m_outputDimensions)
        text += QStringLiteral(" \u2192 ") + dimensionsText(*m_outputDimensions);
    return text;
}

QString formatByteCount(qint64 bytes)
{
    const qint64 magnitude = bytes < 0 ? -bytes : bytes;
    // The sign is kept but ignored when choosing singular or plural: -1 gives "-1 byte".
    if (magnitude < 1000)
        return QString::number(bytes) + (magnitude == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));

    // Larger units earn more decimals: whole kilobytes, tenths of megabytes, hundredths beyond.
    static constexpr struct {
        const char *unit;
        int decimals;
    } kUnits[] = {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}};
    double value = static_cast<double>(bytes);
    int index = -1;
    // The index starts at -1, so the first pass lands on KB. For 1,234,567 bytes that gives
    // 1234.567, which is too large; the second pass gives 1.234567 and stops, and one decimal
    // makes it "1.2 MB".
    do {
        value /= 1000.0;
        ++index;
        // Rounding may carry into the next unit (999,999 bytes is "1 MB", not "1000 KB").
        const double scale = std::pow(10.0, kUnits[index].decimals);
        // The last unit ends the loop whatever the value, which keeps the index inside the table.
        if (std::abs(std::round(value * scale) / scale) < 1000.0 || index == static_cast<int>(std::size(kUnits)) - 1)
            break;
    } while (true);
    QString number = QString::number(value, 'f', kUnits[index].decimals);
    // Zeros are stripped only behind a decimal point, so "2.50" becomes "2.5" and "3.00" becomes
    // "3", while "100" KB keeps its zeros.
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char('.')))
            number.chop(1);
    }
    return number + QLatin1Char(' ') + QLatin1String(kUnits[index].unit);
}

} // namespace quorel
