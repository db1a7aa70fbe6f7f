#pragma once

#include "upscaler/JobToken.h"
#include "upscaler/ProgressReporter.h"
#include "codec/RgbaImage.h"
#include "engine/JobPlan.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorel {

// Whether the plan's source may hold 16 bits a sample and its output format keeps them: its pixels
// are then decoded, resampled and encoded at 16 bits, where the file has them.
bool keepsSixteenBits(const JobPlan &plan);

// Reduces the plan's source to its target while it is being decoded, band by band, so the decoded
// source is never held whole and the filtering hides behind the decoding. No value when the file
// cannot be read in order or the target is not a reduction: the caller then decodes it whole.
// Throws JobError (cancelled, unreadable).
std::optional<quorel::codec::RgbaImage> reduceWhileDecoding(const JobPlan &plan, const JobToken &token,
                                                            const ProgressCallback &progress);

// One reduction made ahead of its turn: in a batch, the next item is read and reduced while the
// current one is encoded, so both cores stay busy. Nothing of it is visible until its own job
// takes it; a result for another file, other options or a file changed since is dropped.
// Thread-safe.
class PreparedReduction {
public:
    PreparedReduction() = default;
    ~PreparedReduction();

    // Starts reducing the plan's source on a thread of its own, dropping any earlier one.
    void prepare(const JobPlan &plan);
    // The reduction of exactly this file to this target with this filter, waiting for it while it is still
    // being made (and giving up when `token` is cancelled). No value when there is none; whatever
    // was prepared is gone after the call.
    std::optional<quorel::codec::RgbaImage> take(const JobPlan &plan, const JobToken &token);
    // Stops the work and drops its result without waiting for its thread (joined later).
    void cancel();
    // Stops the work and waits until its thread is gone.
    void discard();

    PreparedReduction(const PreparedReduction &) = delete;
    PreparedReduction &operator=(const PreparedReduction &) = delete;

private:
    struct Work;
    std::mutex m_lock;
    std::shared_ptr<Work> m_work;
    std::vector<std::shared_ptr<Work>> m_stopped; // cancelled, their threads not yet joined
};

} // namespace quorel
