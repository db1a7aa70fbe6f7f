/*
 * Keeps a JSON copy of the queue and its settings on disk and reads it back at a later start.
 * Change signals start a single-shot timer; when it fires, a snapshot is taken and handed to a
 * one-thread pool, which writes the file and queues the outcome back as `saved`. In the other
 * direction `load` parses the file into a snapshot and `restore` turns that into settings and
 * items. Restoring makes the options emit `changed()`, so calling `startSaving` afterwards avoids
 * writing back what was just read.
 */
#include "models/QueueStore.h"

#include "engine/PathNames.h"

#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QThreadPool>

namespace quorel {

namespace {

// Files this large are not ours; reading them whole would only cost memory.
constexpr qint64 kMaxFileBytes = 256LL * 1024 * 1024;

// Returns an empty string on success and a message otherwise. QSaveFile writes to a temporary file
// and replaces the target only on commit, so a failure at any step leaves the previous copy in
// place.
QString writeAtomically(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot create the folder of %1").arg(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return {};
}

} // namespace

QString QueueStore::defaultFilePath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative value counts as unset; otherwise the file's place would depend on the working
    // directory.
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/quorel-resizer/queue.json");
}

QueueStore::QueueStore(ResizerQueue &queue, ResizerOptions &options, QString filePath, QObject *parent)
    : QObject(parent)
    , m_queue(queue)
    , m_options(options)
    , m_filePath(std::move(filePath))
    , m_writer(std::make_unique<QThreadPool>())
{
    m_writer->setMaxThreadCount(1);
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(kQuietMs);
    connect(&m_quiet, &QTimer::timeout, this, &QueueStore::save);
}

QueueStore::~QueueStore()
{
    // Waits only for writes already handed to the pool. A change still waiting on the timer is
    // written by flush(), which has to run before this.
    m_writer->waitForDone();
}

std::optional<QueueSnapshot> QueueStore::load(QString *problem) const
{
    QFile file(m_filePath);
    // A missing file is normal on a first start, so `problem` stays as the caller passed it.
    if (!file.exists())
        return std::nullopt;
    if (file.size() > kMaxFileBytes) {
        if (problem)
            *problem = QStringLiteral("%1 is too large to be a saved queue").arg(m_filePath);
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        if (problem)
            *problem = QStringLiteral("cannot read %1: %2").arg(m_filePath, file.errorString());
        return std::nullopt;
    }
    QString why;
    std::optional<QueueSnapshot> snapshot = QueueSnapshot::fromJson(file.readAll(), &why);
    if (!snapshot) {
        if (problem)
            *problem = QStringLiteral("%1 was ignored: %2").arg(m_filePath, why);
        return std::nullopt;
    }
    if (snapshot->items.isEmpty())
        return std::nullopt;
    return snapshot;
}

void QueueStore::restore(const QueueSnapshot &snapshot)
{
    m_options.setValues(snapshot.settings);
    QList<ResizerItemPtr> items;
    items.reserve(snapshot.items.size());
    for (const QueueSnapshot::Item &saved : snapshot.items) {
        // create() already queues a metadata read. That read fills only the source's own fields,
        // so it cannot overwrite the results set below.
        ResizerItemPtr item = ResizerItem::create(QUrl::fromLocalFile(saved.sourcePath));
        // By its bytes: Qt's file classes find no name that is not UTF-8.
        if (!PathNames::fileStatus(saved.sourcePath)) {
            const QString note = QStringLiteral("The source file is no longer there: %1").arg(saved.sourcePath);
            item->setStatus(ItemProcessingStatus::failed(note));
            item->setStageDescription(note);
        } else {
            item->setStatus(saved.status);
            if (!saved.stageDescription.isEmpty())
                item->setStageDescription(saved.stageDescription);
            if (saved.outputPath)
                item->setOutputURL(QUrl::fromLocalFile(*saved.outputPath));
            item->setOutputDimensions(saved.outputDimensions);
            item->setOutputFileSize(saved.outputFileSize);
            item->setExecutionDuration(saved.executionDuration);
            // Progress is not taken from the copy: a completed item gets 1.0, any other keeps the
            // initial 0.0.
            if (saved.status.kind() == ItemProcessingStatus::Kind::completed)
                item->setProgress(1.0);
        }
        items.append(item);
    }
    m_queue.appendRestoredItems(items);
}

void QueueStore::startSaving()
{
    connect(&m_queue, &ResizerQueue::changed, this, &QueueStore::scheduleSave);
    connect(&m_queue, &ResizerQueue::itemChanged, this, &QueueStore::scheduleSave);
    connect(&m_options, &ResizerOptions::changed, this, &QueueStore::scheduleSave);
}

// A running timer is not restarted, so steady changes cannot postpone the write for ever. Changes
// at 0, 200 and 400 ms give one write at about 500 ms that holds all three.
void QueueStore::scheduleSave()
{
    // A burst of changes (progress of a running item, a drop of many files) is one write.
    if (!m_quiet.isActive())
        m_quiet.start();
}

void QueueStore::save()
{
    // The copy is taken here, on the GUI thread that owns the queue; JSON and disk happen on the writer.
    const QueueSnapshot snapshot = QueueSnapshot::of(m_queue, m_options);
    const QString path = m_filePath;
    // The queued call below may run after the store is gone, hence the QPointer. It is tested
    // there and not on the writer thread, where the store could vanish between test and use.
    QPointer<QueueStore> self(this);
    m_writer->start([snapshot, path, self] {
        const QString problem = writeAtomically(path, snapshot.toJson());
        QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self, problem] {
                    if (self)
                        Q_EMIT self->saved(problem);
                },
                Qt::QueuedConnection);
    });
}

void QueueStore::flush()
{
    // Stopping the timer first keeps the same change from being written a second time.
    if (m_quiet.isActive()) {
        m_quiet.stop();
        save();
    }
    m_writer->waitForDone();
}

} // namespace quorel
