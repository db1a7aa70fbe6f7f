#pragma once

#include <memory>
#include <mutex>

namespace quorel {

// A child process the engine can ask to stop; implemented by the upscaler runner.
class TerminableProcess
{
public:
    virtual ~TerminableProcess() = default;
    virtual bool isRunning() const = 0;
    // Asks the process to end; must be safe from any thread and return without waiting.
    virtual void terminate() = 0;
};

// Per-job cancellation, shared between the GUI thread (which cancels) and the job's worker
// (which checks and registers its child process). The lock is only held to read or swap fields.
class JobToken
{
public:
    // Sets the flag and terminates the registered process, outside the lock so a slow terminate
    // cannot stall the worker. Harmless when repeated.
    void cancel();
    bool isCancelled() const;
    // Stores the process; returns true when the job was already cancelled, in which case the
    // caller must not start it.
    bool registerProcess(std::shared_ptr<TerminableProcess> process);
    // Forgets the process only if it is this very one, so an older pass cannot clear a newer.
    void clearProcessIfMatches(const TerminableProcess *process);

private:
    mutable std::mutex m_lock;
    bool m_cancelledFlag = false;
    std::shared_ptr<TerminableProcess> m_process;
};

} // namespace quorel
