#pragma once

// Stand-ins for the engine, for tests of the queue, the views and the application.

#include "engine/ItemProcessor.h"
#include "models/ResizerOptions.h"

#include <QFileInfo>
#include <QList>
#include <QUrl>

#include <utility>

namespace quorel::test {

// Keeps every job open until the test finishes it.
class ScriptedProcessor : public ItemProcessor {
public:
    struct Job {
        QString sourcePath;
        Progress progress;
        Completion completion;
    };

    void processItem(const QString &sourcePath, const JobSettings &, Progress progress, Completion completion) override
    {
        if (refuseAll) {
            completion(ItemOutcome::failure(QStringLiteral("upscayl-bin binary not found in app bundle")));
            return;
        }
        jobs.append({sourcePath, std::move(progress), std::move(completion)});
    }
    void cancelCurrentProcess() override { ++cancels; }
    void beginBatch(const QStringList &sourcePaths) override { batches.append(sourcePaths); }
    void endBatch() override { ++batchesEnded; }

    void succeedLast(double seconds = 3.27)
    {
        Job job = jobs.last();
        ItemOutcome outcome;
        outcome.outputURL = QUrl::fromLocalFile("/out/" + QFileInfo(job.sourcePath).fileName());
        outcome.seconds = seconds;
        job.completion(outcome);
    }
    void failLast(const QString &message) { jobs.last().completion(ItemOutcome::failure(message)); }
    void cancelLast() { jobs.last().completion(ItemOutcome::failure(QStringLiteral("Cancelled by user"), true)); }

    QList<Job> jobs;
    int cancels = 0;
    QList<QStringList> batches; // the sources each batch began with
    int batchesEnded = 0;
    bool refuseAll = false;
};

// Holds the one running job until it is cancelled, so a batch stays running.
class HeldProcessor : public ItemProcessor {
public:
    void processItem(const QString &sourcePath, const JobSettings &settings, Progress, Completion completion) override
    {
        startedItems.append(sourcePath);
        targetWidthAtStart.append(settings.targetWidth);
        m_completion = std::move(completion);
    }
    void cancelCurrentProcess() override
    {
        if (auto completion = std::exchange(m_completion, {}))
            completion(ItemOutcome::failure({}, true));
    }

    QList<QString> startedItems; // source paths
    QList<qint64> targetWidthAtStart;

private:
    Completion m_completion;
};

} // namespace quorel::test
