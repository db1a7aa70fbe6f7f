/*
 * Keeps an ordered batch of image files and runs them one at a time through an ItemProcessor.
 * Chosen or dropped URLs go to a one-thread pool, which scans folders and posts new items back to
 * the GUI thread in parts, where sources already queued are skipped. A started batch gets a fresh
 * identity, and the completion of one item leads to the next waiting one until none is left or the
 * batch is stopped; callbacks with an old identity are ignored. Items are watched while they are
 * in the list, so the counts, the processing set and the source paths must change together with
 * it.
 */
#include "models/ResizerQueue.h"

#include "engine/PathNames.h"
#include "models/ModelLibrary.h"
#include "models/ResizerOptions.h"
#include "models/ThreadPriority.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QThreadPool>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace quorel {

namespace {

// What one intake call has taken so far: paths already seen (the queue's and this call's) and
// the files accepted, in order.
struct IntakeScan {
    QSet<QString> seen;
    QList<QString> takenPaths;
    std::function<void()> onTaken; // after each path taken

    void considerFile(const QString &path)
    {
        // The extension is lowercased before the lookup, so capitals in a file name make no
        // difference. Files of other types are passed over silently.
        const QString extension = PathNames::pathExtension(QFileInfo(path).fileName()).toLower();
        if (ResizerOptions::supportedExtensions().contains(extension))
            take(path);
    }

    void take(const QString &path)
    {
        // A file reached twice, say by its own URL and through its folder, is taken once, at its
        // first place in the order.
        if (seen.contains(path))
            return;
        seen.insert(path);
        // Appended before onTaken runs, because that callback measures takenPaths to decide
        // whether a part is due.
        takenPaths.append(path);
        if (onTaken)
            onTaken();
    }

    // Hidden entries are skipped (and hidden folders not entered); links are not followed, so a
    // link to a folder cannot loop and a link to a file is not a regular file here. A folder that
    // cannot be opened or read to its end costs only what is inside it: the walk goes on with the
    // rest of the tree.
    void scanFolder(const QString &folderPath, const std::atomic_bool &alive)
    {
        namespace fs = std::filesystem;
        // An explicit stack instead of recursion, so deeply nested folders cannot exhaust the
        // thread's call stack.
        std::vector<fs::directory_iterator> open; // the folders being read, innermost last
        auto enter = [&open](const fs::path &folder) {
            std::error_code error;
            // With skip_permission_denied a forbidden folder gives an end iterator and no error;
            // it is pushed like the others and popped at the next turn of the loop. Other failures
            // leave the stack as it was.
            fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
            if (!error)
                open.push_back(std::move(it));
        };
        // The named folder is opened directly; the hidden-name and link tests below apply only to
        // entries found inside it.
        enter(fs::path(PathNames::nativePath(folderPath).toStdString()));
        while (!open.empty()) {
            // Relaxed order is enough: the flag only asks the walk to stop and guards no other
            // data.
            if (!alive.load(std::memory_order_relaxed))
                return;
            fs::directory_iterator &it = open.back();
            // A default-made iterator is the end marker, so this folder is done and reading
            // resumes in its parent.
            if (it == fs::directory_iterator()) {
                open.pop_back();
                continue;
            }
            // The entry is copied and the iterator advanced before the entry is handled, because
            // enter() may grow the vector and leave `it` dangling.
            const fs::directory_entry entry = *it;
            std::error_code error;
            it.increment(error);
            // After a failed advance the folder is given up, but the entry already copied is still
            // handled below. `it` must not be used past this point.
            if (error)
                open.pop_back();

            if (entry.path().filename().native().starts_with('.'))
                continue;
            // symlink_status describes the link itself, not its target, which is why a link passes
            // neither of the two tests below.
            const fs::file_status status = entry.symlink_status(error);
            if (error)
                continue;
            if (fs::is_directory(status))
                enter(entry.path());
            else if (fs::is_regular_file(status))
                considerFile(PathNames::pathFromNative(QByteArray::fromStdString(entry.path().native())));
        }
    }
};

// Intake calls run one after another, so their items arrive in the order the calls were made.
QThreadPool *intakePool()
{
    // Made on first use and never deleted. The post routine waits, while the application object is
    // torn down, for scans still running, since they post their results to that object.
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setObjectName(QStringLiteral("com.orvik.quorelresizer.intake"));
        created->setMaxThreadCount(1);
        qAddPostRoutine([] { intakePool()->waitForDone(); });
        return created;
    }();
    return pool;
}

} // namespace

