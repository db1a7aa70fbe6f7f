#pragma once

namespace quorel::platform {

// Lets the GUI thread win the CPU over background readers: raises the calling thread's nice
// value once. Linux scheduling priority is per thread.
void lowerCurrentThreadPriority();

} // namespace quorel::platform
