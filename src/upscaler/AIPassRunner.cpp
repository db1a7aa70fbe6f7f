#include "upscaler/AIPassRunner.h"

#include "upscaler/AIPassArguments.h"
#include "upscaler/ChildProcess.h"
#include "upscaler/UpscalerError.h"
#include "upscaler/UpscalerGuardLine.h"
#include "upscaler/UpscalerOutput.h"
#include "upscaler/UpscalerSandbox.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorel {

namespace {

using Clock = std::chrono::steady_clock;

// Cancellation is also noticed by polling, which covers a cancel that lands between
// registering the process and starting it.
constexpr int kPollIntervalMs = 100;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, kPollIntervalMs));
}

// The child's first words are the guard library's: until it has said it is armed, nothing the
// child writes is believed, and anything else first means it is not confined.
class GuardLine {
public:
    enum class State { waiting, armed, failed };
    State state() const { return m_state; }
    // Why the guard could not arm itself, when it said so.
    QString reason() const
    {
        const QByteArray failed(kUpscalerGuardFailedLine);
        if (!m_head.startsWith(failed))
            return QStringLiteral("its guard did not start");
        return QString::fromLocal8Bit(m_head.mid(failed.size()).split('\n').constFirst());
    }
    // The bytes past the guard's line, once it is armed.
    QByteArrayView feed(QByteArrayView bytes)
    {
        if (m_state == State::armed)
            return bytes;
        if (m_state == State::failed) {
            if (m_head.size() < 4096) // enough for the guard's reason
                m_head += bytes;
            return {};
        }
        m_head += bytes;
        const QByteArrayView armed(kUpscalerGuardArmedLine);
        if (m_head.startsWith(armed)) {
            m_state = State::armed;
            return QByteArrayView(m_head).sliced(armed.size());
        }
        if (!armed.startsWith(m_head))
            m_state = State::failed;
        return {};
    }

private:
    State m_state = State::waiting;
    QByteArray m_head;
};

// Reads what the pipe holds now into the parser; closes it at end of file.
void readAvailable(ChildProcess &process, GuardLine &guard, UpscalerOutputParser &parser)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(process.outputFd(), buffer, sizeof buffer);
        if (count > 0) {
            if (const QByteArrayView believed = guard.feed(QByteArrayView(buffer, count)); !believed.isEmpty())
                parser.feed(believed);
            if (size_t(count) < sizeof buffer)
                return;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        process.closeOutput(); // end of file, or an error we cannot read past
        return;
    }
}

// Waits until the pipe has data or `timeoutMs` passes (or the child exits, when a pidfd exists).
void waitForActivity(const ChildProcess &process, bool watchExit, int timeoutMs)
{
    pollfd fds[2];
    nfds_t count = 0;
    if (process.outputFd() >= 0)
        fds[count++] = {process.outputFd(), POLLIN, 0};
    if (watchExit && process.exitFd() >= 0)
        fds[count++] = {process.exitFd(), POLLIN, 0};
    ::poll(fds, count, timeoutMs);
}

QString failureMessage(const std::optional<int> &status)
{
    if (status && WIFSIGNALED(*status)) {
        const int signal = WTERMSIG(*status);
        return QStringLiteral("AI engine crashed (signal %1: %2).")
                .arg(signal)
                .arg(QString::fromLocal8Bit(::strsignal(signal)));
    }
    if (status && WIFEXITED(*status))
        return QStringLiteral("AI engine failed (exit code %1).").arg(WEXITSTATUS(*status));
    return QStringLiteral("AI engine failed (exit status unknown).");
}

// The device is used by one upscaler at a time: a pass starts only once the previous one's child,
// even one of a job that was stopped and is still exiting, has been reaped.
class UpscalerSlot {
public:
    // Waits for the slot; false when the token was cancelled meanwhile.
    static bool acquire(const JobToken &token)
    {
        std::unique_lock lock(s_lock);
        while (s_busy) {
            if (token.isCancelled())
                return false;
            s_released.wait_for(lock, std::chrono::milliseconds(kPollIntervalMs));
        }
        s_busy = true;
        return true;
    }
    static void release()
    {
        {
            std::lock_guard lock(s_lock);
            s_busy = false;
        }
        s_released.notify_all();
    }

private:
    static inline std::mutex s_lock;
    static inline std::condition_variable s_released;
    static inline bool s_busy = false;
};

