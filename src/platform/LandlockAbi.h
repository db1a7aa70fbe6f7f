#pragma once

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorel::platform {

// The Landlock ABI the running kernel offers; 0 without Landlock (or a C library that cannot name it).
inline long landlockAbi()
{
#ifdef SYS_landlock_create_ruleset
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : abi;
#else
    return 0;
#endif
}

} // namespace quorel::platform
