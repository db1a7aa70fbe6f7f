#pragma once

namespace quorel {

// Lowers the calling thread's scheduling priority a little (nice 5), once per thread, so that
// background reads never compete with the interface or a running job.
void lowerCurrentThreadPriority();

} // namespace quorel