// Stops and reaps the child on every way out, unregisters it from the token, and only then
// gives the device to the next pass.
class PassGuard {
public:
    PassGuard(JobToken &token, std::shared_ptr<ChildProcess> process, std::chrono::milliseconds terminateGrace)
        : m_token(token)
        , m_process(std::move(process))
        , m_terminateGrace(terminateGrace)
    {
    }
    ~PassGuard()
    {
        m_process->stopAndReap(m_terminateGrace);
        m_token.clearProcessIfMatches(m_process.get());
        if (m_holdsSlot)
            UpscalerSlot::release();
    }
    PassGuard(const PassGuard &) = delete;
    PassGuard &operator=(const PassGuard &) = delete;

    bool takeSlot()
    {
        m_holdsSlot = UpscalerSlot::acquire(m_token);
        return m_holdsSlot;
    }

private:
    JobToken &m_token;
    std::shared_ptr<ChildProcess> m_process;
    std::chrono::milliseconds m_terminateGrace;
    bool m_holdsSlot = false;
};

} // namespace

void runSingleAIPass(const AIPassRequest &request, JobToken &token, const ProgressCallback &progress,
                     std::chrono::milliseconds terminateGrace)
{
    requireModelFiles(request.modelsPath, request.modelId);
    const QStringList arguments = aiPassArguments(request);

    auto process = std::make_shared<ChildProcess>();
    PassGuard guard(token, process, terminateGrace);
    if (token.registerProcess(process) || !guard.takeSlot())
        throw UpscalerError::cancelled();

    const bool outputExisted = QFileInfo::exists(request.outputPath);
    auto removeOwnOutput = [&] {
        if (!outputExisted)
            QFile::remove(request.outputPath);
    };

    const UpscalerSandbox sandbox(request);
    if (const int error = process->start(request.binaryPath, arguments, -1, &sandbox.confinement()); error != 0) {
        if (error < 0)
            throw UpscalerError::failed(QStringLiteral("The AI engine could not be confined (%1).")
                                                .arg(QString::fromLocal8Bit(::strerror(-error))));
        throw UpscalerError::failed(QStringLiteral("Failed to start upscayl-bin: ")
                                                + QString::fromLocal8Bit(::strerror(error)));
    }
    GuardLine guardLine;

    UpscalerOutputParser parser(
            request.progressBase, request.progressSpan, request.progressPrefix,
            [&progress](double fraction, const QString &stage) { postProgress(progress, fraction, stage); });

    std::optional<Clock::time_point> terminatedAt;
    auto stopIfCancelled = [&] {
        if (!token.isCancelled())
            return;
        if (!terminatedAt) {
            process->terminate();
            terminatedAt = Clock::now();
        } else if (Clock::now() - *terminatedAt >= terminateGrace) {
            process->kill();
        }
    };

    // Read while the child runs, so it never blocks on a full pipe.
    while (!process->tryReap()) {
        stopIfCancelled();
        waitForActivity(*process, true, kPollIntervalMs);
        if (process->outputFd() >= 0)
            readAvailable(*process, guardLine, parser);
        if (guardLine.state() == GuardLine::State::failed)
            process->kill();
    }

    // Whatever it wrote just before exiting, within a bound.
    const Clock::time_point drainDeadline = Clock::now() + kOutputDrainLimit;
    while (process->outputFd() >= 0 && !token.isCancelled()) {
        const int waitMs = remainingMs(drainDeadline);
        if (waitMs == 0)
            break;
        waitForActivity(*process, false, waitMs);
        readAvailable(*process, guardLine, parser);
    }
    process->closeOutput();
    parser.finish();

    if (token.isCancelled()) {
        removeOwnOutput();
        throw UpscalerError::cancelled();
    }
    if (guardLine.state() != GuardLine::State::armed) {
        removeOwnOutput(); // whatever it wrote, it wrote unguarded
        throw UpscalerError::failed(
                QStringLiteral("The AI engine could not be confined (%1).").arg(guardLine.reason()));
    }
    const std::optional<int> status = process->waitStatus();
    const bool exitedCleanly = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (exitedCleanly && QFileInfo(request.outputPath).isFile())
        return;

    removeOwnOutput();
    if (!parser.errorLines().isEmpty())
        throw UpscalerError::failed(userFacingErrorText(parser.errorLines().constLast()));
    throw UpscalerError::failed(failureMessage(status));
}

} // namespace quorel
