#include "engine/upscaler/ChildProcess.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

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

// Owns the spawn attribute objects so every exit path destroys them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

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

int ChildProcess::start(const QString &program, const QStringList &arguments)
{
    const QByteArray programBytes = QFile::encodeName(program);
    std::vector<QByteArray> argumentBytes;
    argumentBytes.reserve(size_t(arguments.size()) + 1);
    argumentBytes.push_back(programBytes);
    for (const QString &argument : arguments)
        argumentBytes.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &bytes : argumentBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    // Both ends close-on-exec: the child only gets the write end through the dup2 below, and
    // no other job's child started concurrently can inherit either end.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return errno;
    // Only our end is non-blocking; the child writes normally.
    ::fcntl(pipeFds[1], F_SETFL, ::fcntl(pipeFds[1], F_GETFL) & ~O_NONBLOCK);

    SpawnSetup setup;
    // The dup2s come first: should our own stdin be closed, the pipe may have been given fd 0.
    posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Descriptors opened by other code without O_CLOEXEC must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    // A worker thread may block signals and the application may ignore some (SIGPIPE); the
    // child starts with a clean slate so SIGTERM and a closed pipe behave as usual.
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t allSignals;
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(&setup.attributes, &emptyMask);
    posix_spawnattr_setsigdefault(&setup.attributes, &allSignals);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawnError =
            ::posix_spawn(&pid, programBytes.constData(), &setup.actions, &setup.attributes, argv.data(), environ);
    ::close(pipeFds[1]);
    if (spawnError != 0) {
        ::close(pipeFds[0]);
        return spawnError;
    }

    // Opened before the child can be reaped, so it names this very process.
    const int pidFd = openPidFd(pid);
    if (pidFd >= 0)
        ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);
    std::lock_guard guard(m_lock);
    m_pid = pid;
    m_pidFd = pidFd;
    m_outputFd = pipeFds[0];
    return 0;
}

void ChildProcess::closeOutput()
{
    if (m_outputFd >= 0) {
        ::close(m_outputFd);
        m_outputFd = -1;
    }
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
