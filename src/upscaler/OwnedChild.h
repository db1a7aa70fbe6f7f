#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace quorel {

// For a child between fork and exec, so async-signal-safe calls only: it dies with the thread that
// started it, leads a process group of its own (a terminal's Ctrl-C or a session's SIGHUP reaches
// only its parent, which stops it in order: a child killed behind the parent's back would read as
// a crash), and starts with every signal at its default and none blocked, whatever the parent
// ignores or catches. False when `parent` has already gone.
inline bool becomeOwnedChild(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Checked after setting it, as the parent may already be gone.
    if (::getppid() != parent)
        return false;
    ::setpgid(0, 0);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        ::sigaction(signalNumber, &defaultAction, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    return true;
}

} // namespace quorel
