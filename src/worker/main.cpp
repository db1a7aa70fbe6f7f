// quorel-resizer-worker: decodes, resamples and encodes items for the engine, one at a time, in a
// process that can no longer open a file, make a socket or start a program. Its stdin is a socket
// to the engine; requests carry the descriptors of the files an item reads and writes.
#include "codec/ImageFormat.h"
#include "codec/ImageHeader.h"
#include "codec/MetadataBlocks.h"
#include "codec/RgbaImage.h"
#include "codec/VipsCodec.h"
#include "engine/JobError.h"
#include "engine/JobPlan.h"
#include "engine/JobSteps.h"
#include "engine/NormalizedInput.h"
#include "engine/PathNames.h"
#include "engine/PrecisionReduction.h"
#include "engine/PrecisionResize.h"
#include "engine/SourceDescription.h"
#include "engine/WorkerProtocol.h"
#include "upscaler/JobToken.h"
#include "worker/ProcessorPass.h"
#include "worker/Sandbox.h"
#include "resample/Resample.h"

#include <QDataStream>
#include <QFile>
#include <QRectF>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

using namespace quorel;

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer stops the world with ptrace when the process ends, which the filter forbids.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
#endif

#if defined(__SANITIZE_THREAD__)
// A report, even one the suppressions then drop, reads the module list and debug information from
// files, which a confined worker can no longer open: it would end the worker. The races left to
// report here are libvips' and GLib's, which the suppressions name; our own threaded code is
// checked in the tests' own processes.
extern "C" const char *__tsan_default_options()
{
    return "report_bugs=0";
}
#endif

