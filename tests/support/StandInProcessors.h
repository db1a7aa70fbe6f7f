#pragma once

// Stand-ins for the engine, for tests of the queue, the views and the application.

#include "models/ItemProcessor.h"
#include "models/ResizerOptions.h"

#include <QList>
#include <QUrl>

#include <utility>

namespace quorel::test {

// Keeps every job open until the test finishes it.
class ScriptedProcessor : public ItemProcessor {
public:
    struct Job {
        ResizerItemPtr item;
        Progress progress;
        Completion completion;
    };

    void processItem(const ResizerItemPtr &item, ResizerOptions &, Progress progress, Completion completion) override
    {
        if (refuseAll) {
            completion({std::nullopt, QStringLiteral("upscayl-bin binary not found in app bundle"), false});
            return;
        }
        jobs.append({item, std::move(progress), std::move(completion)});
    }
    void cancelCurrentProcess() override { ++cancels; }

    void succeedLast(double seconds = 3.27)
    {
        Job job = jobs.last();
        job.item->setExecutionDuration(seconds);
        job.completion({QUrl::fromLocalFile("/out/" + job.item->fileName()), {}, false});
    }
    void failLast(const QString &message) { jobs.last().completion({std::nullopt, message, false}); }
    void cancelLast() { jobs.last().completion({std::nullopt, QStringLiteral("Cancelled by user"), true}); }

    QList<Job> jobs;
    int cancels = 0;
    bool refuseAll = false;
};

// Holds the one running job until it is cancelled, so a batch stays running.
class HeldProcessor : public ItemProcessor {
public:
    void processItem(const ResizerItemPtr &item, ResizerOptions &options, Progress, Completion completion) override
    {
        startedItems.append(item);
        targetWidthAtStart.append(options.targetWidth());
        m_completion = std::move(completion);
    }
    void cancelCurrentProcess() override
    {
        if (auto completion = std::exchange(m_completion, {}))
            completion(ItemOutcome{std::nullopt, {}, true});
    }

    QList<ResizerItemPtr> startedItems;
    QList<qint64> targetWidthAtStart;

private:
    Completion m_completion;
};

} // namespace quorel::test