ResizerQueue::ResizerQueue(QObject *parent)
    : QObject(parent)
{
}

void ResizerQueue::setModelLibrary(const ModelLibrary *library)
{
    // Held through a QPointer: if the library is destroyed first, it reads as null and
    // startProcessing skips the missing-model check.
    m_modelLibrary = library;
}

ResizerQueue::~ResizerQueue()
{
    // Running scans hold their own share of this flag, so they can read it after the queue is
    // gone. Parts already posted are dropped by the `self` check in addURLs.
    m_alive->store(false);
}

QString ResizerQueue::standardizedPath(const QUrl &url)
{
    // Empty for a URL that is not a local file; addURLs skips those.
    const QString local = url.toLocalFile();
    if (local.isEmpty())
        return {};
    // The cleaning works on the text alone: /a/b/../c.png becomes /a/c.png without asking the
    // disk. It uses no member state, so the scan can call it from the pool thread.
    return QDir::cleanPath(QFileInfo(local).absoluteFilePath());
}

ResizerItemPtr ResizerQueue::itemWithId(const QUuid &id) const
{
    const qsizetype index = indexOfItem(id);
    return index >= 0 ? m_items.at(index) : ResizerItemPtr();
}

qsizetype ResizerQueue::indexOfItem(const QUuid &id) const
{
    // A linear search; -1 means no such item, and callers test for a negative result.
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items.at(i)->id() == id)
            return i;
    }
    return -1;
}

void ResizerQueue::addURLs(const QList<QUrl> &urls)
{
    // An empty list starts no intake, so intakeFinished is not emitted for it.
    if (urls.isEmpty())
        return;

    // A snapshot taken on the GUI thread, since the pool task must not touch m_sourcePaths. It may
    // be out of date when the scan ends, so appendScannedItems checks again.
    QSet<QString> seen = m_sourcePaths;

    QPointer<ResizerQueue> self(this);
    std::shared_ptr<std::atomic_bool> alive = m_alive;
    // Raised here and lowered by the delivery marked `last`, so each call that starts a task needs
    // exactly one such delivery while the queue lives.
    ++m_intakesInFlight;
    intakePool()->start([self, alive, urls, seen = std::move(seen)]() mutable {
        lowerCurrentThreadPriority();
        // The queue may be gone by the time a part arrives; `self` is only looked at on the GUI thread.
        auto deliver = [self](QList<ResizerItemPtr> part, bool last) {
            // Posted to the application object rather than to the queue, because the queue could
            // be destroyed on the GUI thread while this thread is posting to it.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self, part = std::move(part), last] {
                    if (self)
                        self->appendScannedItems(part, last);
                },
                Qt::QueuedConnection);
        };
        auto itemsFor = [](const QList<QString> &paths) {
            QList<ResizerItemPtr> items;
            items.reserve(paths.size());
            for (const QString &path : paths)
                items.append(ResizerItem::create(QUrl::fromLocalFile(path)));
            return items;
        };
        // Declared outside the try block so that the final delivery can still be made after an
        // exception.
        QList<ResizerItemPtr> created;
        qsizetype delivered = 0;
        // Nothing may leave a pool task; when memory runs out mid-scan the call delivers what it
        // delivered so far.
        try {
            IntakeScan scan{std::move(seen), {}, {}};
            // A large intake arrives in parts while the scan goes on: a first screenful at once,
            // then parts small enough for the GUI thread to take in within a frame. A small one
            // is a single part.
            scan.onTaken = [&] {
                // With 2,500 new files the parts go out at 128, 1,128 and 2,128 paths taken, and
                // the remaining 372 travel in the final delivery.
                const qsizetype waiting = scan.takenPaths.size() - delivered;
                if (waiting < (delivered == 0 ? kFirstIntakePart : kIntakePart))
                    return;
                deliver(itemsFor(scan.takenPaths.mid(delivered)), false);
                delivered = scan.takenPaths.size();
            };
            for (const QUrl &url : urls) {
                if (!alive->load())
                    return;
                const QString path = standardizedPath(url);
                if (path.isEmpty())
                    continue;
                const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(path);
                if (!status) {
                    // Named by the user but gone or out of reach (a dangling link, a loop, a
                    // component that is not a folder): taken as an item, whose job then fails
                    // saying why, rather than dropped without a word.
                    scan.take(path);
                } else if (status->isDir) {
                    // A walk cut short returns normally; the check after the loop then throws away
                    // what it had gathered.
                    scan.scanFolder(path, *alive);
                } else {
                    scan.considerFile(path);
                }
            }
            // No final delivery here: the queue that would count it is gone.
            if (!alive->load())
                return;

            created = itemsFor(scan.takenPaths.mid(delivered));
        } catch (...) {
            // Only the undelivered rest is lost. The empty final part must still go out, or
            // isTakingIn would stay true and intakeFinished would never come.
            created.clear();
        }
        deliver(std::move(created), true);
    });
}

