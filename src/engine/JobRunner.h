#pragma once

#include "engine/ItemProcessor.h"
#include "engine/JobError.h"
#include "engine/JobPlan.h"
#include "engine/JobSteps.h"
#include "engine/OutputNaming.h"
#include "engine/PrecisionReduction.h"
#include "engine/Publish.h"
#include "upscaler/JobToken.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThreadPool;

namespace quorel {

// Turns one queue item into one output file, in any mode, in a private work folder, and moves
// the result into place without replacing anything the user did not allow. One instance.
class JobRunner : public ItemProcessor {
public:
    // A cancelled upscaler gets its grace period to stop, then is killed and reaped; the rest of
    // the bound covers removing the work folder after it.
    static constexpr std::chrono::milliseconds kShutdownLimit{15000};

    static JobRunner &shared();
    ~JobRunner() override;

    // Called on the GUI thread. The job works on a clamped copy of the settings taken here. Only a custom destination without a folder is refused during the call;
    // everything that touches the file system (finding the upscaler, choosing the destination
    // name, the plan's checks) runs on the job's worker.
    void processItem(const QString &sourcePath, const JobSettings &settings, Progress progress,
                     Completion completion) override;
    void cancelCurrentProcess() override;
    // In precision mode, the next item is read and reduced while the current one is encoded: the
    // item announced before processItem() is the one after it.
    void announceNextItem(const QString &nextSourcePath) override;
    // Between the two, an output never replaces another output of the batch nor any of its sources.
    void beginBatch(const QStringList &sourcePaths) override;
    void endBatch() override;

    // The one shutdown: cancels the job, lets its upscaler stop (SIGTERM, SIGKILL after the
    // grace period), waits until every worker has reaped its child and removed its work folder
    // and staged files. Returns false when `limit` passed first. Results of the stopped job are
    // posted to the GUI thread as usual.
    bool stopAndWait(std::chrono::milliseconds limit = kShutdownLimit);

    // Touch the file system: call them off the GUI thread.
    std::optional<QString> resolveBinaryPath() const;
    std::optional<QString> resolveModelsPath() const;

    // Where jobs find the upscaler; the installed or build-tree copy unless replaced (tests put
    // a scripted stand-in here). Set while no job runs.
    using UpscalerLocator = std::function<std::optional<UpscalerLocation>()>;
    void setUpscalerLocator(UpscalerLocator locator);

    JobRunner(const JobRunner &) = delete;
    JobRunner &operator=(const JobRunner &) = delete;

private:
    JobRunner();
    void runJob(const std::shared_ptr<JobToken> &token, const JobSettings &snapshot, const QString &sourcePath,
                const QString &nextSourcePath, const std::shared_ptr<BatchFiles> &batch, const Progress &progress,
                const Completion &completion);
    // The next item's plan when reading it ahead is worth a thread.
    static std::optional<JobPlan> planAhead(const QString &nextSourcePath, const JobSettings &snapshot,
                                            const JobToken &token);
    // The upscaler and the folder that holds `modelId`. Throws binaryNotFound or modelsNotFound.
    UpscalerLocation locateUpscaler(const QString &modelId) const;

    mutable std::mutex m_stateLock;
    std::shared_ptr<JobToken> m_activeJobToken;
    QString m_nextSourcePath; // announced for the next processItem()
    std::shared_ptr<BatchFiles> m_batch; // null outside a batch
    PreparedReduction m_prepared;
    UpscalerLocator m_locator;
    std::unique_ptr<QThreadPool> m_workers;
};

} // namespace quorel
