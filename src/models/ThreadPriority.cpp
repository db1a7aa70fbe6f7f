/*
 * Sets the calling thread's nice value from a thread_local initializer, so later calls, even after
 * a failure, do nothing.
 */
#include "models/ThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace quorel {

void lowerCurrentThreadPriority()
{
    static constexpr int kBackgroundNice = 5;
    thread_local const bool lowered = [] {
        return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice) == 0;
    }();
    (void)lowered;
}

} // namespace quorel