void ResizerQueue::appendRestoredItems(const QList<ResizerItemPtr> &items)
{
    // Counted as an intake of its own, so waiting for intakes covers it too.
    ++m_intakesInFlight;
    // Runs at once on the calling thread: `true` takes back the count raised above, and
    // intakeFinished is emitted before this returns.
    appendScannedItems(items, true);
}

void ResizerQueue::appendScannedItems(const QList<ResizerItemPtr> &candidates, bool lastOfIntake)
{
    // Lowered before any signal, so a slot that asks isTakingIn during the insertion no longer
    // counts this intake. intakeFinished comes at the very end, once the items and the selection
    // are in place.
    if (lastOfIntake)
        --m_intakesInFlight;
    if (!candidates.isEmpty()) {
        // Another intake may have delivered the same files since this one started.
        QList<ResizerItemPtr> fresh;
        fresh.reserve(candidates.size());
        for (const ResizerItemPtr &item : candidates) {
            if (!m_sourcePaths.contains(item->sourcePath()))
                fresh.append(item);
        }

        if (!fresh.isEmpty()) {
            const qsizetype first = m_items.size();
            // The range is inclusive: with 5 items in the list and 3 fresh ones it is 5 to 7. The
            // list itself must grow only between this signal and itemsInserted.
            Q_EMIT itemsAboutToBeInserted(first, first + fresh.size() - 1);
            for (const ResizerItemPtr &item : std::as_const(fresh))
                watchItem(item);
            m_items.append(fresh);
            Q_EMIT itemsInserted();
            Q_EMIT itemsChanged();
            Q_EMIT changed();
        }
        // Only a queue without a selection gets one, so later parts leave the user's choice alone.
        if (!m_selectedItemId && !m_items.isEmpty())
            setSelectedItemId(m_items.first()->id());
    }
    if (lastOfIntake)
        Q_EMIT intakeFinished();
}

void ResizerQueue::watchItem(const ResizerItemPtr &item)
{
    // Enters the item into the source paths and the counts and follows its changes. Whatever takes
    // an item out must undo all three, as removeItem and replaceItems do.
    ResizerItem *raw = item.data();
    m_sourcePaths.insert(raw->sourcePath());
    countStatus(raw, raw->status().kind(), +1);
    // The counts follow each change of status, so reading them never walks the whole queue: the
    // views read them at every change of every item.
    connect(raw, &ResizerItem::changed, this, [this, raw, counted = raw->status().kind()]() mutable {
        // `counted` remembers the status last counted for this item. Going from processing to
        // completed takes it out of the processing set and adds one to the completed count; a mere
        // progress change leaves the kind equal and only passes the signal on.
        const ItemProcessingStatus::Kind now = raw->status().kind();
        if (now != counted) {
            countStatus(raw, counted, -1);
            countStatus(raw, now, +1);
            counted = now;
        }
        Q_EMIT itemChanged(raw);
    });
}

void ResizerQueue::countStatus(const ResizerItem *item, ItemProcessingStatus::Kind kind, int delta)
{
    // Idle, queued and cancelled items are not counted anywhere.
    if (kind == ItemProcessingStatus::Kind::completed)
        m_completedCount += delta;
    else if (kind == ItemProcessingStatus::Kind::failed)
        m_failedCount += delta;
    else if (kind == ItemProcessingStatus::Kind::processing && delta > 0)
        m_processingItems.insert(item);
    else if (kind == ItemProcessingStatus::Kind::processing)
        m_processingItems.remove(item);
}

void ResizerQueue::handleDrop(const QMimeData *mimeData)
{
    if (!mimeData || !mimeData->hasUrls())
        return;
    QList<QUrl> fileUrls;
    // Web links and other non-local URLs are left out; if nothing remains, addURLs returns at
    // once.
    for (const QUrl &url : mimeData->urls()) {
        if (url.isLocalFile())
            fileUrls.append(url);
    }
    addURLs(fileUrls);
}

