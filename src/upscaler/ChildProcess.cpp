#include "upscaler/ChildProcess.h"

#include "engine/PathNames.h"
#include "upscaler/OwnedChild.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace quorel {

namespace {

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool sendThroughPidFd(int pidFd, int signal)
{
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0) == 0 || errno == ESRCH;
#else
    (void)pidFd;
    (void)signal;
    return false;
#endif
}

// Descriptors 0 to 2 are the child's stdio; keep ours above them so the dup2s in the child
// cannot overwrite one another even when our own stdin or stdout is closed.
int aboveStdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

void closeIfOpen(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void failChild(int errorFd, int error)
{
    [[maybe_unused]] const ssize_t written = ::write(errorFd, &error, sizeof error);
    ::_exit(127);
}

// In the child, just before its exec; a failure is reported negated.
void confineChild(const ChildConfinement &confinement, int errorFd)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        failChild(errorFd, -errno);
#ifdef SYS_landlock_restrict_self
    if (confinement.landlockRuleset >= 0 && ::syscall(SYS_landlock_restrict_self, confinement.landlockRuleset, 0) != 0)
        failChild(errorFd, -errno);
#else
    if (confinement.landlockRuleset >= 0)
        failChild(errorFd, -ENOSYS);
#endif
    if (confinement.filter && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, confinement.filter) != 0)
        failChild(errorFd, -errno);
}