namespace {

constexpr int kSocket = STDIN_FILENO;

// A memory file holding the first half of `fd`'s bytes; -1 if it cannot be made.
int truncatedCopy(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size < 2)
        return -1;
    std::vector<char> bytes(std::size_t(status.st_size / 2));
    const int copy = ::memfd_create("warm-up-damaged", MFD_CLOEXEC);
    if (copy < 0)
        return -1;
    if (::pread(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())
        || ::write(copy, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::lseek(copy, 0, SEEK_SET) != 0) {
        ::close(copy);
        return -1;
    }
    return copy;
}

// Every encoder and decoder libvips reaches through a module or a plug-in (ImageMagick's coders,
// libheif's codecs, their configuration files) loads on first use, by opening files. Used once
// here on a tiny picture in memory, before lock-down, so an item never has to.
void warmUp(const codec::VipsCodec &vips, PathNames::ConfinedFiles &files, bool modules)
{
    codec::RgbaImage image = codec::RgbaImage::allocate(8, 8);
    if (!image.pixels)
        return;
    std::memset(image.pixels.get(), 0x80, std::size_t(image.byteCount()));
    std::vector<codec::EncoderType> warmed{codec::EncoderType::png};
    if (!modules) {
        warmed.push_back(codec::EncoderType::bmp);
        warmed.push_back(codec::EncoderType::heic);
    }
    for (const codec::ImageFormat &format : codec::imageFormats()) {
        // One picture per codec: HEIC and HEIF share theirs.
        if (std::find(warmed.begin(), warmed.end(), format.encoder) != warmed.end())
            continue;
        warmed.push_back(format.encoder);
        const QString name = QStringLiteral("warm-up.") + QLatin1String(format.extensions[0]);
        const int fd = ::memfd_create("warm-up", MFD_CLOEXEC);
        if (fd < 0)
            continue;
        files.addOutput(name, ::dup(fd));
        const bool encoded = vips.encodeImage(image, name, QLatin1String(format.extensions[0]), 50, nullptr).ok;
        files.clear();
        // The first half of them, for the decoder's way out of a damaged file: ImageMagick reads
        // the text of its messages from a file of its own the first time it reports one.
        const int damaged = modules && encoded ? truncatedCopy(fd) : -1;
        // The same bytes again, decoded.
        if (encoded && files.addSource(name, fd)) {
            if (const std::optional<codec::ImageHeader> header = vips.readHeader(name, nullptr))
                (void)vips.decodeUpright(name, *header);
        } else if (!encoded) {
            ::close(fd);
        }
        files.clear();
        if (damaged >= 0 && files.addSource(name, damaged)) {
            if (const std::optional<codec::ImageHeader> header = vips.readHeader(name, nullptr))
                (void)vips.decodeUpright(name, *header);
        }
        files.clear();
    }
}

// Exiv2 sets itself up on first use: a JPEG whose EXIF names a camera and a date, read once
// before lock-down so that no file's capture summary is the first.
void warmUpMetadata()
{
    static constexpr char kJpeg[] = "\xff\xd8\xff\xe1\x00\x42\x45\x78\x69\x66\x00\x00\x49\x49\x2a\x00"
                                    "\x08\x00\x00\x00\x02\x00\x0f\x01\x02\x00\x04\x00\x00\x00\x41\x62"
                                    "\x63\x00\x03\x90\x02\x00\x14\x00\x00\x00\x26\x00\x00\x00\x00\x00"
                                    "\x00\x00\x32\x30\x32\x34\x3a\x30\x35\x3a\x30\x33\x20\x31\x34\x3a"
                                    "\x32\x31\x3a\x30\x30\x00\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00"
                                    "\xff\xd9";
    const codec::SourceMetadataBlocks read = codec::readMetadataBlocks(QByteArrayView(kJpeg, sizeof kJpeg - 1));
    (void)codec::captureSummary(codec::captureDetails(read.blocks));
}

bool sameFile(int first, int second)
{
    struct stat a {}, b {};
    return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino
           && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The next item, read and reduced while the current one is encoded. Its source stays in the file
// table past the current item; its own request then takes the reduction, and the source is
// released once that request is done.
struct Ahead {
    std::unique_ptr<PreparedReduction> reduction = std::make_unique<PreparedReduction>();
    QString sourcePath;

    void drop(PathNames::ConfinedFiles &files)
    {
        reduction->discard();
        if (!sourcePath.isEmpty())
            files.remove(std::exchange(sourcePath, QString()));
    }

    void start(worker::Request &request, PathNames::ConfinedFiles &files)
    {
        drop(files);
        const std::optional<JobPlan> plan = JobPlan::fromBytes(request.plan);
        if (!plan || request.files.size() != 1 || request.files[0].output || request.files[0].path != plan->sourcePath) {
            for (const worker::WorkerFile &file : request.files)
                ::close(file.descriptor);
            return;
        }
        if (!files.addSource(plan->sourcePath, request.files[0].descriptor, true))
            return;
        sourcePath = plan->sourcePath;
        reduction->prepare(*plan);
    }

    // The reduction made for `file` if it is the very file read ahead, now the current item's.
    std::unique_ptr<PreparedReduction> takeFor(const worker::WorkerFile &file, PathNames::ConfinedFiles &files)
    {
        if (sourcePath.isEmpty() || file.path != sourcePath)
            return nullptr;
        const std::optional<PathNames::ConfinedFiles::Entry> kept = files.find(sourcePath);
        if (!kept || !sameFile(kept->descriptor, file.descriptor)) {
            drop(files);
            return nullptr;
        }
        ::close(file.descriptor);
        files.release(std::exchange(sourcePath, QString()));
        return std::exchange(reduction, std::make_unique<PreparedReduction>());
    }
};

Ahead ahead;
// The threads that were alive at lock-down, for the escape probe that runs code on one of them.
std::vector<worker::Lockdown::Thread> poolThreads;
bool probeOnPoolThread = false;
// Started with kProcessorEngineArgument: the engine is warmed up and may generate code.
bool processorEngine = false;
// A message that came while an item ran and was not the next item's: the main loop's next.
std::optional<worker::Message> postponed;

// Listens for the next item from the moment the current one has only its encoding left: the
// engine sends it once it has planned it, which may be after a quick item got there.
class AheadListener {
public:
    explicit AheadListener(PathNames::ConfinedFiles &files) : m_files(files) {}
    ~AheadListener()
    {
        if (!m_thread.joinable())
            return;
        const std::uint64_t one = 1;
        (void)!::write(stopSignal(), &one, sizeof one);
        m_thread.join();
        std::uint64_t count = 0;
        (void)!::read(stopSignal(), &count, sizeof count);
    }
    AheadListener(const AheadListener &) = delete;
    AheadListener &operator=(const AheadListener &) = delete;

    void start()
    {
        if (postponed || stopSignal() < 0)
            return;
        // Already there: no thread for it.
        pollfd socket{kSocket, POLLIN, 0};
        if (::poll(&socket, 1, 0) == 1) {
            receive(m_files);
            return;
        }
        try {
            m_thread = std::thread([this] {
                pollfd watched[2] = {{kSocket, POLLIN, 0}, {stopSignal(), POLLIN, 0}};
                while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
                }
                if (watched[0].revents && !watched[1].revents)
                    receive(m_files);
            });
        } catch (const std::system_error &) {
            // Read in its own turn.
        }
    }

    // Made before lock-down.
    static int stopSignal()
    {
        static const int fd = ::eventfd(0, EFD_CLOEXEC);
        return fd;
    }

private:
    static void receive(PathNames::ConfinedFiles &files)
    {
        std::optional<worker::Message> message = worker::receiveMessage(kSocket);
        if (message && message->request && message->request->operation == worker::Operation::prepareAhead)
            ahead.start(*message->request, files);
        else
            postponed = std::move(message);
    }

    PathNames::ConfinedFiles &m_files;
    std::thread m_thread;
};

// Runs `probe` on a libvips thread, through a signal whose handler runs on the thread it is sent
// to, and waits for it. Returns only if the probe came back (the filter let it through); throws if
// no such thread exists.
void (*poolThreadProbe)() = nullptr;
std::atomic_bool poolThreadProbed = false;
void runOnPoolThread(void (*probe)())
{
    const auto thread = std::find_if(poolThreads.begin(), poolThreads.end(), [](const worker::Lockdown::Thread &t) {
        return t.name.startsWith(QLatin1String("libvips"));
    });
    if (thread == poolThreads.end())
        throw JobError::processFailed(QStringLiteral("No libvips thread was alive at lock-down."));
    poolThreadProbe = probe;
    struct sigaction action {};
    action.sa_handler = [](int) {
        poolThreadProbe();
        poolThreadProbed = true;
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    if (::syscall(SYS_tgkill, ::getpid(), thread->tid, SIGUSR1) != 0)
        throw JobError::processFailed(QStringLiteral("The libvips thread has ended."));
    for (int waited = 0; !poolThreadProbed && waited < 10'000; ++waited) {
        const timespec millisecond{0, 1'000'000};
        ::nanosleep(&millisecond, nullptr);
    }
    if (!poolThreadProbed)
        throw JobError::processFailed(QStringLiteral("The libvips thread did not run the probe."));
}

void openFile()
{
    if (std::FILE *file = std::fopen("/etc/hostname", "r"))
        std::fclose(file);
}

// The call the system-call probe makes, with zero arguments, which make any of them harmless if
// let through.
long probedSystemCall = -1;
pid_t workerPid = 0;
void makeProbedSystemCall()
{
    (void)::syscall(probedSystemCall, 0, 0, 0, 0, 0, 0);
    // A fork the filter let through: the new process must not go on as a worker.
    if (::getpid() != workerPid)
        ::_exit(0);
}

worker::Result handle(const worker::Request &request, PathNames::ConfinedFiles &files, bool escapeProbes)
{
    worker::Result result;
    // Dropped, with any work left on it, before the item's files are closed.
    std::unique_ptr<PreparedReduction> prepared;
    for (const worker::WorkerFile &file : request.files) {
        if (!file.output && !prepared && (prepared = ahead.takeFor(file, files)))
            continue;
        if (file.output)
            files.addOutput(file.path, file.descriptor);
        else if (!files.addSource(file.path, file.descriptor)) {
            result.error = JobError::unreadableImage(file.path);
            return result;
        }
    }
    // Another item came than the one read ahead.
    ahead.drop(files);
    const std::optional<JobPlan> plan = JobPlan::fromBytes(request.plan);
    if (!plan) {
        result.error = JobError::processFailed(QStringLiteral("The image decoder was given a plan it cannot read."));
        return result;
    }
    const ProgressCallback progress = [](double fraction, const QString &stage) {
        worker::sendProgress(kSocket, {fraction, stage});
    };
    (void)codec::takeMissedVipsCodec();
    try {
        switch (request.operation) {
        case worker::Operation::precisionResize: {
            AheadListener listener(files);
            PrecisionOverlap overlap;
            overlap.prepared = prepared.get();
            overlap.encodingStarts = [&listener] { listener.start(); };
            JobPlan item = *plan;
            if (item.metadataFromWorker)
                readPlanMetadata(item);
            QStringList notes{item.metadataNote, runPrecisionResize(item, JobToken(), progress, overlap)};
            notes.removeAll(QString());
            result.note = notes.join(QLatin1Char(' '));
            break;
        }
        case worker::Operation::prepareAhead:
        case worker::Operation::describeSources:
            break; // not an item: handled where it is received
        case worker::Operation::thumbnail: {
            const codec::VipsCodec *vips = codec::vipsCodec();
            QFile output;
            if (!vips || !plan->target || !PathNames::openForWriting(output, plan->resultPath)
                || !vips->writeThumbnail(plan->sourcePath, int(plan->target->width), output))
                throw JobError::unreadableImage(plan->sourcePath);
            break;
        }
        case worker::Operation::displayImage:
        case worker::Operation::displayRegion: {
            const codec::VipsCodec *vips = codec::vipsCodec();
            if (!vips || !plan->target)
                throw JobError::unreadableImage(plan->sourcePath);
            // Read here: the library's own reader cannot reach libvips once the worker is confined.
            const std::optional<codec::ImageHeader> header = codec::readImageHeader(plan->sourcePath);
            const QSize maxPx(int(plan->target->width), int(plan->target->height));
            QFile output;
            if (!PathNames::openForWriting(output, plan->resultPath))
                throw JobError::processFailed(QStringLiteral("The image could not be handed over."));
            const bool written = request.operation == worker::Operation::displayImage
                                         ? vips->writeDisplayImage(plan->sourcePath, header,
                                                                   std::max(maxPx.width(), maxPx.height()), output)
                                         : header
                                                   && vips->writeDisplayRegion(plan->sourcePath, *header,
                                                                               request.region, maxPx, output);
            if (!written)
                throw JobError::unreadableImage(plan->sourcePath);
            break;
        }
        case worker::Operation::readMetadata: {
            JobPlan item = *plan;
            readPlanMetadata(item);
            QFile output;
            if (!PathNames::openForWriting(output, plan->resultPath) || output.write(item.toBytes()) < 0
                || !output.flush())
                throw JobError::processFailed(QStringLiteral("The metadata could not be handed over."));
            break;
        }
        case worker::Operation::normalizeInput:
            writeNormalizedInput(plan->sourcePath, normalizedInputPath(plan->workDir));
            break;
        case worker::Operation::transcode:
            result.note = runTranscodeStep(*plan);
            break;
        case worker::Operation::processorUpscale:
            if (!processorEngine)
                throw JobError::processFailed(QStringLiteral("This image decoder has no AI engine."));
            result.note = worker::runProcessorPass(*plan, request.pass, request.threads, files, progress);
            break;
        case worker::Operation::executableFileMappingProbe:
            if (escapeProbes && !request.files.empty()) {
                const std::optional<PathNames::ConfinedFiles::Entry> file = files.find(request.files.back().path);
                if (file)
                    (void)!::write(file->descriptor, "probe", 5); // an output, as a done item has
                void *const mapped =
                        file ? ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file->descriptor, 0)
                             : MAP_FAILED;
                result.note = mapped == MAP_FAILED ? QStringLiteral("refused") : QStringLiteral("mapped");
            }
            break;
        case worker::Operation::escapeProbeOpen:
            if (escapeProbes)
                (void)std::fopen("/etc/hostname", "r");
            break;
        case worker::Operation::escapeProbeSocket:
            if (escapeProbes)
                (void)::socket(AF_INET, SOCK_STREAM, 0);
            break;
        case worker::Operation::escapeProbeOpenOnPoolThread:
            if (escapeProbes) {
                runOnPoolThread(openFile);
                throw JobError::processFailed(QStringLiteral("A libvips thread opened a file."));
            }
            break;
        case worker::Operation::escapeProbeSystemCall:
            if (escapeProbes && probedSystemCall >= 0) {
                if (probeOnPoolThread)
                    runOnPoolThread(makeProbedSystemCall);
                else
                    makeProbedSystemCall();
                throw JobError::processFailed(QStringLiteral("System call %1 was let through.").arg(probedSystemCall));
            }
            break;
        case worker::Operation::stallProbe:
            if (escapeProbes) {
                progress(0.5, QStringLiteral("Stalled"));
                for (;;)
                    ::ppoll(nullptr, 0, nullptr, nullptr);
            }
            break;
        case worker::Operation::descriptorProbe:
        case worker::Operation::takenOverProbe: {
            if (!escapeProbes)
                break;
            // The socket, the item's files and a pipe: all a worker could hand out.
            std::vector<int> held{kSocket};
            for (const worker::WorkerFile &file : request.files) {
                if (const std::optional<PathNames::ConfinedFiles::Entry> entry = files.find(file.path))
                    held.push_back(entry->descriptor);
            }
            int pipe[2];
            if (::pipe2(pipe, O_CLOEXEC) == 0)
                held.insert(held.end(), {pipe[0], pipe[1]});
            for (int i = 0, count = int(held.size()); i < 40 - count; ++i)
                held.push_back(::dup(held[std::size_t(i) % held.size()]));
            // Bytes of each kind of message the engine reads, as a taken-over worker would make them.
            const auto bytesOf = [](quint8 kind, const auto &write) {
                QByteArray bytes;
                QDataStream out(&bytes, QIODevice::WriteOnly);
                out.setVersion(QDataStream::Qt_6_0);
                out << kind;
                write(out);
                return bytes;
            };
            const auto sendWith = [&held](const QByteArray &bytes) {
                iovec part{const_cast<char *>(bytes.constData()), std::size_t(bytes.size())};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * worker::kMaxFilesPerRequest)] = {};
                msghdr message{};
                message.msg_iov = &part;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = CMSG_SPACE(sizeof(int) * held.size());
                cmsghdr *header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof(int) * held.size());
                std::memcpy(CMSG_DATA(header), held.data(), sizeof(int) * held.size());
                (void)::sendmsg(kSocket, &message, MSG_NOSIGNAL);
            };
            // A request for one file per descriptor, as the engine's own requests are made.
            const QByteArray asRequest = bytesOf(1, [&](QDataStream &out) {
                out << quint8(worker::Operation::precisionResize) << request.plan << quint32(held.size());
                for (std::size_t i = 0; i < held.size(); ++i)
                    out << QStringLiteral("file %1").arg(i) << false;
                out << QRectF();
            });
            if (request.operation == worker::Operation::takenOverProbe) {
                if (const std::optional<PathNames::ConfinedFiles::Entry> out =
                            request.files.empty() ? std::nullopt : files.find(request.files.back().path))
                    (void)!::write(out->descriptor, "probe", 5); // an output, as a done item has
                worker::sendResult(kSocket, {});
                while (std::optional<worker::Message> next = worker::receiveMessage(kSocket)) {
                    if (next->request) {
                        for (const worker::WorkerFile &file : next->request->files)
                            ::close(file.descriptor);
                    }
                    sendWith(asRequest);
                }
                std::_Exit(0);
            }
            const QString kind =
                    request.files.empty()
                            ? QString()
                            : request.files.back().path.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0);
            if (kind == QLatin1String("progress"))
                sendWith(bytesOf(2, [](QDataStream &out) { out << 0.5 << QStringLiteral("Decoding image..."); }));
            else if (kind == QLatin1String("result"))
                sendWith(bytesOf(3, [](QDataStream &out) { out << false << QString() << false; }));
            else if (kind == QLatin1String("description"))
                sendWith(bytesOf(4, [](QDataStream &out) { out << false << false << QString() << QString(); }));
            else
                sendWith(asRequest);
            break;
        }
        case worker::Operation::insaneAnswersProbe:
            if (escapeProbes) {
                for (const double fraction : {std::nan(""), HUGE_VAL, -HUGE_VAL, -0.5, 1.5, 0.25})
                    progress(fraction, QStringLiteral("Decoding\n\x1b[2J\u202e image"));
                progress(0.75, QString(30'000, QLatin1Char('s')));
                const QString insane =
                        QStringLiteral("line\nbreak\r\x1b]0;title\x07") + QString(20'000, QLatin1Char('n'));
                if (!request.files.empty() && request.files.back().path.endsWith(QLatin1String("/error.png")))
                    throw JobError::processFailed(insane);
                if (const std::optional<PathNames::ConfinedFiles::Entry> out =
                            request.files.empty() ? std::nullopt : files.find(request.files.back().path))
                    (void)!::write(out->descriptor, "probe", 5); // an output, as a done item has
                result.note = insane;
            }
            break;
        case worker::Operation::spinProbe:
            if (escapeProbes) {
                progress(0.5, QStringLiteral("Spinning"));
                volatile std::uint64_t turns = 0;
                for (;;)
                    turns = turns + 1;
            }
            break;
        case worker::Operation::rewriteAfterDoneProbe:
            if (escapeProbes && !request.files.empty()) {
                const std::optional<PathNames::ConfinedFiles::Entry> output = files.find(request.files.back().path);
                const int kept = output ? ::dup(output->descriptor) : -1;
                static constexpr char kHonest[] = "the output as it was when done";
                static constexpr char kLater[] = "written after";
                if (kept < 0 || ::pwrite(kept, kHonest, sizeof kHonest, 0) != ssize_t(sizeof kHonest))
                    break;
                worker::sendResult(kSocket, {});
                // By the next request the engine has certainly published the output.
                if (std::optional<worker::Message> next = worker::receiveMessage(kSocket); next && next->request) {
                    (void)!::pwrite(kept, kLater, sizeof kLater, 0);
                    for (const worker::WorkerFile &file : next->request->files) {
                        if (file.output)
                            (void)!::write(file.descriptor, "probe", 5);
                        ::close(file.descriptor);
                    }
                    worker::sendResult(kSocket, {});
                }
                std::_Exit(0);
            }
            break;
        case worker::Operation::doneWithoutOutputProbe:
            break;
        case worker::Operation::oversizedOutputProbe:
            if (escapeProbes && !request.files.empty()) {
                if (const std::optional<PathNames::ConfinedFiles::Entry> out = files.find(request.files.back().path)) {
                    const std::vector<char> block(1 << 20, 'x');
                    for (int written = 0; written < 1024; ++written)
                        (void)!::write(out->descriptor, block.data(), block.size());
                }
            }
            break;
        case worker::Operation::openDescriptorsProbe:
            if (escapeProbes) {
                if (const std::optional<PathNames::ConfinedFiles::Entry> out =
                            request.files.empty() ? std::nullopt : files.find(request.files.back().path))
                    (void)!::write(out->descriptor, "probe", 5); // an output, as a done item has
                for (int fd = 0; fd < 1024; ++fd) {
                    struct stat status {};
                    if (::fcntl(fd, F_GETFD) < 0 || ::fstat(fd, &status) != 0)
                        continue;
                    result.note += QStringLiteral("%1 %2 %3 %4;")
                                           .arg(fd)
                                           .arg(status.st_mode & S_IFMT, 0, 8)
                                           .arg(quint64(status.st_dev))
                                           .arg(quint64(status.st_ino));
                }
            }
            break;
        }
    } catch (const JobError &error) {
        result.error = error;
    } catch (const std::bad_alloc &) {
        result.error = JobError::processFailed(QStringLiteral("Not enough memory to process this image."));
    } catch (const std::exception &error) {
        result.error = JobError::processFailed(QString::fromLocal8Bit(error.what()));
    }
    result.needsLibvips = result.error.has_value() && codec::takeMissedVipsCodec();
    // A window's workers wait long between decodes: what a display decode freed goes back now
    // rather than staying for an item that may not come.
    if (request.operation == worker::Operation::displayImage || request.operation == worker::Operation::displayRegion)
        ::malloc_trim(0);
    return result;
}

