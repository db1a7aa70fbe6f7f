#pragma once

#include "codec/DisplayDecoder.h"
#include "engine/JobPlan.h"
#include "engine/SourceDescription.h"
#include "engine/WorkerProtocol.h"
#include "upscaler/JobToken.h"
#include "upscaler/ProgressReporter.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorel {

// Untrusted images are decoded in sandboxed worker processes (quorel-resizer-worker), never in
// the process that holds the user's queue: a decoder fault, a decompression bomb or an exploit in
// a codec costs one item. Workers are kept and reused, one per item running at once; a worker
// starts with or without libvips, as the item needs, since loading it costs more than a small item.
class ItemWorkers {
public:
    static ItemWorkers &shared();
    ItemWorkers();
    ~ItemWorkers();
    ItemWorkers(const ItemWorkers &) = delete;
    ItemWorkers &operator=(const ItemWorkers &) = delete;

    // The worker program: beside the libraries of an installed or build-tree copy unless set here
    // (tests and benchmarks, which run from elsewhere). `extraArguments` go to every worker.
    void setProgram(const QString &path, const QStringList &extraArguments = {});
    // Whether a worker program was found; without one, items run in this process.
    bool available() const;

    struct File {
        QString path;
        bool output = false;
        // An output the caller made and keeps (an UnnamedOutput); -1 to create `path` here.
        int descriptor = -1;
    };
    // Runs `operation` of `plan` in a worker. Sources are opened here read-only and outputs created
    // (truncated); only their descriptors reach the worker. Progress is relayed to `progress` on
    // the calling thread. A cancel through `token` kills the worker. Throws JobError: the item's
    // own failure, or a worker that died, with the outputs it created removed (the caller's own
    // are left as they are). Returns the step's note.
    //
    // `planAhead`, for a precision item, is asked once the worker has the item: the plan of the
    // next item, which the worker then reads and reduces while it encodes this one, and hands to
    // that item's own run (when it comes to the same worker, for the same file unchanged).
    using AheadPlanner = std::function<std::optional<JobPlan>()>;
    QString run(worker::Operation operation, const JobPlan &plan, const std::vector<File> &files, JobToken &token,
                const ProgressCallback &progress, const AheadPlanner &planAhead = {});

    // Runs the plan's pass `pass` with our own engine on the processor, in a worker started with it
    // (operation processorUpscale): `files` are the pass's input, the model's .param and .bin and
    // its output. The worker uses this process's processors, shared with the other such passes
    // running at the same time. Throws and returns as run() does.
    QString runProcessorPass(const JobPlan &plan, int pass, const std::vector<File> &files, JobToken &token,
                             const ProgressCallback &progress);

    // Whether the plan's source is read by a libvips format module (HEIF, ImageMagick), which only
    // a worker started for them loads.
    static bool readByModule(const JobPlan &plan);

    // The file's thumbnail (codec::loadThumbnail) decoded in a worker: the window's own process
    // never parses the files dropped on it. A null image when it cannot be made.
    QImage decodeThumbnail(const QString &path, int maxSidePx);
    // The comparison's copy of a file (codec::decodeForDisplay) and a region of it at full detail
    // (codec::decodeRegion), decoded in a worker. A null image when it cannot be made.
    codec::DisplayImage decodeDisplayImage(const QString &path, int maxSidePx = codec::kDisplayMaxSidePx);
    QImage decodeDisplayRegion(const QString &path, const QRectF &normalizedRegion, const QSize &maxOutputPx);

    // The header and capture summary of each file (describeSource), read in workers, several files
    // to a request. `headersKnown`: the caller's own probe has read every header, only the
    // summaries are wanted, which a worker without libvips reads. A file that takes its worker
    // down gets an empty description, and the files after it go to a fresh worker. `answered`,
    // if set, is called on this thread with each file's index as its answer comes.
    std::vector<SourceDescription> describeSources(const QStringList &paths, bool headersKnown = false,
                                                   const std::function<void(qsizetype)> &answered = {});

    // readPlanMetadata() done in a worker: Exiv2 never parses a user's file in the engine. What a
    // worker could not read (it died on the file, or answered nonsense) is left out with the note
    // for damaged metadata.
    void readMetadata(JobPlan &plan);

