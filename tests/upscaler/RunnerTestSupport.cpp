/*
 * Runs one upscaler pass on a worker thread while the calling thread waits and handles events, and
 * reads /proc to see which children the process has and how they are confined. The pass's error,
 * its progress reports and a snapshot from the moment of cancelling end up in one PassOutcome.
 * That snapshot has to be taken before the token is cancelled, because the child may be gone right
 * after. The same child listing lets tests check later that no process is left.
 */
#include "RunnerTestSupport.h"
#include "engine/ItemWorkers.h"

#include "gpu/GpuDetection.h"
#include "support/TestSupport.h"
#include "upscaler/AIPassRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace quorel::test {

QString vulkanCpuDeviceId()
{
    // The devices are listed once per process and the answer, even an empty one, is kept for later
    // tests.
    static const QString id = [] {
        const gpu::VulkanDeviceList devices = gpu::GpuDetection::vulkanDeviceList();
        for (qsizetype i = 0; i < devices.size(); ++i) {
            if (devices[i].type == gpu::VulkanDeviceType::Cpu)
                return QString::number(i);
        }
        return QString();
    }();
    return id;
}

PassOutcome runPassOnWorker(const AIPassRequest &request, JobToken &token, CancelPlan cancel)
{
    PassOutcome outcome;
    bool cancelled = false;
    auto cancelNow = [&] {
        // Progress can be reported many times and the wait below polls repeatedly. Only the first
        // trigger counts, so a later one cannot overwrite the snapshot.
        if (cancelled)
            return;
        cancelled = true;
        outcome.childrenAtCancel = childProcessIds();
        for (const int pid : outcome.childrenAtCancel) {
            QStringList lines;
            QFile status(QStringLiteral("/proc/%1/status").arg(pid));
            if (status.open(QIODevice::ReadOnly)) {
                for (const QByteArray &line : status.readAll().split('\n')) {
                    if (line.startsWith("NoNewPrivs:") || line.startsWith("Seccomp:")
                        || line.startsWith("Seccomp_filters:"))
                        lines << QString::fromLatin1(line.simplified());
                }
            }
            outcome.confinementAtCancel.push_back(lines);
        }
        token.cancel();
    };
    ProgressCallback callback = [&](double fraction, const QString &stage) {
        // The thread is noted with each report, so that a test can check where the callback ran.
        outcome.reports.append({fraction, stage, QThread::currentThread() == QCoreApplication::instance()->thread()});
        if (cancel.onFirstReport)
            cancelNow();
    };
    std::atomic<bool> done = false;
    std::thread worker([&] {
        try {
            runSingleAIPass(request, token, callback);
        } catch (const UpscalerError &error) {
            // An exception cannot cross threads by itself, so it is stored here and read only
            // after the join.
            outcome.error = error;
        }
        done = true;
    });
    waitUntil(
            [&] {
                // Without the check of done, a child seen after the pass had ended could be taken
                // for one that was running when cancelled.
                if (cancel.onChildStarted && !cancelled && !done && !childProcessIds().empty())
                    cancelNow();
                return done.load();
            },
            std::chrono::minutes(4));
    worker.join();
    // Reports posted just before the pass returned.
    QCoreApplication::processEvents();
    return outcome;
}

std::vector<int> childProcessIds()
{
    // Zombies count too: a child that was never reaped is still listed. Item workers kept for the
    // next item are not left behind: they are ended with the engine.
    const std::vector<pid_t> idle = ItemWorkers::shared().idleWorkers();
    std::vector<int> pids;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
        // A process may end between the listing and this open, which is no error: it is skipped.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray text = stat.readAll();
        // For "71 (a b) S 42 1" the text after the last parenthesis and its space is "S 42 1", so
        // field 0 is the state and field 1 the parent's pid.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == ::getpid() && std::find(idle.begin(), idle.end(), pid) == idle.end())
            pids.push_back(pid);
    }
    return pids;
}

} // namespace quorel::test
