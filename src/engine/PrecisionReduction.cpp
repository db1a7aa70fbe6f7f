/*
 * Shrinks an image while it is being decoded, so that the rows go straight from the reader into
 * the resampler, and can do so ahead of time on a thread of its own. prepare() starts that thread
 * for one plan, and take() later hands over the result if plan and file still match, or nothing,
 * in which case the caller has to do the work itself. The current work sits in m_work and
 * cancelled work in m_stopped, both under m_lock; stopped work waits there until discard() joins
 * its thread.
 */
#include "engine/PrecisionReduction.h"

#include "codec/ImageEncoder.h"
#include "codec/UprightDecoder.h"
#include "engine/JobError.h"
#include "engine/PrecisionResize.h"
#include "engine/TargetGeometry.h"
#include "resample/Resample.h"

#include "engine/PathNames.h"

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <utility>
#include <vector>

namespace quorel {

bool keepsSixteenBits(const JobPlan &plan)
{
    // A plan without a header gives false before the header is dereferenced.
    return plan.sourceHeader && quorel::codec::holdsSixteenBits(plan.targetExtension)
           && quorel::codec::mayHoldSixteenBits(plan.sourcePath, *plan.sourceHeader);
}

// No value means this route does not apply and another should be used; a failure once the reader
// is open is thrown as a JobError.
std::optional<quorel::codec::RgbaImage> reduceWhileDecoding(const JobPlan &plan, const JobToken &token,
                                                            const ProgressCallback &progress)
{
    if (!plan.sourceHeader || !plan.target || !plan.uprightSourceSize)
        return std::nullopt;
    const TargetDimensions target = *plan.target;
    const quorel::resample::Filter filter = resampleFilterFor(plan.filter);
    // Neither side may grow: from 4000x3000, a target of 1000x750 goes on, 1000x3001 is declined,
    // and an equal size is still accepted.
    if (filter == quorel::resample::Filter::nearest || target.width > plan.uprightSourceSize->width
        || target.height > plan.uprightSourceSize->height)
        return std::nullopt;
    std::unique_ptr<quorel::codec::UprightRowReader> reader =
            quorel::codec::UprightRowReader::open(plan.sourcePath, *plan.sourceHeader, true, keepsSixteenBits(plan));
    if (!reader)
        return std::nullopt;
    // A file that changed since it was planned is not the file the target was made for.
    if (reader->width() != plan.uprightSourceSize->width || reader->height() != plan.uprightSourceSize->height)
        throw JobError::unreadableImage(plan.sourcePath);
    if (token.isCancelled())
        throw JobError::cancelled();

    postProgress(progress, 0.45, QStringLiteral("Resampling to %1...").arg(sizeText(target)));
    quorel::codec::RgbaImage result =
            quorel::codec::RgbaImage::allocate(int(target.width), int(target.height), reader->bitDepth());
    if (!result.pixels)
        throw JobError::processFailed(QStringLiteral("Failed to allocate graphics context for resizing."));
    result.iccProfile = reader->iccProfile();
    const auto supply = [&](int firstRow, int rowCount, std::uint8_t *rows) {
        return !token.isCancelled() && reader->readRows(firstRow, rowCount, rows);
    };
    const bool resampled = quorel::resample::resizeStreamed(
            reader->width(), reader->height(), supply,
            {result.pixels.get(), result.width, result.height, result.rowBytes(),
             result.bitDepth == 16 ? quorel::resample::Depth::sixteen : quorel::resample::Depth::eight},
            filter);
    const bool intact = reader->finish();
    // supply also returns false on cancellation, so the token is tested first; otherwise a
    // cancelled job would be reported as an unreadable image.
    if (token.isCancelled())
        throw JobError::cancelled();
    if (!resampled || !intact)
        throw JobError::unreadableImage(plan.sourcePath);
    return result;
}

// The thread uses a raw pointer to this, and destroying a joinable std::thread ends the process,
// so a Work must be joined before its last reference goes.
struct PreparedReduction::Work {
    JobPlan plan;
    // The file as it was when the work began: a result for a file changed since is dropped.
    std::optional<PathNames::FileStatus> status;
    JobToken token;
    std::thread thread;
    std::optional<quorel::codec::RgbaImage> result;
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;

