#pragma once

#include "models/QueueSnapshot.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class QThreadPool;

namespace quorel {

class ResizerOptions;
class ResizerQueue;

// Keeps a copy of the queue and the job settings on disk, so a quit, a crash or a power cut
// loses nothing: a change is written after a short quiet spell, on a background thread, by an
// atomic replace. On the next start the copy can be restored into an empty queue.
class QueueStore : public QObject
{
    Q_OBJECT

public:
    // $XDG_STATE_HOME/quorel-resizer/queue.json (~/.local/state when the variable is unset).
    static QString defaultFilePath();

    QueueStore(ResizerQueue &queue, ResizerOptions &options, QString filePath, QObject *parent = nullptr);
    ~QueueStore() override;

    // The saved copy, if there is one with items. A file that cannot be read or is not ours is
    // left alone and reported in `problem`.
    std::optional<QueueSnapshot> load(QString *problem = nullptr) const;
    // Puts the copy's settings into the options and its items at the end of the queue: done items
    // keep their results, an item whose source is gone comes back as failed, saying so.
    void restore(const QueueSnapshot &snapshot);

    // From now on every change of the queue or the options is saved.
    void startSaving();
    // Writes what is pending now and waits for it (quitting).
    void flush();
    // Writes the queue as it is now, in the background.
    void saveNow() { save(); }

    static constexpr int kQuietMs = 500;

Q_SIGNALS:
    // A copy reached the disk; `problem` is empty on success.
    void saved(const QString &problem);

private:
    void scheduleSave();
    void save();

    ResizerQueue &m_queue;
    ResizerOptions &m_options;
    const QString m_filePath;
    QTimer m_quiet;
    // One writer at a time, in order: a later copy never lands before an earlier one.
    std::unique_ptr<QThreadPool> m_writer;
};

} // namespace quorel
