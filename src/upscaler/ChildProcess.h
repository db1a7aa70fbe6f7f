#pragma once

#include "upscaler/JobToken.h"

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>

struct sock_fprog;

namespace quorel {

// What confines a child before it runs its program; everything it points to must outlive start().
struct ChildConfinement {
    int landlockRuleset = -1;           // restricted to when not -1
    const sock_fprog *filter = nullptr; // installed last, so it may refuse calls the rest make
    char *const *environment = nullptr; // the child's instead of ours when set
};

// One child started from an explicit program and argument vector (no shell), with stdout and
// stderr on a single pipe the caller reads, stdin on /dev/null and no other descriptor of ours.
// The pid is only ever signalled through a pidfd, or under the lock that also marks the child
// reaped, so a stop request can never reach a recycled pid.
class ChildProcess final : public TerminableProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() override;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Returns 0 on success, else the errno of the failure (exec failures included), negated when it
    // was confining the child that failed. `inputFd`, when given, is the child's stdin instead of
    // /dev/null (a worker's socket). With `confinement` the child gets no new privileges, then the
    // ruleset and the filter, in that order, just before its exec.
    int start(const QString &program, const QStringList &arguments, int inputFd = -1,
              const ChildConfinement *confinement = nullptr);
    // Takes over a child this process started another way (before an exec that kept it), with
    // the read end of its output; both descriptors become close-on-exec. Only a child of this
    // process is taken: false otherwise, leaving the descriptor alone.
    bool adopt(pid_t pid, int outputFd);
    pid_t pid() const;

    // Read end of the output pipe, non-blocking; -1 before start or after closeOutput().
    int outputFd() const { return m_outputFd; }
    void closeOutput();
    // Becomes readable when the child exits; -1 when the kernel has no pidfd support.
    int exitFd() const { return m_pidFd; }

    // Reaps the child if it has exited, without blocking; true once reaped.
    bool tryReap();
    // Raw wait status once reaped; no value when it could not be known (child reaped elsewhere).
    std::optional<int> waitStatus() const;

    bool isRunning() const override;
    // SIGTERM; any thread, any time, never blocks.
    void terminate() override;
    void kill();
    // SIGTERM, then SIGKILL after `grace`, and waits until the child is reaped.
    void stopAndReap(std::chrono::milliseconds grace);

private:
    void signalLocked(int signal);

    mutable std::mutex m_lock;
    pid_t m_pid = -1;
    int m_pidFd = -1;
    bool m_reaped = false;
    std::optional<int> m_status;
    int m_outputFd = -1;
};

} // namespace quorel
