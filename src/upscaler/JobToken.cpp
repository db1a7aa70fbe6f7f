/*
 * Settles the race between cancelling a job and registering its process: both take the same lock,
 * so whichever comes second finds what the other left, the flag or the process.
 */
#include "upscaler/JobToken.h"

namespace quorel {

void JobToken::cancel()
{
    std::shared_ptr<TerminableProcess> process;
    {
        std::lock_guard guard(m_lock);
        m_cancelledFlag = true;
        // Moved into a local, so that the process stays alive through the calls below even if the
        // worker lets go of it.
        process = std::move(m_process);
        m_process.reset();
    }
    if (process && process->isRunning())
        process->terminate();
}

bool JobToken::isCancelled() const
{
    std::lock_guard guard(m_lock);
    return m_cancelledFlag;
}

bool JobToken::registerProcess(std::shared_ptr<TerminableProcess> process)
{
    std::lock_guard guard(m_lock);
    m_process = std::move(process);
    return m_cancelledFlag;
}

void JobToken::clearProcessIfMatches(const TerminableProcess *process)
{
    std::lock_guard guard(m_lock);
    if (m_process.get() == process)
        m_process.reset();
}

} // namespace quorel