    void stop()
    {
        token.cancel();
        if (thread.joinable())
            thread.join();
    }
};

PreparedReduction::~PreparedReduction()
{
    discard();
}

void PreparedReduction::prepare(const JobPlan &plan)
{
    auto work = std::make_shared<Work>();
    work->plan = plan;
    // By descriptor in a sandboxed worker, which may not look a name up.
    work->status = PathNames::fileStatus(plan.sourcePath);
    // Waits for earlier threads to end before a new one starts.
    discard();
    try {
        // The thread writes only its own Work, which take() reads once the thread is done.
        work->thread = std::thread([raw = work.get()] {
            // An exception leaving a thread's function would end the process, so none may get out.
            try {
                raw->result = reduceWhileDecoding(raw->plan, raw->token, {});
            } catch (...) {
                raw->result.reset(); // the item's own job meets the same trouble and reports it
            }
            {
                // Setting the flag under the lock keeps take() from missing the notification
                // between its test of done and its wait.
                std::lock_guard done(raw->doneLock);
                raw->done = true;
            }
            raw->doneChanged.notify_all();
        });
    } catch (const std::system_error &) {
        return; // no thread to spare: the item is read in its own turn
    }
    std::lock_guard guard(m_lock);
    // discard() has emptied m_work, but another prepare() may have filled it since. That work is
    // parked and not dropped, because its thread may still be running.
    if (std::shared_ptr<Work> earlier = std::exchange(m_work, work)) {
        earlier->token.cancel();
        m_stopped.push_back(std::move(earlier));
    }
}

std::optional<quorel::codec::RgbaImage>
PreparedReduction::take(const JobPlan &plan, const JobToken &token)
{
    std::shared_ptr<Work> work;
    {
        std::lock_guard guard(m_lock);
        // Taking the work out means it is offered once: after a mismatch it is gone, and a second
        // take() finds nothing.
        work = std::exchange(m_work, nullptr);
    }
    if (!work)
        return std::nullopt;
    const bool sameWork = work->plan.sourcePath == plan.sourcePath && work->plan.target == plan.target
                          && work->plan.filter == plan.filter;
    if (!sameWork || token.isCancelled()) {
        work->stop();
        return std::nullopt;
    }
    {
        std::unique_lock lock(work->doneLock);
        while (!work->done) {
            // The reduction checks its own token between bands, so giving up here is quick too.
            if (token.isCancelled()) {
                // The thread needs doneLock to set done, so joining it with the lock held would
                // deadlock.
                lock.unlock();
                work->stop();
                return std::nullopt;
            }
            // Cancelling the caller's token does not signal this condition, so the wait wakes
            // every 20 ms to look at it.
            work->doneChanged.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    work->thread.join();
    // The status in work was read before decoding began, so a change of size or time during or
    // after the decoding shows up here.
    const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(plan.sourcePath);
    if (!status || !work->status || status->sizeBytes != work->status->sizeBytes
        || status->modifiedNs != work->status->modifiedNs)
        return std::nullopt;
    // Still empty if the reduction was declined or threw.
    return std::move(work->result);
}

void PreparedReduction::cancel()
{
    std::lock_guard guard(m_lock);
    if (m_work) {
        m_work->token.cancel();
        // Does not wait for the thread; the join is left to a later discard().
        m_stopped.push_back(std::exchange(m_work, nullptr));
    }
}

void PreparedReduction::discard()
{
    std::vector<std::shared_ptr<Work>> works;
    {
        std::lock_guard guard(m_lock);
        works = std::exchange(m_stopped, {});
        if (m_work)
            works.push_back(std::exchange(m_work, nullptr));
    }
    // Joined outside m_lock, so cancel() and take() are not held up while a thread winds down.
    for (const std::shared_ptr<Work> &work : works)
        work->stop();
}

} // namespace quorel