void ResizerQueue::presentOpenFilesPanel()
{
    if (m_openPanelPresenter)
        applyChosenUrls(m_openPanelPresenter(OpenPanel::files));
}

void ResizerQueue::presentOpenFolderPanel()
{
    if (m_openPanelPresenter)
        applyChosenUrls(m_openPanelPresenter(OpenPanel::folders));
}

void ResizerQueue::applyChosenUrls(const QList<QUrl> &urls)
{
    if (!urls.isEmpty())
        addURLs(urls);
}

void ResizerQueue::removeItem(const QUuid &id)
{
    const qsizetype index = indexOfItem(id);
    if (index < 0)
        return;
    // The running item cannot be removed, as its job is still reporting to it; the batch has to be
    // stopped first.
    if (m_items.at(index)->status().kind() == ItemProcessingStatus::Kind::processing)
        return;

    Q_EMIT itemsAboutToBeRemoved(index, index);
    // This reference keeps the item alive for the clean-up below, even if the list held the last
    // one.
    const ResizerItemPtr removed = m_items.takeAt(index);
    m_sourcePaths.remove(removed->sourcePath());
    disconnect(removed.data(), nullptr, this, nullptr);
    countStatus(removed.data(), removed->status().kind(), -1);
    Q_EMIT itemsRemoved();
    Q_EMIT itemsChanged();
    Q_EMIT changed();

    // Removing an item above the running one shifts it up: with the job at index 3, removing index
    // 1 moves it to 2. Without a running item the index becomes empty.
    std::optional<qsizetype> processingIndex;
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items.at(i)->status().kind() == ItemProcessingStatus::Kind::processing) {
            processingIndex = i;
            break;
        }
    }
    setCurrentProcessingIndex(processingIndex);

    if (m_selectedItemId == id)
        selectFirstItemOrNothing();
}

void ResizerQueue::clearCompleted()
{
    // Refused while a batch runs, since replacing the list would leave the current processing
    // index pointing at the wrong row.
    if (m_isProcessing)
        return;
    QList<ResizerItemPtr> remaining;
    remaining.reserve(m_items.size());
    for (const ResizerItemPtr &item : std::as_const(m_items)) {
        if (item->status().kind() != ItemProcessingStatus::Kind::completed)
            remaining.append(item);
    }
    replaceItems(std::move(remaining));

    // The selection is kept if its item survived; otherwise it moves to the first item left, or to
    // nothing.
    if (!m_selectedItemId || indexOfItem(*m_selectedItemId) < 0)
        selectFirstItemOrNothing();
}

void ResizerQueue::clearAll()
{
    // Stopped first, so the job is cancelled and its late callbacks are stale before the items go.
    stopProcessing();
    replaceItems({});
    setSelectedItemId(std::nullopt);
    setCurrentProcessingIndex(std::nullopt);
}

void ResizerQueue::replaceItems(QList<ResizerItemPtr> items)
{
    Q_EMIT itemsAboutToBeReset();
    // Items that stay in the new list are disconnected too, because watchItem connects them again;
    // otherwise each of their changes would be counted and signalled twice.
    for (const ResizerItemPtr &item : std::as_const(m_items))
        disconnect(item.data(), nullptr, this, nullptr);
    m_completedCount = 0;
    m_failedCount = 0;
    m_processingItems.clear();
    m_sourcePaths.clear();
    m_items = std::move(items);
    for (const ResizerItemPtr &item : std::as_const(m_items))
        watchItem(item);
    Q_EMIT itemsReset();
    Q_EMIT itemsChanged();
    Q_EMIT changed();
}

void ResizerQueue::stopProcessing()
{
    if (!m_isProcessing)
        return;
    // The flag and the identity change before the job is cancelled, so a completion that arrives
    // during cancelCurrentProcess is already ignored. The item states are therefore set by the
    // loop below, not by finishItem.
    setIsProcessing(false);
    // Every late callback of the stopped batch now carries a stale identity.
    m_activeBatchID = QUuid::createUuid();
    setCurrentProcessingIndex(std::nullopt);
    if (m_processor) {
        m_processor->cancelCurrentProcess();
        m_processor->endBatch();
    }
    for (const ResizerItemPtr &item : std::as_const(m_items)) {
        const ItemProcessingStatus::Kind kind = item->status().kind();
        // Idle items keep their state, so the next start takes them first and turns to the
        // cancelled ones only when nothing is waiting.
        if (kind == ItemProcessingStatus::Kind::processing || kind == ItemProcessingStatus::Kind::queued) {
            item->setStatus(ItemProcessingStatus::cancelled());
            item->setStageDescription(QStringLiteral("Stopped"));
        }
    }
    Q_EMIT changed();
}

