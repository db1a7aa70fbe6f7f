#pragma once

#include "engine/JobSettings.h"

#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace quorel {

// How a job ended, as the queue needs to know it.
struct ItemOutcome {
    std::optional<QUrl> outputURL; // set on success
    QString errorDescription;      // the text the user reads on failure
    bool isCancellation = false;
    // On success: what was written and how long it took.
    std::optional<QSizeF> outputDimensions;
    std::optional<qint64> outputFileSize;
    std::optional<double> seconds;
    QString note; // on success, what the user should know of the result (metadata left out, say)

    bool succeeded() const { return outputURL.has_value(); }

    static ItemOutcome success(const QUrl &output)
    {
        ItemOutcome outcome;
        outcome.outputURL = output;
        return outcome;
    }
    static ItemOutcome failure(const QString &description, bool cancellation = false)
    {
        ItemOutcome outcome;
        outcome.errorDescription = description;
        outcome.isCancellation = cancellation;
        return outcome;
    }
};

// What processes one item at a time for the queue: the job runner in the application, a stand-in
// in tests. Called on the GUI thread; both callbacks are delivered there too.
class ItemProcessor
{
public:
    using Progress = std::function<void(double fraction, const QString &stage)>;
    using Completion = std::function<void(const ItemOutcome &outcome)>;

    virtual ~ItemProcessor() = default;
    // Works from a copy of `settings`, already clamped by the caller. Completion runs exactly once.
    virtual void processItem(const QString &sourcePath, const JobSettings &settings, Progress progress,
                             Completion completion) = 0;
    virtual void cancelCurrentProcess() = 0;
    // The source the queue will hand over after the one just started (empty when none): a
    // processor may read ahead for it. Called on the GUI thread right after processItem.
    virtual void announceNextItem(const QString &nextSourcePath) { (void)nextSourcePath; }
    // A batch of the queue's items starts (the sources of every item in the queue) or ends: what
    // one batch writes, it never replaces, even where replacing is allowed. Both on the GUI thread.
    virtual void beginBatch(const QStringList &sourcePaths) { (void)sourcePaths; }
    virtual void endBatch() {}
};

} // namespace quorel
