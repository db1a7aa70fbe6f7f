#include "engine/ItemWorkers.h"

#include "codec/ImageFormat.h"
#include "codec/ImageHeaderProbe.h"
#include "engine/Descriptor.h"
#include "engine/PathNames.h"
#include "engine/StartedWorker.h"
#include "resample/Resample.h"
#include "upscaler/ChildProcess.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace quorel {

namespace {

Q_LOGGING_CATEGORY(workerLog, "quorel.worker", QtWarningMsg)

constexpr char kWorkerName[] = "quorel-resizer-worker";

QString installedProgram()
{
    if (!QCoreApplication::instance())
        return {};
    // Installed and build-tree programs both live in <prefix>/bin or src/<folder>, the libraries
    // and the worker in <prefix>/<libdir>/quorel-resizer (the run path of every program).
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/../" QUOREL_INSTALL_LIBDIR "/")
                         + QLatin1String(kWorkerName);
    return QFileInfo(path).isExecutable() ? QFileInfo(path).canonicalFilePath() : QString();
}

// Formats libvips reads or writes through a module (HEIF, ImageMagick), which a worker loads
// only when started for them.
bool isModuleLoader(const QString &loader)
{
    return loader.startsWith(QLatin1String("heif")) || loader.startsWith(QLatin1String("magick"));
}

// A file whose name says HEIF or BMP, before its header is read.
bool hasModuleSuffix(const QString &path)
{
    static const QStringList moduleSuffixes{QStringLiteral("bmp"), QStringLiteral("heic"), QStringLiteral("heif"),
                                            QStringLiteral("avif")};
    return moduleSuffixes.contains(QFileInfo(path).suffix().toLower());
}

bool writtenByModule(const QString &extension)
{
    const codec::EncoderType type = codec::encoderTypeForExtension(extension);
    return type == codec::EncoderType::heic || type == codec::EncoderType::bmp;
}

// PNG and JPEG have writers of our own.
bool writtenWithoutLibvips(const QString &extension)
{
    const codec::EncoderType type = codec::encoderTypeForExtension(extension);
    return type == codec::EncoderType::png || type == codec::EncoderType::jpeg;
}

// Our decoders read files stored upright; JPEGs stored turned are turned by our own code too.
bool readUprightWithoutLibvips(const codec::ImageHeader &header)
{
    return header.orientation == 1 || header.loader.startsWith(QLatin1String("jpegload"));
}

// Whether our own decoders read the file and writers write it: then the worker needs no libvips.
bool ownCodecsSuffice(worker::Operation operation, const JobPlan &plan, int sourceFd)
{
    if (operation != worker::Operation::precisionResize || !writtenWithoutLibvips(plan.targetExtension)
        || !plan.sourceHeader || !readUprightWithoutLibvips(*plan.sourceHeader))
        return false;
    QFile file;
    if (!file.open(sourceFd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return false;
    const bool known = codec::probeImageHeader(file).has_value();
    ::lseek(sourceFd, 0, SEEK_SET);
    return known;
}

std::int64_t pixelsOf(const std::optional<TargetDimensions> &size)
{
    return size ? std::int64_t(size->width) * std::int64_t(size->height) : 0;
}

// A sanitizer's runtime reserves terabytes of address space for its shadow memory, at start-up
// and as threads come: an address-space limit would stop it, not the decoder.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The processors this process may run on: its affinity mask's.
int affinityProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return resample::processorCount();
    return std::max(1, CPU_COUNT(&set));
}

// Processor time a process has used, without opening anything.
std::int64_t usedSeconds(pid_t pid)
{
    clockid_t clock{};
    timespec used{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
        return 0;
    return std::int64_t(used.tv_sec);
}

// A worker dies with the thread that started it (PR_SET_PDEATHSIG), and the threads that ask for
// one come and go (a pool's expire, a test waits for its pool to empty): one thread, alive as long
// as the process, starts them all.
int startOnLastingThread(const std::function<int()> &start)
{
    struct Starter {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::packaged_task<int()>> tasks;
    };
    static Starter *const starter = [] {
        auto *created = new Starter; // never destroyed: its thread may still wait at exit
        std::thread([created] {
            for (;;) {
                std::packaged_task<int()> task;
                {
                    std::unique_lock guard(created->lock);
                    created->wake.wait(guard, [created] { return !created->tasks.empty(); });
                    task = std::move(created->tasks.front());
                    created->tasks.pop_front();
                }
                task();
            }
        }).detach();
        return created;
    }();
    std::packaged_task<int()> task(start);
    std::future<int> done = task.get_future();
    {
        std::lock_guard guard(starter->lock);
        starter->tasks.push_back(std::move(task));
    }
    starter->wake.notify_one();
    return done.get();
}

} // namespace

// The soft limits a worker has now, so an item like the last one costs no system call beyond a
// clock read. Only soft limits: a hard limit once lowered could not be raised again for a larger
// item without privileges, and the worker itself cannot touch either (its filter kills it for trying).
struct ItemWorkers::Limits {
    std::int64_t mapped = 0; // what the worker had mapped when last read
    int reads = 0;
    rlimit addressSpace{};
    rlimit processorTime{};
    rlimit fileSize{};
    int processorSeconds = 120; // an item's share of processor time, beyond that for its pixels
    std::int64_t engineBytes = 0; // address space an AI engine's tiles and weights take beside the pixels

    void set(pid_t pid, int resource, rlimit &limit, rlim_t value)
    {
        if (limit.rlim_max == 0 && ::prlimit(pid, __rlimit_resource(resource), nullptr, &limit) != 0)
            return;
        const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? value : std::min(value, limit.rlim_max);
        if (wanted == limit.rlim_cur)
            return;
        rlimit next = limit;
        next.rlim_cur = wanted;
        if (::prlimit(pid, __rlimit_resource(resource), &next, nullptr) == 0)
            limit = next;
    }

    // Address space and processor time for one item, from what the plan expects it to hold, with
    // a wide margin: enough for any honest file, not for one that decodes to far more than it said.
    // `ahead`: the next item, read ahead at the same time.
    void apply(pid_t pid, const JobPlan &plan, const JobPlan *ahead = nullptr)
    {
        const auto pixelsIn = [](const JobPlan &item) {
            // Every frame of an animation is resampled and written: its time and file grow with them.
            const std::int64_t frames = item.sourceHeader ? std::max(item.sourceHeader->frameCount, 1) : 1;
            return pixelsOf(item.uprightSourceSize) + pixelsOf(item.target) * frames
                   + (item.passOutputSizes.isEmpty() ? 0 : pixelsOf(item.passOutputSizes.constLast()));
        };
        const std::int64_t pixels = pixelsIn(plan) + (ahead ? pixelsIn(*ahead) : 0);
        // Read for the first two items (the first may find the worker still loading its libraries)
        // and again for a large one, whose work dwarfs the read, in case earlier items left more mapped.
        if (reads < 2 || pixels > 4'000'000) {
            ++reads;
            mapped = 0;
            QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
            if (statm.open(QIODevice::ReadOnly))
                mapped = statm.readLine().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
        }
        constexpr std::int64_t kMargin = std::int64_t(1) << 30;
        if (!kSanitized)
            set(pid, RLIMIT_AS, addressSpace, rlim_t(mapped + kMargin + engineBytes + pixels * 4 * 4));

        // Its outputs are memory files of this process's: no more than the item's pixels could
        // take at 16 bits a channel, uncompressed, beside metadata no larger than a camera writes.
        set(pid, RLIMIT_FSIZE, fileSize, rlim_t((std::int64_t(256) << 20) + pixels * 8));

        // Processor time counts over the life of the process: what it has used so far plus this
        // item's share, renewed once the room left is short of the share or well beyond it.
        const std::int64_t share = processorSeconds + pixels / 2'000'000;
        const std::int64_t room = std::int64_t(processorTime.rlim_cur) - usedSeconds(pid);
        if (processorTime.rlim_max == 0 || room < share || room > share + 60)
            set(pid, RLIMIT_CPU, processorTime, rlim_t(usedSeconds(pid) + share));
    }
};

namespace {

QString stoppedMessage(int status)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return QStringLiteral("The image could not be decoded safely: the decoder used up its processor time.");
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
        return QStringLiteral("The image could not be decoded safely: the decoder wrote more than the image can hold.");
    if (WIFEXITED(status) && WEXITSTATUS(status) == worker::kLockDownFailedStatus)
        return QStringLiteral("The image could not be decoded safely: the decoder could not be confined.");
    if (WIFSIGNALED(status)) {
        return QStringLiteral("The image could not be decoded safely: the decoder stopped (signal %1).")
                .arg(WTERMSIG(status));
    }
    return QStringLiteral("The image could not be decoded safely: the decoder stopped (exit code %1).")
            .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// A memory file (the window's pictures, an item's metadata): the caller's own, read by it alone.
bool isMemoryFile(int fd)
{
    return ::fcntl(fd, F_GET_SEALS) >= 0;
}

// Copies what a worker wrote into `staged`, sealed first so that nothing it kept can change it
// any more, into `target`, which only this process ever writes.
void publishStaged(int staged, int target)
{
    const auto failed = [] {
        return JobError::processFailed(QStringLiteral("The image could not be decoded safely: the decoder's output "
                                                      "could not be handed over."));
    };
    // EBUSY: the worker still has it mapped for writing.
    if (::fcntl(staged, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        throw failed();
    struct stat status {};
    if (::fstat(staged, &status) != 0)
        throw failed();
    if (status.st_size == 0)
        throw JobError::processFailed(
                QStringLiteral("The image could not be decoded safely: the decoder wrote nothing."));
    // The target is as it was made, empty: nothing before this has written to it.
    off_t offset = 0;
    while (offset < status.st_size) {
        const ssize_t sent = ::sendfile(target, staged, &offset, std::size_t(status.st_size - offset));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            throw JobError::processFailed(
                    QStringLiteral("Cannot write the output: %1.")
                            .arg(QString::fromLocal8Bit(std::strerror(sent < 0 ? errno : ENOSPC))));
    }
}

QString overdueMessage(std::chrono::milliseconds allowance)
{
    return QStringLiteral("The image could not be decoded safely: the decoder did not finish within %1 seconds.")
            .arg(std::max<std::int64_t>(1, (allowance.count() + 500) / 1000));
}

// poll() until `deadline`: 0 once it has passed.
int pollUntil(pollfd *watched, nfds_t count, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 0;
        const int ready = ::poll(watched, count, int(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (ready != 0 && !(ready < 0 && errno == EINTR))
            return ready;
    }
}

} // namespace

struct ItemWorkers::Worker {
    std::shared_ptr<ChildProcess> process;
    int socket = -1;
    ItemWorkers::Kind kind = ItemWorkers::Kind::lean;
    pid_t pid = -1;
    Limits limits;
    QString aheadSource; // the next item's source, being read ahead
    int nice = 0;        // above the process's own: lowered for background reads
    QByteArray output; // the tail of what it printed, for the log when it dies
    std::chrono::steady_clock::time_point deadline; // for its answer to the request it has
    std::chrono::milliseconds allowance{};          // the time that deadline gave

    ~Worker()
    {
        if (socket >= 0)
            ::close(socket);
        if (process)
            process->stopAndReap(std::chrono::milliseconds(0));
    }
};

ItemWorkers &ItemWorkers::shared()
{
    static ItemWorkers workers;
    return workers;
}

ItemWorkers::ItemWorkers() = default;

ItemWorkers::~ItemWorkers()
{
    shutDown();
}

void ItemWorkers::setProgram(const QString &path, const QStringList &extraArguments)
{
    std::lock_guard guard(m_lock);
    m_program = path;
    m_extraArguments = extraArguments;
    m_programKnown = true;
    m_idle.clear();
}

void ItemWorkers::setTimeLimits(const TimeLimits &limits)
{
    std::lock_guard guard(m_lock);
    m_timeLimits = limits;
}

std::chrono::milliseconds ItemWorkers::allowanceFor(const JobPlan &plan) const
{
    const std::int64_t pixels = pixelsOf(plan.uprightSourceSize) + pixelsOf(plan.target)
                                + (plan.passOutputSizes.isEmpty() ? 0 : pixelsOf(plan.passOutputSizes.constLast()));
    std::lock_guard guard(m_lock);
    return m_timeLimits.wallClock + std::chrono::milliseconds(pixels / 250);
}

bool ItemWorkers::available() const
{
    std::lock_guard guard(m_lock);
    if (!m_programKnown) {
        auto &self = const_cast<ItemWorkers &>(*this);
        self.m_program = installedProgram();
        self.m_programKnown = true;
        if (m_program.isEmpty())
            qCWarning(workerLog, "%s not found: images are decoded in this process", kWorkerName);
    }
    return !m_program.isEmpty();
}

std::vector<pid_t> ItemWorkers::busyWorkers() const
{
    std::lock_guard guard(m_lock);
    return m_busy;
}

std::vector<pid_t> ItemWorkers::idleWorkers() const
{
    std::lock_guard guard(m_lock);
    std::vector<pid_t> pids;
    for (const std::unique_ptr<Worker> &worker : m_idle)
        pids.push_back(worker->pid);
    return pids;
}

void ItemWorkers::readMetadata(JobPlan &plan)
{
    if (!plan.resultSize())
        return;
    const auto leftOut = [&plan] {
        plan.metadata = {};
        plan.metadataNote = QStringLiteral("The source's metadata is damaged and was left out.");
    };
    JobPlan request = plan;
    request.resultPath = QStringLiteral("metadata");
    const Descriptor output(::memfd_create("metadata", MFD_CLOEXEC));
    if (output.fd < 0)
        return leftOut();
    JobToken token;
    try {
        run(worker::Operation::readMetadata, request, {{plan.sourcePath, false}, {request.resultPath, true, output.fd}},
            token, {});
    } catch (const JobError &) {
        return leftOut();
    }
    // The blocks come from the source: an answer larger than it, with room for the plan around
    // them, is not one.
    const qint64 bound = PathNames::fileStatus(plan.sourcePath).value_or(PathNames::FileStatus{}).sizeBytes + (1 << 20);
    QFile bytes;
    if (::lseek(output.fd, 0, SEEK_SET) != 0
        || !bytes.open(output.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || bytes.size() > bound)
        return leftOut();
    const std::optional<JobPlan> answer = JobPlan::fromBytes(bytes.readAll());
    if (!answer || answer->sourcePath != plan.sourcePath)
        return leftOut();
    plan.metadata = answer->metadata;
    plan.metadataNote = answer->metadataNote;
}

std::vector<SourceDescription> ItemWorkers::describeSources(const QStringList &paths, bool headersKnown,
                                                            const std::function<void(qsizetype)> &answered)
{
    std::vector<SourceDescription> answers(std::size_t(paths.size()));
    std::vector<std::pair<qsizetype, Kind>> pending;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const Kind kind = headersKnown ? Kind::lean : hasModuleSuffix(paths[i]) ? Kind::modules : Kind::libvips;
        pending.emplace_back(i, kind);
    }
    // Each round answers its files, leaves one empty or asks it again of a worker with more codecs.
    while (!pending.empty()) {
        const Kind kind = pending.front().second;
        std::vector<qsizetype> chunk;
        std::vector<std::pair<qsizetype, Kind>> later;
        for (const auto &[index, wanted] : pending) {
            if (wanted == kind && chunk.size() < std::size_t(worker::kMaxFilesPerRequest))
                chunk.push_back(index);
            else
                later.emplace_back(index, wanted);
        }
        pending = std::move(later);
        describeIn(kind, paths, chunk, answers, pending, answered);
    }
    return answers;
}

void ItemWorkers::describeIn(Kind kind, const QStringList &paths, const std::vector<qsizetype> &indices,
                             std::vector<SourceDescription> &answers, std::vector<std::pair<qsizetype, Kind>> &retry,
                             const std::function<void(qsizetype)> &answered)
{
    worker::Request request;
    request.operation = worker::Operation::describeSources;
    std::vector<Descriptor> opened;
    std::vector<qsizetype> asked;
    for (const qsizetype index : indices) {
        // Not blocking on a named pipe; only regular files go further, as readImageHeader takes.
        Descriptor source(::open(PathNames::nativePath(paths[index]).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat status {};
        if (source.fd < 0 || ::fstat(source.fd, &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        request.files.push_back({paths[index], false, source.fd});
        asked.push_back(index);
        opened.push_back(std::move(source));
    }
    if (asked.empty())
        return;

    // Read at the asking thread's priority: a background read (the window's intake) must not take
    // the processor from the interface or a running item.
    errno = 0;
    const int asking = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    const int own = ::getpriority(PRIO_PROCESS, id_t(::getpid()));
    const int nice = errno == 0 && asking > own ? asking - own : 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<Worker> worker;
        try {
            worker = takeWorker(kind, {}, nice);
        } catch (const JobError &error) {
            qCWarning(workerLog, "%s", qPrintable(error.errorDescription()));
            return;
        }
        {
            std::lock_guard guard(m_lock);
            worker->limits.processorSeconds = m_timeLimits.processorSeconds;
            worker->allowance = m_timeLimits.wallClock;
        }
        worker->limits.apply(worker->pid, JobPlan());
        worker->aheadSource.clear();
        const bool delivered = worker::sendRequest(worker->socket, request);
        worker->deadline = std::chrono::steady_clock::now() + worker->allowance;
        std::size_t next = 0; // the first file not answered yet
        // Security-critical part starts here: what comes back is checked before it is used.
        for (bool died = !delivered; !died;) {
            const int outputFd = worker->process->outputFd();
            pollfd watched[2] = {{worker->socket, POLLIN, 0}, {outputFd, POLLIN, 0}};
            const int ready = pollUntil(watched, outputFd >= 0 ? 2 : 1, worker->deadline);
            if (ready == 0)
                qCWarning(workerLog, "worker %d: no answer within %lld ms", int(worker->pid),
                          static_cast<long long>(worker->allowance.count()));
            if (ready <= 0)
                break;
            if (outputFd >= 0 && (watched[1].revents & (POLLIN | POLLHUP))) {
                char text[4096];
                const ssize_t got = ::read(outputFd, text, sizeof text);
                if (got > 0)
                    worker->output = (worker->output + QByteArray(text, got)).right(4096);
            }
            if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const std::optional<worker::Message> message = worker::receiveFromWorker(worker->socket);
            if (message && message->description && next < asked.size()) {
                worker->deadline = std::chrono::steady_clock::now() + worker->allowance;
                const qsizetype index = asked[next++];
                if (message->description->needsLibvips) {
                    const Kind fuller = hasModuleSuffix(paths[index]) ? Kind::modules : Kind::libvips;
                    if (kind < fuller)
                        retry.emplace_back(index, fuller);
                    continue;
                }
                answers[std::size_t(index)] = message->description->source;
                if (answered)
                    answered(index);
                continue;
            }
            if (message && message->result && !message->result->error && next == asked.size()) {
                returnWorker(std::move(worker));
                return;
            }
            // Ended, or said what it was not asked: either way it is not trusted with another file.
            died = true;
        }

        worker->process->stopAndReap(std::chrono::milliseconds(0));
        const std::optional<int> status = worker->process->waitStatus();
        {
            std::lock_guard guard(m_lock);
            std::erase(m_busy, worker->pid);
        }
        if (!worker->output.isEmpty())
            qCWarning(workerLog, "worker %d: %s", int(worker->pid), worker->output.trimmed().constData());
        if (!delivered && attempt == 0)
            continue; // it had ended before it was given the files
        if (!delivered)
            return;
        if (next < asked.size()) {
            const qsizetype culprit = asked[next];
            // A codec that loads part of itself on first use met the filter: once more with all of them.
            if (status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSYS && kind != Kind::modules
                && kind != Kind::processor) {
                retry.emplace_back(culprit, Kind::modules);
            } else {
                qCWarning(workerLog, "worker %d stopped reading '%s': %s", int(worker->pid),
                          qPrintable(paths[culprit]), qPrintable(stoppedMessage(status.value_or(0))));
            }
            for (std::size_t rest = next + 1; rest < asked.size(); ++rest)
                retry.emplace_back(asked[rest], kind);
        }
        return;
    }
}

void ItemWorkers::prestart(const QString &sourcePath, const QString &targetExtension)
{
    if (!available())
        return;
    Kind kind = Kind::libvips;
    if (writtenByModule(targetExtension) || hasModuleSuffix(sourcePath)) {
        kind = Kind::modules;
    } else if (writtenWithoutLibvips(targetExtension)) {
        const std::unique_ptr<QIODevice> source = PathNames::openForReading(sourcePath);
        const std::optional<codec::ImageHeader> header = source ? codec::probeImageHeader(*source) : std::nullopt;
        if (header && readUprightWithoutLibvips(*header))
            kind = Kind::lean;
    }
    try {
        returnWorker(takeWorker(kind));
    } catch (const JobError &) {
        // The first item meets the same failure and reports it.
    }
}

void ItemWorkers::adoptStarted()
{
    const char *value = ::getenv(worker::kStartedWorkerVariable);
    if (!value)
        return;
    const std::optional<worker::StartedWorker> started = worker::parseStartedWorker(value);
    ::unsetenv(worker::kStartedWorkerVariable);
    int type = 0;
    socklen_t length = sizeof type;
    if (!started || ::getsockopt(started->socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET
        || ::fcntl(started->output, F_GETFD) < 0)
        return;
    auto worker = std::make_unique<Worker>();
    worker->process = std::make_shared<ChildProcess>();
    if (!worker->process->adopt(started->pid, started->output)) {
        worker->process.reset();
        return;
    }
    ::fcntl(started->socket, F_SETFD, FD_CLOEXEC);
    worker->socket = started->socket;
    worker->kind = Kind::lean;
    worker->pid = started->pid;
    if (!available())
        return; // ended with `worker`
    qCDebug(workerLog, "worker %d: started by the launcher", int(worker->pid));
    std::lock_guard guard(m_lock);
    m_idle.push_back(std::move(worker));
}

void ItemWorkers::prestartIdle(int count)
{
    if (!available())
        return;
    std::vector<std::unique_ptr<Worker>> started;
    try {
        for (int i = 0; i < count; ++i)
            started.push_back(takeWorker(Kind::libvips));
    } catch (const JobError &) {
        // The first thumbnail meets the same failure and goes without.
    }
    for (std::unique_ptr<Worker> &worker : started)
        returnWorker(std::move(worker));
}

void ItemWorkers::shutDown()
{
    std::vector<std::unique_ptr<Worker>> idle;
    {
        std::lock_guard guard(m_lock);
        idle.swap(m_idle);
    }
    idle.clear();
}

std::unique_ptr<ItemWorkers::Worker> ItemWorkers::takeWorker(Kind kind, const QString &sourcePath, int nice)
{
    QString program;
    QStringList arguments;
    {
        std::lock_guard guard(m_lock);
        auto found = std::find_if(m_idle.begin(), m_idle.end(), [&](const std::unique_ptr<Worker> &worker) {
            return worker->kind == kind && worker->nice == nice && !sourcePath.isEmpty()
                   && worker->aheadSource == sourcePath;
        });
        if (found == m_idle.end())
            found = std::find_if(m_idle.begin(), m_idle.end(), [&](const std::unique_ptr<Worker> &worker) {
                return worker->kind == kind && worker->nice == nice;
            });
        if (found != m_idle.end()) {
            std::unique_ptr<Worker> worker = std::move(*found);
            m_idle.erase(found);
            m_busy.push_back(worker->pid);
            return worker;
        }
        program = m_program;
        arguments = m_extraArguments;
    }
    if (kind != Kind::lean)
        arguments.append(QLatin1String(worker::kLibvipsArgument));
    if (kind == Kind::modules)
        arguments.append(QLatin1String(worker::kModulesArgument));
    if (kind == Kind::processor)
        arguments.append(QLatin1String(worker::kProcessorEngineArgument));

    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        throw JobError::processFailed(QStringLiteral("Cannot start the image decoder: %1.")
                                              .arg(QString::fromLocal8Bit(std::strerror(errno))));
    auto worker = std::make_unique<Worker>();
    worker->socket = sockets[0];
    worker->kind = kind;
    worker->process = std::make_shared<ChildProcess>();
    // OpenMP's threads in the engine's worker spin 300,000 rounds at each barrier by default: with
    // other work on the machine, one preempted member stalls the whole team at every layer (an item
    // took four to five times as long beside eight busy processes). A short spin keeps an idle
    // machine's speed. A user's own setting stands.
    std::vector<std::string> environment;
    std::vector<char *> environmentPointers;
    ChildConfinement confinement;
    if (kind == Kind::processor) {
        for (char **variable = environ; *variable; ++variable)
            environment.emplace_back(*variable);
        if (!::getenv("GOMP_SPINCOUNT") && !::getenv("OMP_WAIT_POLICY"))
            environment.emplace_back("GOMP_SPINCOUNT=3000");
        for (std::string &variable : environment)
            environmentPointers.push_back(variable.data());
        environmentPointers.push_back(nullptr);
        confinement.environment = environmentPointers.data();
    }
    const int error = startOnLastingThread([&] {
        return worker->process->start(program, arguments, sockets[1], kind == Kind::processor ? &confinement : nullptr);
    });
    ::close(sockets[1]);
    if (error != 0) {
        worker->process.reset();
        throw JobError::processFailed(QStringLiteral("Cannot start the image decoder: %1.")
                                              .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    worker->pid = worker->process->pid();
    if (nice > 0) {
        // Its threads, made by its first, inherit the lower priority.
        const int own = ::getpriority(PRIO_PROCESS, id_t(::getpid()));
        if (::setpriority(PRIO_PROCESS, id_t(worker->pid), own + nice) == 0)
            worker->nice = nice;
    }
    std::lock_guard guard(m_lock);
    m_busy.push_back(worker->pid);
    return worker;
}

void ItemWorkers::returnWorker(std::unique_ptr<Worker> worker)
{
    std::lock_guard guard(m_lock);
    std::erase(m_busy, worker->pid);
    if (worker->process && worker->process->isRunning())
        m_idle.push_back(std::move(worker));
}

bool ItemWorkers::readByModule(const JobPlan &plan)
{
    return (plan.sourceHeader && isModuleLoader(plan.sourceHeader->loader))
           || (!plan.sourceHeader && hasModuleSuffix(plan.sourcePath));
}

ItemWorkers::Kind ItemWorkers::kindFor(worker::Operation operation, const JobPlan &plan, int sourceFd)
{
    // Exiv2 alone, but for HEIF, whose blocks libvips' module reads.
    if (operation == worker::Operation::readMetadata)
        return (plan.sourceHeader && isModuleLoader(plan.sourceHeader->loader))
                               || (!plan.sourceHeader && hasModuleSuffix(plan.sourcePath))
                       ? Kind::modules
                       : Kind::lean;
    if (operation == worker::Operation::processorUpscale)
        return Kind::processor;
    const bool byProcessor = !plan.passes.isEmpty() && plan.passes.front().engine == AIPassRequest::Engine::processor;
    if (readByModule(plan))
        return Kind::modules;
    // The same worker then reads the source and runs the passes after it.
    if (operation == worker::Operation::normalizeInput && byProcessor)
        return Kind::processor;
    if (writtenByModule(plan.targetExtension))
        return Kind::modules;
    return sourceFd < 0 || !ownCodecsSuffice(operation, plan, sourceFd) ? Kind::libvips : Kind::lean;
}

bool ItemWorkers::sendAhead(Worker &worker, const JobPlan &current, const JobPlan &next)
{
    const Descriptor source(::open(PathNames::nativePath(next.sourcePath).constData(), O_RDONLY | O_CLOEXEC));
    // A next item that needs another kind of worker is read in its own turn.
    if (source.fd < 0 || kindFor(worker::Operation::precisionResize, next, source.fd) != worker.kind)
        return false;
    worker.limits.apply(worker.pid, current, &next);
    worker::Request request;
    request.operation = worker::Operation::prepareAhead;
    request.plan = next.toBytes();
    request.files.push_back({next.sourcePath, false, source.fd});
    if (!worker::sendRequest(worker.socket, request))
        return false;
    worker.aheadSource = next.sourcePath;
    return true;
}

ItemWorkers::Answer ItemWorkers::runIn(Worker &worker, const worker::Request &request, JobToken &token,
                                       const ProgressCallback &progress, worker::Result &result,
                                       const std::function<void()> &delivered)
{
    worker.aheadSource.clear();
    if (!worker::sendRequest(worker.socket, request))
        return Answer::notDelivered;
    worker.deadline = std::chrono::steady_clock::now() + worker.allowance;
    if (delivered)
        delivered();
    const int outputFd = worker.process->outputFd();
    for (;;) {
        pollfd watched[2] = {{worker.socket, POLLIN, 0}, {outputFd, POLLIN, 0}};
        const int ready = pollUntil(watched, outputFd >= 0 ? 2 : 1, worker.deadline);
        if (ready == 0)
            return Answer::overdue;
        if (ready < 0)
            return Answer::died;
        if (outputFd >= 0 && (watched[1].revents & (POLLIN | POLLHUP))) {
            char text[4096];
            const ssize_t got = ::read(outputFd, text, sizeof text);
            if (got > 0)
                worker.output = (worker.output + QByteArray(text, got)).right(4096);
        }
        if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const std::optional<worker::Message> message = worker::receiveFromWorker(worker.socket);
        if (!message || message->description)
            return Answer::died;
        if (message->progress) {
            if (!token.isCancelled())
                postProgress(progress, message->progress->fraction, message->progress->stage);
        } else if (message->result) {
            result = *message->result;
            return Answer::answered;
        }
    }
}

QString ItemWorkers::run(worker::Operation operation, const JobPlan &plan, const std::vector<File> &files, JobToken &token,
                         const ProgressCallback &progress, const AheadPlanner &planAhead)
{
    return runItem(operation, plan, {}, files, token, progress, planAhead);
}

QString ItemWorkers::runProcessorPass(const JobPlan &plan, int pass, const std::vector<File> &files, JobToken &token,
                                      const ProgressCallback &progress)
{
    return runItem(worker::Operation::processorUpscale, plan, {}, files, token, progress, {}, pass);
}

QString ItemWorkers::runItem(worker::Operation operation, const JobPlan &plan, const QRectF &region,
                             const std::vector<File> &files, JobToken &token, const ProgressCallback &progress,
                             const AheadPlanner &planAhead, int pass)
{
    worker::Request request;
    request.operation = operation;
    request.plan = plan.toBytes();
    request.region = region;
    request.pass = pass;
    // The processors are shared between the AI passes running at once, each worker its part.
    const bool processorPass = operation == worker::Operation::processorUpscale;
    if (processorPass) {
        std::lock_guard guard(m_lock);
        ++m_processorPasses;
        request.threads = std::max(1, affinityProcessors() / m_processorPasses);
    }
    const auto passDone = qScopeGuard([&] {
        if (!processorPass)
            return;
        std::lock_guard guard(m_lock);
        --m_processorPasses;
    });
    // The model runs at a few seconds of processor time a megapixel on one core: far longer than
    // decoding, and by every thread at once.
    const std::int64_t passPixels =
            processorPass && pass >= 0 && pass < plan.passOutputSizes.size() ? pixelsOf(plan.passOutputSizes[pass]) : 0;
    std::vector<Descriptor> opened;
    const auto removeOutputs = [&files] {
        for (const File &file : files) {
            if (file.output && file.descriptor < 0)
                PathNames::removeFile(file.path);
        }
    };
    // Before the item runs again in another worker.
    const auto emptyOutputs = [&request] {
        for (const worker::WorkerFile &file : request.files) {
            if (file.output) {
                (void)::ftruncate(file.descriptor, 0);
                (void)::lseek(file.descriptor, 0, SEEK_SET);
            }
        }
    };
    int sourceFd = -1;
    for (const File &file : files) {
        if (file.descriptor >= 0) {
            request.files.push_back({file.path, file.output, file.descriptor});
            continue;
        }
        const QByteArray name = PathNames::nativePath(file.path);
        const int fd = file.output ? ::open(name.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                                   : ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            removeOutputs();
            if (!file.output)
                throw JobError::unreadableImage(file.path);
            throw JobError::processFailed(QStringLiteral("Cannot create '%1': %2.")
                                                  .arg(QFileInfo(file.path).fileName(),
                                                       QString::fromLocal8Bit(std::strerror(errno))));
        }
        opened.emplace_back(fd);
        if (!file.output && sourceFd < 0)
            sourceFd = fd;
        request.files.push_back({file.path, file.output, fd});
    }
    // A worker never holds a writable descriptor of a file it does not own: it writes each output
    // into a memory file of its own, copied out once it is done.
    std::vector<std::pair<std::size_t, int>> staged; // request.files' index, the real output
    for (std::size_t i = 0; i < request.files.size(); ++i) {
        if (request.files[i].output && !isMemoryFile(request.files[i].descriptor))
            staged.emplace_back(i, request.files[i].descriptor);
    }

    Kind kind = kindFor(operation, plan, sourceFd);
    // Planned once, while the first worker given the item runs it.
    std::optional<std::optional<JobPlan>> next;
    for (int attempt = 0;; ++attempt) {
        std::vector<Descriptor> memory;
        for (const auto &[index, target] : staged) {
            memory.emplace_back(::memfd_create("output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
            if (memory.back().fd < 0) {
                removeOutputs();
                throw JobError::processFailed(QStringLiteral("Cannot stage the output: %1.")
                                                      .arg(QString::fromLocal8Bit(std::strerror(errno))));
            }
            request.files[index].descriptor = memory.back().fd;
        }
        std::unique_ptr<Worker> worker = takeWorker(kind, plan.sourcePath);
        {
            std::lock_guard guard(m_lock);
            worker->limits.processorSeconds =
                    int(std::min<std::int64_t>(m_timeLimits.processorSeconds + request.threads * passPixels / 1000,
                                               std::numeric_limits<int>::max() / 2));
        }
        worker->limits.engineBytes = processorPass ? std::int64_t(2) << 30 : 0;
        worker->allowance = allowanceFor(plan) + std::chrono::milliseconds(passPixels);
        worker->limits.apply(worker->pid, plan);
        if (token.registerProcess(worker->process)) {
            returnWorker(std::move(worker));
            removeOutputs();
            throw JobError::cancelled();
        }
        worker::Result result;
        const auto readNextAhead = [&, &current = *worker] {
            if (operation != worker::Operation::precisionResize || !planAhead || token.isCancelled())
                return;
            if (!next)
                next = planAhead();
            if (*next && sendAhead(current, plan, **next)) {
                const std::chrono::milliseconds more = allowanceFor(**next);
                current.deadline += more;
                current.allowance += more;
            }
        };
        const Answer answer = runIn(*worker, request, token, progress, result, readNextAhead);
        token.clearProcessIfMatches(worker->process.get());
        if (answer == Answer::answered) {
            returnWorker(std::move(worker));
            if (result.needsLibvips && kind == Kind::lean) {
                kind = Kind::libvips;
                emptyOutputs();
                continue;
            }
            if (result.error) {
                removeOutputs();
                throw *result.error;
            }
            try {
                for (std::size_t i = 0; i < staged.size(); ++i)
                    publishStaged(memory[i].fd, staged[i].second);
            } catch (const JobError &) {
                removeOutputs();
                throw;
            }
            return result.note;
        }

        // The worker is gone: killed by a cancel, by its filter or limits, or crashed. One that
        // died while idle gets a fresh successor; one that died on this item fails it.
        worker->process->stopAndReap(std::chrono::milliseconds(0));
        const std::optional<int> status = worker->process->waitStatus();
        {
            std::lock_guard guard(m_lock);
            std::erase(m_busy, worker->pid);
        }
        const pid_t pid = worker->pid;
        const std::chrono::milliseconds allowance = worker->allowance;
        if (!worker->output.isEmpty())
            qCWarning(workerLog, "worker %d: %s", int(pid), worker->output.trimmed().constData());
        worker.reset();
        if (token.isCancelled()) {
            removeOutputs();
            throw JobError::cancelled();
        }
        if (answer == Answer::overdue) {
            removeOutputs();
            throw JobError::processFailed(overdueMessage(allowance));
        }
        if (answer == Answer::notDelivered && attempt == 0)
            continue; // it had ended before it was given the item
        // A library that loads part of itself on first use (a codec module or a configuration file)
        // meets the filter: once more in a worker that loaded everything before lock-down.
        if (status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSYS && kind != Kind::modules
            && kind != Kind::processor) {
            qCInfo(workerLog, "worker %d met its filter; the item runs again in a worker with every codec loaded",
                   int(pid));
            kind = Kind::modules;
            emptyOutputs();
            continue;
        }
        removeOutputs();
        if (processorPass && status && WIFSIGNALED(*status) && WTERMSIG(*status) != SIGXCPU
            && WTERMSIG(*status) != SIGXFSZ)
            throw JobError::processFailed(
                    QStringLiteral("The processor AI engine stopped (signal %1); the image was not processed.")
                            .arg(WTERMSIG(*status)));
        throw JobError::processFailed(stoppedMessage(status.value_or(0)));
    }
}

} // namespace quorel