void ResizerQueue::showPreview(const ResizerItemPtr &item)
{
    // The item is set before the flag, so a view that reacts to the flag finds the right item.
    setPreviewItem(item);
    setIsShowingPreview(true);
}

void ResizerQueue::revealInFileManager(const QUrl &url)
{
    if (m_revealFile)
        m_revealFile(url.toLocalFile());
}

void ResizerQueue::openImage(const QUrl &url)
{
    if (m_openFile)
        m_openFile(url.toLocalFile());
}

void ResizerQueue::selectFirstItemOrNothing()
{
    setSelectedItemId(m_items.isEmpty() ? std::nullopt : std::optional<QUuid>(m_items.first()->id()));
}

void ResizerQueue::setSelectedItemId(std::optional<QUuid> value)
{
    // This setter and those below, down to setIsProcessing, do not compare with the old value:
    // they notify even when nothing differs, first with the specific signal and then with
    // changed().
    m_selectedItemId = value;
    Q_EMIT selectedItemIdChanged();
    Q_EMIT changed();
}

void ResizerQueue::setPreviewItem(const ResizerItemPtr &value)
{
    m_previewItem = value;
    Q_EMIT previewItemChanged();
    Q_EMIT changed();
}

void ResizerQueue::setIsShowingPreview(bool value)
{
    m_isShowingPreview = value;
    Q_EMIT isShowingPreviewChanged();
    Q_EMIT changed();
}

void ResizerQueue::setIsDropTargeted(bool value)
{
    m_isDropTargeted = value;
    Q_EMIT isDropTargetedChanged();
    Q_EMIT changed();
}

void ResizerQueue::setValidationAlertMessage(std::optional<QString> value)
{
    m_validationAlertMessage = std::move(value);
    Q_EMIT validationAlertMessageChanged();
    Q_EMIT changed();
}

void ResizerQueue::setIsShowingValidationAlert(bool value)
{
    m_isShowingValidationAlert = value;
    Q_EMIT isShowingValidationAlertChanged();
    Q_EMIT changed();
}

void ResizerQueue::setCurrentProcessingIndex(std::optional<qsizetype> value)
{
    m_currentProcessingIndex = value;
    Q_EMIT currentProcessingIndexChanged();
    Q_EMIT changed();
}

void ResizerQueue::setIsProcessing(bool value)
{
    m_isProcessing = value;
    Q_EMIT isProcessingChanged();
    Q_EMIT changed();
}

void ResizerQueue::resetItemForProcessing(const ResizerItemPtr &item, bool asQueued)
{
    // Either state makes the item eligible for a batch. All traces of an earlier run are cleared,
    // so an old output is not shown for an item that is about to run again.
    item->setStatus(asQueued ? ItemProcessingStatus::queued() : ItemProcessingStatus::idle());
    item->setProgress(0.0);
    item->setStageDescription(asQueued ? QStringLiteral("Queued") : QStringLiteral("Ready"));
    item->setOutputURL(std::nullopt);
    item->setOutputDimensions(std::nullopt);
    item->setOutputFileSize(std::nullopt);
    item->setExecutionDuration(std::nullopt);
}

namespace {

bool isWaiting(const ResizerItemPtr &item)
{
    // The one test for what a batch picks up, shared by startProcessing and processNextItem.
    const ItemProcessingStatus::Kind kind = item->status().kind();
    return kind == ItemProcessingStatus::Kind::idle || kind == ItemProcessingStatus::Kind::queued;
}

} // namespace