// One answer per source as soon as it is read, so that a worker that dies costs the engine only
// the file it was reading.
bool describeSources(const worker::Request &request, PathNames::ConfinedFiles &files, bool escapeProbes)
{
    for (std::size_t i = 0; i < request.files.size(); ++i) {
        const worker::WorkerFile &file = request.files[i];
        worker::Description answer;
        (void)codec::takeMissedVipsCodec();
        // The same name twice would map two files as one.
        if (file.path == ahead.sourcePath)
            ahead.drop(files);
        if (files.addSource(file.path, file.descriptor)) {
            // A file to stop on, for the tests of a worker lost in the middle of a request.
            const std::optional<QByteArrayView> bytes = PathNames::confinedBytes(file.path);
            if (escapeProbes && bytes && bytes->startsWith(QByteArrayView(worker::kStallProbeBytes))) {
                for (;;)
                    ::ppoll(nullptr, 0, nullptr, nullptr);
            }
            try {
                answer.source = describeSource(file.path);
            } catch (const std::exception &) {
                // Out of memory: no header, no summary.
            }
            files.remove(file.path);
        }
        answer.needsLibvips = codec::takeMissedVipsCodec();
        if (!worker::sendDescription(kSocket, answer)) {
            for (std::size_t rest = i + 1; rest < request.files.size(); ++rest)
                ::close(request.files[rest].descriptor);
            return false;
        }
    }
    return worker::sendResult(kSocket, {});
}

} // namespace

