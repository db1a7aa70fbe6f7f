/*
 * Runs one upscaler pass as a child process and turns its output and exit into progress reports, a
 * plain return or an exception. runSingleAIPass registers the process with the job token before
 * starting it, then loops over reaping, cancellation and pipe reads until the child is gone. A
 * bounded drain collects the last output, after which cancellation, exit status and the output
 * file are judged in that order. PassGuard is built before registration, so every way out stops
 * the child and then clears the token.
 */
#include "engine/upscaler/AIPassRunner.h"

#include "engine/UpscaylEngineError.h"
#include "engine/upscaler/AIPassArguments.h"
#include "engine/upscaler/ChildProcess.h"
#include "engine/upscaler/UpscalerOutput.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Cancellation is also noticed by polling, which covers a cancel that lands between
// registering the process and starting it.
constexpr int kPollIntervalMs = 100;

// Time left, capped at kPollIntervalMs so the drain loop gets back to its cancellation check: 250
// ms left gives 100, 40 gives 40, and a passed deadline or less than 1 ms gives 0.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, kPollIntervalMs));
}

// Reads what the pipe holds now into the parser; closes it at end of file.
void readAvailable(ChildProcess &process, UpscalerOutputParser &parser)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(process.outputFd(), buffer, sizeof buffer);
        if (count > 0) {
            parser.feed(QByteArrayView(buffer, count));
            // A short read means the pipe was empty at that moment; anything written later, or end
            // of file, wakes the next poll.
            if (size_t(count) < sizeof buffer)
                return;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // Empty but still open. The read end is non-blocking, so control returns to the caller's
        // loop, where cancellation is checked.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        process.closeOutput(); // end of file, or an error we cannot read past
        return;
    }
}

// Waits until the pipe has data or `timeoutMs` passes (or the child exits, when a pidfd exists).
void waitForActivity(const ChildProcess &process, bool watchExit, int timeoutMs)
{
    // With neither descriptor available, count stays 0 and poll is a plain sleep of timeoutMs. Its
    // result can be ignored because the callers find out the state through read and tryReap.
    pollfd fds[2];
    nfds_t count = 0;
    if (process.outputFd() >= 0)
        fds[count++] = {process.outputFd(), POLLIN, 0};
    if (watchExit && process.exitFd() >= 0)
        fds[count++] = {process.exitFd(), POLLIN, 0};
    ::poll(fds, count, timeoutMs);
}

// Takes the raw waitpid status, not an exit code: on Linux 256 reads as exit code 1 and 9 as
// signal 9. It is empty when the child was reaped elsewhere and its status lost.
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

// Stops and reaps the child on every way out, and unregisters it from the token.
class PassGuard {
public:
    PassGuard(EngineJobToken &token, std::shared_ptr<ChildProcess> process)
        : m_token(token)
        , m_process(std::move(process))
    {
    }
    ~PassGuard()
    {
        // Returns at once if the child was reaped or did not start; otherwise it sends SIGTERM
        // and, after two seconds, SIGKILL.
        m_process->stopAndReap(std::chrono::seconds(2));
        m_token.clearProcessIfMatches(m_process.get());
    }
    PassGuard(const PassGuard &) = delete;
    PassGuard &operator=(const PassGuard &) = delete;

private:
    // Held by reference, so the token must outlive the guard.
    EngineJobToken &m_token;
    std::shared_ptr<ChildProcess> m_process;
};

} // namespace

// Blocks the calling thread until the child is gone. A normal return means it exited with 0 and
// outputPath is a file.
void runSingleAIPass(const AIPassRequest &request, EngineJobToken &token, const ProgressCallback &progress)
{
    const QString modelId = selectedModel(request.options).id;
    requireModelFiles(request.modelsPath, modelId);
    const QStringList arguments = aiPassArguments(request);

    auto process = std::make_shared<ChildProcess>();
    PassGuard guard(token, process);
    // A true result is treated as a job already cancelled, so no child is started.
    if (token.registerProcess(process))
        throw UpscaylEngineError::cancelled();

    // Sampled before the start, because afterwards a file made by the child could not be told from
    // one that was already there. The latter is not deleted on failure.
    const bool outputExisted = QFileInfo::exists(request.outputPath);
    auto removeOwnOutput = [&] {
        if (!outputExisted)
            QFile::remove(request.outputPath);
    };

    if (const int error = process->start(request.binaryPath, arguments); error != 0) {
        throw UpscaylEngineError::processFailed(QStringLiteral("Failed to start upscayl-bin: ")
                                                + QString::fromLocal8Bit(::strerror(error)));
    }

    UpscalerOutputParser parser(
            request.progressBase, request.progressSpan, request.progressPrefix,
            [&progress](double fraction, const QString &stage) { postProgress(progress, fraction, stage); });

    std::optional<Clock::time_point> terminatedAt;
    // The first call after a cancel sends SIGTERM and notes the time; later calls send SIGKILL
    // once kTerminateGrace has passed. Repeating it is harmless, since signals are dropped after
    // reaping.
    auto stopIfCancelled = [&] {
        if (!token.isCancelled())
            return;
        if (!terminatedAt) {
            process->terminate();
            terminatedAt = Clock::now();
        } else if (Clock::now() - *terminatedAt >= kTerminateGrace) {
            process->kill();
        }
    };

    // Read while the child runs, so it never blocks on a full pipe.
    while (!process->tryReap()) {
        stopIfCancelled();
        waitForActivity(*process, true, kPollIntervalMs);
        if (process->outputFd() >= 0)
            readAvailable(*process, parser);
    }

    // Whatever it wrote just before exiting, within a bound.
    const Clock::time_point drainDeadline = Clock::now() + kOutputDrainLimit;
    // End of file may not come even though the child is gone, if a process it started still holds
    // the write end; the deadline ends the wait then.
    while (process->outputFd() >= 0 && !token.isCancelled()) {
        const int waitMs = remainingMs(drainDeadline);
        if (waitMs == 0)
            break;
        // The exit descriptor stays readable after the child's exit, so watching it here would
        // make each poll return at once and the loop spin.
        waitForActivity(*process, false, waitMs);
        readAvailable(*process, parser);
    }
    process->closeOutput();
    parser.finish();

    // Comes before the status check, so a child that succeeds just as the cancel lands still
    // counts as cancelled and its new file is removed.
    if (token.isCancelled()) {
        removeOwnOutput();
        throw UpscaylEngineError::cancelled();
    }
    const std::optional<int> status = process->waitStatus();
    const bool exitedCleanly = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    // Exit code 0 without an output file falls through to the failure path.
    if (exitedCleanly && QFileInfo(request.outputPath).isFile())
        return;

    removeOwnOutput();
    // The last error line the parser kept says more than an exit code, so it takes precedence.
    if (!parser.errorLines().isEmpty())
        throw UpscaylEngineError::processFailed(userFacingErrorText(parser.errorLines().constLast()));
    throw UpscaylEngineError::processFailed(failureMessage(status));
}