void ResizerQueue::startProcessing(ResizerOptions &options)
{
    if (m_isProcessing || m_items.isEmpty())
        return;
    options.sanitizeNumericInputs();
    // A folder path of blanks only counts as not chosen. The message is set before the alert is
    // shown, so the alert opens with the right text.
    if (options.outputDestination() == OutputDestination::customFolder &&
        options.customFolderPath().trimmed().isEmpty()) {
        setValidationAlertMessage(QStringLiteral("Please choose an output folder under Output Settings before starting."));
        setIsShowingValidationAlert(true);
        return;
    }

    // Precision resizing skips the model check.
    if (options.mode() != ProcessingMode::precisionResize && m_modelLibrary) {
        const UpscaleModel model = options.selectedModel();
        if (m_modelLibrary->isMissing(model.id)) {
            setValidationAlertMessage(ModelLibrary::missingModelMessage(model));
            setIsShowingValidationAlert(true);
            return;
        }
    }

    using Kind = ItemProcessingStatus::Kind;
    // With nothing waiting, a start means a rerun: failed and cancelled items if there are any,
    // otherwise the completed ones. Three completed and one failed rerun only the failed one; four
    // completed rerun all four.
    if (std::none_of(m_items.begin(), m_items.end(), isWaiting)) {
        const bool anyUnfinished = std::any_of(m_items.begin(), m_items.end(), [](const ResizerItemPtr &item) {
            return item->status().kind() == Kind::failed || item->status().kind() == Kind::cancelled;
        });
        for (const ResizerItemPtr &item : std::as_const(m_items)) {
            const Kind kind = item->status().kind();
            const bool rerun = anyUnfinished ? (kind == Kind::failed || kind == Kind::cancelled) : kind == Kind::completed;
            if (rerun)
                resetItemForProcessing(item, false);
        }
    }
    // Still nothing to run, for instance when the remaining items are marked as processing; no
    // batch is opened.
    if (std::none_of(m_items.begin(), m_items.end(), isWaiting))
        return;

    setIsProcessing(true);
    // Callbacks of this batch carry this value and compare it with the member, which tells them
    // from those of a batch stopped earlier.
    m_activeBatchID = QUuid::createUuid();
    if (m_processor) {
        // Every item's source, done or not: none may be replaced by another item's output.
        QStringList sources;
        for (const ResizerItemPtr &item : std::as_const(m_items))
            sources.append(item->sourcePath());
        m_processor->beginBatch(sources);
    }
    // The options are held weakly; if they are destroyed during the batch, it ends before the next
    // item.
    processNextItem(QPointer<ResizerOptions>(&options), m_activeBatchID);
}

void ResizerQueue::processNextItem(const QPointer<ResizerOptions> &options, const QUuid &batchID)
{
    // A call queued by the completion handler can arrive after a stop or in a later batch; it must
    // not start anything then.
    if (!m_isProcessing || batchID != m_activeBatchID)
        return;
    // The search starts from the top each time, so an item retried during the batch is found even
    // if it stands above the ones already done.
    const auto next = std::find_if(m_items.begin(), m_items.end(), isWaiting);
    if (next == m_items.end() || !options || !m_processor) {
        if (m_processor)
            m_processor->endBatch();
        setIsProcessing(false);
        setCurrentProcessingIndex(std::nullopt);
        // The sound plays only when the list has run out of waiting items, not when the options or
        // the processor are missing.
        if (next == m_items.end() && m_completionSound)
            m_completionSound();
        return;
    }

    const ResizerItemPtr item = *next;
    setCurrentProcessingIndex(next - m_items.begin());
    item->setStatus(ItemProcessingStatus::processing());
    item->setProgress(0.0);
    item->setStageDescription(QStringLiteral("Preparing..."));
    Q_EMIT changed();

    QPointer<ResizerQueue> self(this);
    // The callbacks hold neither the queue nor the item alive; once either is gone they do
    // nothing.
    QWeakPointer<ResizerItem> weakItem = item;
    // The side bar shows the numbers the job will use.
    options->sanitizeNumericInputs();
    // A copy taken for this item alone: changes made in the options while it runs apply from the
    // next item on.
    const JobSettings settings = options->values();
    // Said first, so the job can read the next item ahead while it encodes this one.
    const auto following = std::find_if(std::next(next), m_items.end(), isWaiting);
    // An empty path says that no waiting item follows further down the list.
    m_processor->announceNextItem(following == m_items.end() ? QString() : (*following)->sourcePath());
    // Set only for the duration of the call, so the completion handler can tell whether it runs
    // inside processItem or later.
    m_insideProcessItem = true;
    m_processor->processItem(
        item->sourcePath(), settings,
        [self, weakItem, batchID](double fraction, const QString &stage) {
            const ResizerItemPtr target = weakItem.toStrongRef();
            if (!self || self->m_activeBatchID != batchID || !target)
                return;
            // Progress for an item that has already left the processing state is dropped, so it
            // cannot overwrite the final stage text.
            if (target->status().kind() != ItemProcessingStatus::Kind::processing)
                return;
            target->setProgress(fraction);
            target->setStageDescription(stage);
            Q_EMIT self->changed();
        },
        [self, weakItem, batchID, options, settings](const ItemOutcome &outcome) {
            const ResizerItemPtr target = weakItem.toStrongRef();
            if (!self || self->m_activeBatchID != batchID || !target)
                return;
            // Filled in before finishItem, which reads the duration for its "Done" text.
            if (outcome.succeeded()) {
                target->setOutputURL(outcome.outputURL);
                target->setOutputDimensions(outcome.outputDimensions);
                target->setOutputFileSize(outcome.outputFileSize);
                target->setExecutionDuration(outcome.seconds);
            }
            self->finishItem(target, outcome);
            if (self && outcome.succeeded())
                Q_EMIT self->itemSucceeded(target, settings, outcome);
            // A slot of the signals above may have stopped the batch; then no further item is
            // started from here.
            if (!self->m_isProcessing || self->m_activeBatchID != batchID) {
                self->setCurrentProcessingIndex(std::nullopt);
            } else if (self->m_insideProcessItem) {
                // A job refused on the spot completes inside processItem; going on from here
                // would nest one call per item, and a long queue would exhaust the stack.
                QMetaObject::invokeMethod(
                    self.data(), [self, options, batchID] { self->processNextItem(options, batchID); },
                    Qt::QueuedConnection);
            } else {
                self->processNextItem(options, batchID);
            }
        });
    m_insideProcessItem = false;
}

