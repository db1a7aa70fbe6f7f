// libquorel-upscaler-guard: preloaded into the upscaler, whose own start is an exec that must pass,
// to refuse every exec after it. Its constructor runs before the program's main and before any of
// its libraries' constructors that come later in the load order; it then says so on stderr, in a
// line the runner waits for before it believes the child is confined. The C runtime only.

#include "upscaler/SyscallFilter.h"
#include "upscaler/UpscalerGuardLine.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

namespace {

void say(const char *text)
{
    const std::size_t length = std::strlen(text);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(STDERR_FILENO, text + done, length - done);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

__attribute__((constructor)) void armUpscalerGuard()
{
    using namespace quorel::syscallfilter;
    sock_filter program[kMaxInstructions];
    sock_fprog filter{static_cast<unsigned short>(build(kAfterStart, program)), program};
    // No new privileges is set by the runner already; asked again, it costs nothing and keeps the
    // filter installable should this library be loaded some other way.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
        || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0) {
        say(quorel::kUpscalerGuardFailedLine);
        say(std::strerror(errno));
        say("\n");
        ::_exit(quorel::kUpscalerGuardFailedStatus);
    }
    say(quorel::kUpscalerGuardArmedLine);
}

} // namespace