    // Starts the kind of worker an item reading `sourcePath` and writing a `targetExtension` file
    // will need, so that its start-up overlaps the caller's own (a command line's planning). A
    // guess from the file's first bytes: the first item still starts the kind it really needs.
    void prestart(const QString &sourcePath, const QString &targetExtension);

    // Takes the worker quorel-resizer-cli started before this process loaded its libraries, named
    // in the environment (worker::kStartedWorkerVariable), as an idle worker without libvips. The
    // variable is removed, so no child of this process sees it; a value that does not name a child
    // of this process and its socket is ignored.
    void adoptStarted();

    // Starts `count` workers with libvips, kept idle for the first thumbnails or items: a window
    // calls it once it shows, so a drop does not wait for a worker to load its libraries.
    void prestartIdle(int count);

    // How long a worker may take. Wall-clock time counts from the request and is `wallClock`
    // plus 4 µs a pixel the item holds (its source, its passes' and its result, and the next
    // item's when read ahead): minutes for the largest items, for a worker that blocks rather
    // than spins; a description request's files get `wallClock` each, counted from the answer
    // before. Processor time is `processorSeconds` plus a second per 2 megapixels. A worker
    // beyond either is stopped and its item fails. Tests shorten them.
    struct TimeLimits {
        std::chrono::milliseconds wallClock = std::chrono::minutes(2);
        int processorSeconds = 120;
    };
    void setTimeLimits(const TimeLimits &limits);

    // The pids of workers busy with an item, for the tests that stop one on purpose.
    std::vector<pid_t> busyWorkers() const;
    // The pids of workers kept for the next item.
    std::vector<pid_t> idleWorkers() const;
    // Ends every idle worker and waits for it.
    void shutDown();

private:
    struct Worker;
    struct Limits;
    // What a worker loads before lock-down: only our own codecs, libvips' own formats, or libvips
    // with its format modules (HEIF, ImageMagick); or libvips and our processor engine.
    enum class Kind { lean, libvips, modules, processor };
    static Kind kindFor(worker::Operation operation, const JobPlan &plan, int sourceFd);
    // An idle worker of the kind, the one that read `sourcePath` ahead if there is one. `nice`: a
    // worker kept at that lower priority, for background reads (an item's worker keeps the
    // process's own, which a worker once lowered could not be given back).
    std::unique_ptr<Worker> takeWorker(Kind kind, const QString &sourcePath = {}, int nice = 0);
    void returnWorker(std::unique_ptr<Worker> worker);
    // Sends the next item to the worker that runs a precision item now, if it is worth reading
    // ahead; whether it was sent.
    static bool sendAhead(Worker &worker, const JobPlan &current, const JobPlan &next);
    // run() with the request's region (displayRegion).
    // runProcessorPass() with the pass's index in `pass`.
    QString runItem(worker::Operation operation, const JobPlan &plan, const QRectF &region,
                    const std::vector<File> &files, JobToken &token, const ProgressCallback &progress,
                    const AheadPlanner &planAhead, int pass = -1);
    // A display picture of `path` made by `operation` in a worker, at most `maxPx`.
    codec::DisplayImage decodeDisplay(worker::Operation operation, const QString &path, const QSize &maxPx,
                                      const QRectF &region);
    enum class Answer { answered, notDelivered, died, overdue };
    // Asks one worker of `kind` about `paths[indices]` (at most kMaxFilesPerRequest); what it does
    // not answer goes back into `retry`, with the kind of worker to ask next.
    void describeIn(Kind kind, const QStringList &paths, const std::vector<qsizetype> &indices,
                    std::vector<SourceDescription> &answers, std::vector<std::pair<qsizetype, Kind>> &retry,
                    const std::function<void(qsizetype)> &answered);
    // Waits for the worker's answer until its deadline, which `delivered` may move on.
    Answer runIn(Worker &worker, const worker::Request &request, JobToken &token, const ProgressCallback &progress,
                 worker::Result &result, const std::function<void()> &delivered);
    std::chrono::milliseconds allowanceFor(const JobPlan &plan) const;

    mutable std::mutex m_lock;
    QString m_program;
    QStringList m_extraArguments;
    bool m_programKnown = false;
    TimeLimits m_timeLimits;
    std::vector<std::unique_ptr<Worker>> m_idle;
    std::vector<pid_t> m_busy;
    int m_processorPasses = 0; // running now, sharing the processors
};

} // namespace quorel