void ResizerQueue::finishItem(const ResizerItemPtr &item, const ItemOutcome &outcome)
{
    using Kind = ItemProcessingStatus::Kind;
    if (!outcome.succeeded()) {
        // A failure reported after a stop, for an item already marked cancelled, stays "Stopped"
        // and does not turn into an error.
        if (outcome.isCancellation || (!m_isProcessing && item->status().kind() == Kind::cancelled)) {
            item->setStatus(ItemProcessingStatus::cancelled());
            item->setStageDescription(QStringLiteral("Stopped"));
        } else {
            item->setStatus(ItemProcessingStatus::failed(outcome.errorDescription));
            item->setStageDescription(outcome.errorDescription);
        }
    } else if (item->status().kind() != Kind::cancelled) {
        // Reached only if the item was not cancelled; a success that comes after a cancellation
        // leaves its state alone.
        item->setStatus(ItemProcessingStatus::completed());
        item->setProgress(1.0);
        // A duration of 2.34 seconds gives "Done (2.3s)", and a missing one counts as 0.0. A note
        // from the job follows after a middle dot.
        QString done = QStringLiteral("Done (%1s)").arg(item->executionDuration().value_or(0.0), 0, 'f', 1);
        if (!outcome.note.isEmpty())
            done += QStringLiteral(" \u00B7 ") + outcome.note;
        item->setStageDescription(done);
        item->setOutputURL(outcome.outputURL);
    }
    Q_EMIT changed();
}

void ResizerQueue::retryItem(const QUuid &id, ResizerOptions &options)
{
    const ResizerItemPtr item = itemWithId(id);
    if (!item || item->status().kind() == ItemProcessingStatus::Kind::processing)
        return;
    // During a batch the item is only marked as queued; processNextItem finds it when it next
    // looks for a waiting item.
    if (m_isProcessing) {
        resetItemForProcessing(item, true);
        Q_EMIT changed();
        return;
    }
    // Without a batch the item becomes idle and a normal start follows, which runs the other
    // waiting items as well and may be refused by the checks there.
    resetItemForProcessing(item, false);
    startProcessing(options);
}

double ResizerQueue::overallProgress() const
{
    if (m_items.isEmpty())
        return 0.0;
    // Completed items count as one and running ones by their fraction; failed, cancelled and
    // waiting items add nothing. Four items with two completed and one at 0.5 give 2.5 / 4 =
    // 0.625.
    double sum = double(m_completedCount);
    for (const ResizerItem *item : m_processingItems)
        sum += item->progress();
    return sum / double(m_items.size());
}

qsizetype ResizerQueue::completedCount() const
{
    return m_completedCount;
}

qsizetype ResizerQueue::failedCount() const
{
    return m_failedCount;
}

} // namespace quorel