[[noreturn]] void execChild(pid_t parent, const char *program, char *const argv[], char *const envp[], int outputFd,
                            int devNullFd, int errorFd, const ChildConfinement *confinement)
{
    // If we die, so does the upscaler. The "parent" here is the forking thread, which blocks until
    // the child is reaped.
    if (!becomeOwnedChild(parent))
        ::_exit(127);

    if (::dup2(outputFd, STDOUT_FILENO) < 0 || ::dup2(outputFd, STDERR_FILENO) < 0
        || ::dup2(devNullFd, STDIN_FILENO) < 0) {
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(errorFd, &error, sizeof error);
        ::_exit(127);
    }
    // Before the descriptors are closed: the ruleset is one of them.
    if (confinement)
        confineChild(*confinement, errorFd);

        // Descriptors opened elsewhere without O_CLOEXEC must not reach the upscaler; the error pipe
        // stays until exec closes it.
#ifdef SYS_close_range
    if (errorFd > STDERR_FILENO + 1)
        ::syscall(SYS_close_range, STDERR_FILENO + 1, errorFd - 1, 0);
    ::syscall(SYS_close_range, errorFd + 1, ~0U, 0);
#endif

    ::execve(program, argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(errorFd, &error, sizeof error);
    ::_exit(127);
}

struct ChildStart {
    pid_t parent;
    const char *program;
    char *const *argv;
    char *const *envp;
    int outputFd;
    int devNullFd;
    int errorFd;
    const ChildConfinement *confinement;
};

int startChild(void *start)
{
    const auto *s = static_cast<const ChildStart *>(start);
    execChild(s->parent, s->program, s->argv, s->envp, s->outputFd, s->devNullFd, s->errorFd, s->confinement);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShareMemoryUntilExec = false; // the sanitizers' runtimes expect a child of their own
#else
constexpr bool kShareMemoryUntilExec = true;
#endif

// Starts the child the way posix_spawn does: on a stack of its own, in this process's memory,
// with this thread paused until it has exec'd. A fork() would instead mark every page of a large
// process (a window holding 10,000 thumbnails) copy-on-write, and the next frame it paints would
// fault on each one.
pid_t spawnChild(const ChildStart &start)
{
    if (!kShareMemoryUntilExec) {
        const pid_t pid = ::fork();
        if (pid == 0)
            startChild(const_cast<ChildStart *>(&start));
        return pid;
    }
    constexpr std::size_t kStackBytes = 64 * 1024;
    static thread_local std::vector<char> stack(kStackBytes);
    return ::clone(startChild, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                   const_cast<ChildStart *>(&start));
}

} // namespace

ChildProcess::~ChildProcess()
{
    // The runner always reaps; this only guards against a forgotten child becoming a zombie.
    if (m_pid > 0 && !m_reaped)
        stopAndReap(std::chrono::seconds(1));
    closeOutput();
    if (m_pidFd >= 0)
        ::close(m_pidFd);
}

int ChildProcess::start(const QString &program, const QStringList &arguments, int inputFd,
                        const ChildConfinement *confinement)
{
    // Paths among the arguments are passed as the bytes they name.
    const QByteArray programBytes = PathNames::nativePath(program);
    std::vector<QByteArray> argumentBytes;
    argumentBytes.reserve(size_t(arguments.size()) + 1);
    argumentBytes.push_back(programBytes);
    for (const QString &argument : arguments)
        argumentBytes.push_back(PathNames::nativePath(argument));
    std::vector<char *> argv;
    for (QByteArray &bytes : argumentBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    // Every descriptor close-on-exec: the child only gets the write end through its dup2, and no
    // other job's child started concurrently can inherit any of them.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return errno;
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return error;
    }
    const int readFd = aboveStdio(pipeFds[0]);
    const int writeFd = aboveStdio(pipeFds[1]);
    const int errorReadFd = aboveStdio(errorPipe[0]);
    const int errorWriteFd = aboveStdio(errorPipe[1]);
    const int devNullFd = aboveStdio(inputFd >= 0 ? ::fcntl(inputFd, F_DUPFD_CLOEXEC, 0)
                                                  : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto closeAll = [&] {
        for (const int fd : {readFd, writeFd, errorReadFd, errorWriteFd, devNullFd})
            closeIfOpen(fd);
    };
    if (readFd < 0 || writeFd < 0 || errorReadFd < 0 || errorWriteFd < 0 || devNullFd < 0) {
        const int error = errno ? errno : EMFILE;
        closeAll();
        return error;
    }
    // Only our end is non-blocking; the child writes normally.
    ::fcntl(writeFd, F_SETFL, ::fcntl(writeFd, F_GETFL) & ~O_NONBLOCK);

    // No handler of ours may run in the child before it resets them.
    sigset_t allSignals;
    sigset_t previousMask;
    sigfillset(&allSignals);
    ::pthread_sigmask(SIG_SETMASK, &allSignals, &previousMask);
    char *const *environment = confinement && confinement->environment ? confinement->environment : environ;
    const ChildStart childStart{
            ::getpid(), programBytes.constData(), argv.data(), environment, writeFd, devNullFd, errorWriteFd,
            confinement};
    const pid_t pid = spawnChild(childStart);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::close(writeFd);
    ::close(errorWriteFd);
    ::close(devNullFd);
    if (pid < 0) {
        ::close(readFd);
        ::close(errorReadFd);
        return forkError;
    }

    // Exec closes the error pipe; anything read from it is the errno of a failed start.
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(errorReadFd, &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(errorReadFd);
    if (got == ssize_t(sizeof childError)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(readFd);
        return childError;
    }

    // Opened before the child can be reaped, so it names this very process.
    const int pidFd = openPidFd(pid);
    if (pidFd >= 0)
        ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);
    std::lock_guard guard(m_lock);
    m_pid = pid;
    m_pidFd = pidFd;
    m_outputFd = readFd;
    return 0;
}

void ChildProcess::closeOutput()
{
    if (m_outputFd >= 0) {
        ::close(m_outputFd);
        m_outputFd = -1;
    }
}

bool ChildProcess::adopt(pid_t pid, int outputFd)
{
    std::lock_guard guard(m_lock);
    siginfo_t info{};
    // Only a child of ours can be waited for; WNOWAIT leaves its status, should it have ended.
    if (m_pid > 0 || pid <= 0 || ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    const int pidFd = openPidFd(pid);
    if (pidFd >= 0)
        ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);
    if (outputFd >= 0) {
        ::fcntl(outputFd, F_SETFD, FD_CLOEXEC);
        ::fcntl(outputFd, F_SETFL, ::fcntl(outputFd, F_GETFL) | O_NONBLOCK);
    }
    m_pid = pid;
    m_pidFd = pidFd;
    m_outputFd = outputFd;
    return true;
}

pid_t ChildProcess::pid() const
{
    std::lock_guard guard(m_lock);
    return m_reaped ? -1 : m_pid;
}

bool ChildProcess::tryReap()
{
    std::lock_guard guard(m_lock);
    if (m_pid <= 0 || m_reaped)
        return true;
    int status = 0;
    const pid_t result = ::waitpid(m_pid, &status, WNOHANG);
    if (result == m_pid) {
        m_reaped = true;
        m_status = status;
    } else if (result < 0 && errno == ECHILD) {
        // Someone else reaped it (SIGCHLD ignored): gone, but its status is lost.
        m_reaped = true;
    }
    return m_reaped;
}

std::optional<int> ChildProcess::waitStatus() const
{
    std::lock_guard guard(m_lock);
    return m_status;
}

bool ChildProcess::isRunning() const
{
    std::lock_guard guard(m_lock);
    return m_pid > 0 && !m_reaped;
}

void ChildProcess::signalLocked(int signal)
{
    if (m_pid <= 0 || m_reaped)
        return;
    if (m_pidFd >= 0 && sendThroughPidFd(m_pidFd, signal))
        return;
    // Safe without a pidfd too: the pid cannot be recycled while unreaped, and reaping takes
    // this same lock.
    ::kill(m_pid, signal);
}

void ChildProcess::terminate()
{
    std::lock_guard guard(m_lock);
    signalLocked(SIGTERM);
}

void ChildProcess::kill()
{
    std::lock_guard guard(m_lock);
    signalLocked(SIGKILL);
}

void ChildProcess::stopAndReap(std::chrono::milliseconds grace)
{
    if (tryReap())
        return;
    terminate();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    bool killed = false;
    while (!tryReap()) {
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            kill();
            killed = true;
        }
        if (m_pidFd >= 0) {
            pollfd exitPoll{m_pidFd, POLLIN, 0};
            ::poll(&exitPoll, 1, 10);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

} // namespace quorel