int main(int argc, char **argv)
{
    bool libvips = false;
    bool escapeProbes = false;
    bool modules = false;
    bool foreignFilter = false;
    bool perThreadLandlock = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], worker::kLibvipsArgument) == 0)
            libvips = true;
        else if (std::strcmp(argv[i], worker::kModulesArgument) == 0)
            modules = true;
        else if (std::strcmp(argv[i], worker::kProcessorEngineArgument) == 0)
            processorEngine = true;
        else if (std::strcmp(argv[i], worker::kEscapeProbeArgument) == 0)
            escapeProbes = true;
        else if (std::strcmp(argv[i], worker::kForeignFilterProbeArgument) == 0)
            foreignFilter = true;
        else if (std::strcmp(argv[i], worker::kPerThreadLandlockArgument) == 0)
            perThreadLandlock = true;
        else if (std::strcmp(argv[i], worker::kOnPoolThreadProbeArgument) == 0)
            probeOnPoolThread = true;
        else if (std::strncmp(argv[i], worker::kSystemCallProbeArgument, std::strlen(worker::kSystemCallProbeArgument))
                 == 0)
            probedSystemCall = std::strtol(argv[i] + std::strlen(worker::kSystemCallProbeArgument), nullptr, 10);
    }

    // One malloc arena: the C library reads /proc/sys/vm/overcommit_memory the first time a
    // thread's own arena shrinks, which after lock-down would be an open() and the end of the worker.
    ::mallopt(M_ARENA_MAX, 1);
    // Item after item needs buffers of the same few sizes, megabytes each. Kept once freed rather
    // than handed back and faulted in again: a batch of photos otherwise took ten times the page
    // faults and half again the processor time of the same work in one process.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);

    static PathNames::ConfinedFiles files;
    if (libvips) {
        // libvips' vector paths compile code at run time through a temporary file (liborc), which
        // after lock-down is an open() and the end of the worker; a worker makes no machine code.
        ::setenv("VIPS_NOVECTOR", "1", 1);
        // Without them libvips starts with its own formats only; a file that needs a module then
        // meets the filter and runs again in a worker that has them.
        if (!modules)
            codec::deferVipsFormatModules();
        const codec::VipsCodec *vips = codec::vipsCodec();
        if (!vips) {
            std::fprintf(stderr, "quorel-resizer-worker: libquorel-vips cannot be loaded\n");
            return 3;
        }
        vips->confineTo(&files);
        PathNames::confineTo(&files);
        warmUp(*vips, files, modules);
    }
    PathNames::confineTo(&files);
    (void)resample::processorCount();
    (void)AheadListener::stopSignal();
    // Dates in EXIF are read and written in local time; the C library loads the zone file once.
    // Named in TZ, it is not looked at again: unnamed, every mktime() would stat and reopen it.
    if (!std::getenv("TZ"))
        ::setenv("TZ", ":/etc/localtime", 1);
    ::tzset();
    warmUpMetadata();
    if (processorEngine)
        worker::warmUpProcessorEngine();

    workerPid = ::getpid();
    if (escapeProbes && foreignFilter)
        worker::startThreadWithForeignFilter();
    // Every thread alive now (libvips' pool keeps the warm-up's for a while) is confined with this
    // one; a worker with any thread left unconfined does not serve.
    QString error;
    const std::optional<worker::Lockdown> lockdown =
            worker::lockDown(&error, escapeProbes && perThreadLandlock, processorEngine);
    if (!lockdown) {
        std::fprintf(stderr, "quorel-resizer-worker: cannot lock down: %s\n", qPrintable(error));
        return worker::kLockDownFailedStatus;
    }
    if (!lockdown->landlock)
        std::fprintf(stderr, "quorel-resizer-worker: this kernel has no Landlock; the system call filter alone "
                             "keeps this worker from the file system\n");
    poolThreads = lockdown->otherThreads;

    for (;;) {
        std::optional<worker::Message> message =
                postponed ? std::exchange(postponed, std::nullopt) : worker::receiveMessage(kSocket);
        if (!message)
            break;
        if (!message->request)
            return 5;
        if (message->request->operation == worker::Operation::prepareAhead) {
            // It came after the item it was sent with: read it now, the engine is planning.
            ahead.start(*message->request, files);
            continue;
        }
        if (message->request->operation == worker::Operation::describeSources) {
            if (!describeSources(*message->request, files, escapeProbes))
                break;
            files.clear();
            continue;
        }
        const worker::Result result = handle(*message->request, files, escapeProbes);
        files.clear();
        if (!worker::sendResult(kSocket, result))
            break;
    }
    ahead.drop(files);
    return 0;
}
