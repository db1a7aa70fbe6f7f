#pragma once

#include "models/ResizerItem.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class ResizerOptions;

// How a job ended, as the queue needs to know it.
struct ItemOutcome {
    std::optional<QUrl> outputURL; // set on success
    QString errorDescription;      // the text the user reads on failure
    bool isCancellation = false;

    bool succeeded() const { return outputURL.has_value(); }
};

// What processes one item at a time for the queue: the engine in the application, a stand-in
// in tests. Called on the GUI thread; both callbacks are delivered there too.
class ItemProcessor
{
public:
    using Progress = std::function<void(double fraction, const QString &stage)>;
    using Completion = std::function<void(const ItemOutcome &outcome)>;

    virtual ~ItemProcessor() = default;
    // Completion runs exactly once; on success the item's output fields are already set.
    virtual void processItem(const ResizerItemPtr &item, ResizerOptions &options, Progress progress,
                             Completion completion) = 0;
    virtual void cancelCurrentProcess() = 0;
    // The item the queue will hand over after the one just started, if any: a processor may
    // read ahead for it. Called on the GUI thread right after processItem.
    virtual void announceNextItem(const ResizerItemPtr &next) { (void)next; }
};
