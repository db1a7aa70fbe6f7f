// The worker's confinement holds on every thread it has, the libvips pool's threads kept from its
// warm-up included, and a worker that cannot confine one of them does not serve.
#include "engine/ItemWorkers.h"
#include "engine/JobError.h"
#include "engine/JobPlan.h"

#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <signal.h>
#include <sys/syscall.h>

#include <functional>
#include <set>

using namespace quorel;

namespace {

struct ThreadState {
    int threads = 0;
    QStringList unconfined; // "<tid> <name>: Seccomp <n>, NoNewPrivs <n>"
};

// What /proc says of each thread of `pid`.
ThreadState threadStateOf(pid_t pid)
{
    ThreadState state;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue; // ended since
        QString name, seccomp, noNewPrivileges;
        for (const QByteArray &line : status.readAll().split('\n')) {
            const QString text = QString::fromUtf8(line);
            const QString value = text.section(QLatin1Char(':'), 1).trimmed();
            if (text.startsWith(QLatin1String("Name:")))
                name = value;
            else if (text.startsWith(QLatin1String("Seccomp:")))
                seccomp = value;
            else if (text.startsWith(QLatin1String("NoNewPrivs:")))
                noNewPrivileges = value;
        }
        ++state.threads;
        if (seccomp != QLatin1String("2") || noNewPrivileges != QLatin1String("1"))
            state.unconfined
                    << QStringLiteral("%1 %2: Seccomp %3, NoNewPrivs %4").arg(tid, name, seccomp, noNewPrivileges);
    }
    return state;
}

class WorkerSandboxTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    void useWorker(const QStringList &arguments)
    {
        m_workers.setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM),
                             QStringList{QString::fromLatin1(worker::kEscapeProbeArgument)} + arguments);
    }

    JobPlan planFor(const QString &source)
    {
        JobSettings settings;
        settings.mode = ProcessingMode::precisionResize;
        settings.resizeDimensionMode = ResizeDimensionMode::percentage;
        settings.percentageScale = 50;
        settings.outputFormat = OutputFormat::png;
        return planJob(source, settings, m_dir.filePath(QStringLiteral("out.png")),
                       m_dir.filePath(QStringLiteral("work")), std::nullopt);
    }

    QString writeSource(const QString &name, int width, int height,
                        const std::function<void(const vips::VImage &, const char *)> &save)
    {
        const QString path = m_dir.filePath(name);
        // Noise, so every codec has real work for its threads.
        const vips::VImage image = (vips::VImage::gaussnoise(width, height) * 0.5 + 128)
                                           .cast(VIPS_FORMAT_UCHAR)
                                           .bandjoin({vips::VImage::xyz(width, height)[0].cast(VIPS_FORMAT_UCHAR),
                                                      vips::VImage::xyz(width, height)[1].cast(VIPS_FORMAT_UCHAR)});
        save(image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
             QFile::encodeName(path).constData());
        return path;
    }

    // The message of the JobError a run throws; empty when it succeeds.
    QString failureOf(worker::Operation operation, JobPlan plan, const QString &output,
                      const ProgressCallback &progress = {})
    {
        plan.resultPath = output;
        JobToken token;
        try {
            m_workers.run(operation, plan, {{plan.sourcePath, false}, {output, true}}, token, progress);
        } catch (const JobError &error) {
            return error.errorDescription();
        }
        return {};
    }

    QTemporaryDir m_dir;
    ItemWorkers m_workers;
};

TEST_F(WorkerSandboxTest, EveryThreadOfAWorkerIsConfinedWhileItDecodes)
{
    useWorker({});
    struct Case {
        const char *name;
        QString path;
    };
    const Case cases[] = {
            {"TIFF", writeSource(QStringLiteral("large.tif"), 3000, 2000,
                                 [](const vips::VImage &image, const char *path) { image.tiffsave(path); })},
            {"HEIC", writeSource(QStringLiteral("photo.heic"), 640, 480,
                                 [](const vips::VImage &image, const char *path) { image.heifsave(path); })},
            {"GIF", writeSource(QStringLiteral("drawing.gif"), 800, 600,
                                [](const vips::VImage &image, const char *path) { image.gifsave(path); })},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        QStringList unconfined;
        int mostThreads = 0;
        const auto look = [&](pid_t pid) {
            const ThreadState state = threadStateOf(pid);
            mostThreads = std::max(mostThreads, state.threads);
            unconfined << state.unconfined;
        };
        // Looked at on every progress report, while the item runs, and once it is done.
        const QString output = m_dir.filePath(QStringLiteral("out.png"));
        const QString failure =
                failureOf(worker::Operation::precisionResize, planFor(item.path), output, [&](double, const QString &) {
                    for (const pid_t pid : m_workers.busyWorkers())
                        look(pid);
                });
        ASSERT_EQ(failure, QString());
        ASSERT_TRUE(QFileInfo(output).size() > 0);
        for (const pid_t pid : m_workers.idleWorkers())
            look(pid);
        EXPECT_EQ(unconfined, QStringList());
        EXPECT_GT(mostThreads, 1) << "the decoders' threads were looked at";
    }
}

// Code an image gets to run on one of libvips' threads meets the same filter as the main thread,
// whichever way Landlock reached the other threads.
TEST_F(WorkerSandboxTest, CodeOnALibvipsThreadIsKilledByTheFilter)
{
    const QString source = writeSource(QStringLiteral("source.tif"), 256, 192,
                                       [](const vips::VImage &image, const char *path) { image.tiffsave(path); });
    std::vector<QStringList> ways{{}};
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own thread blocks every signal, so the one-by-one way cannot reach it (and
    // the worker rightly refuses to serve).
    ways.push_back({QString::fromLatin1(worker::kPerThreadLandlockArgument)});
#endif
    for (const QStringList &arguments : ways) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        useWorker(arguments);
        const QString output = m_dir.filePath(QStringLiteral("probe.png"));
        EXPECT_EQ(
                failureOf(worker::Operation::escapeProbeOpenOnPoolThread, planFor(source), output),
                QStringLiteral("The image could not be decoded safely: the decoder stopped (signal %1).").arg(SIGSYS));
        EXPECT_FALSE(QFileInfo::exists(output));

        const QString resized = m_dir.filePath(QStringLiteral("resized.png"));
        EXPECT_EQ(failureOf(worker::Operation::precisionResize, planFor(source), resized), QString());
        EXPECT_TRUE(QFileInfo(resized).size() > 0);
        m_workers.shutDown();
    }
}

// Every call the filter ends a worker for, made on its main thread and on a libvips thread: the
// worker is killed before the call does anything.
TEST_F(WorkerSandboxTest, EveryForbiddenCallKillsTheWorkerOnAnyThread)
{
    const QString source = writeSource(QStringLiteral("source.tif"), 64, 48,
                                       [](const vips::VImage &image, const char *path) { image.tiffsave(path); });
    const struct {
        const char *name;
        long number;
    } calls[] = {
            {"open", SYS_open},
            {"openat", SYS_openat},
            {"openat2", SYS_openat2},
            {"creat", SYS_creat},
            {"open_by_handle_at", SYS_open_by_handle_at},
            {"execve", SYS_execve},
            {"execveat", SYS_execveat},
            {"socket", SYS_socket},
            {"socketpair", SYS_socketpair},
            {"connect", SYS_connect},
            {"bind", SYS_bind},
            {"listen", SYS_listen},
            {"accept", SYS_accept},
            {"accept4", SYS_accept4},
            {"ptrace", SYS_ptrace},
            {"process_vm_readv", SYS_process_vm_readv},
            {"process_vm_writev", SYS_process_vm_writev},
            {"fork", SYS_fork},
            {"vfork", SYS_vfork},
            {"clone (a process)", SYS_clone},
            {"setrlimit", SYS_setrlimit},
            {"prlimit64", SYS_prlimit64},
    };
    const QString killed =
            QStringLiteral("The image could not be decoded safely: the decoder stopped (signal %1).").arg(SIGSYS);
    for (const auto &call : calls) {
        for (const bool onPoolThread : {false, true}) {
            SCOPED_TRACE(std::string(call.name) + (onPoolThread ? " on a libvips thread" : " on the main thread"));
            QStringList arguments{QString::fromLatin1(worker::kSystemCallProbeArgument) + QString::number(call.number)};
            if (onPoolThread)
                arguments << QString::fromLatin1(worker::kOnPoolThreadProbeArgument);
            useWorker(arguments);
            EXPECT_EQ(failureOf(worker::Operation::escapeProbeSystemCall, planFor(source),
                                m_dir.filePath(QStringLiteral("probe.png"))),
                      killed);
        }
    }
}

// The processor engine makes code at run time and keeps a pool of threads from before lock-down:
// a worker with it is confined as any other, every thread of its pool included, and no worker
// maps a file executable.
TEST_F(WorkerSandboxTest, AWorkerWithTheProcessorEngineIsConfinedAlike)
{
    const QString source = writeSource(QStringLiteral("source.tif"), 64, 48,
                                       [](const vips::VImage &image, const char *path) { image.tiffsave(path); });
    const QString killed =
            QStringLiteral("The image could not be decoded safely: the decoder stopped (signal %1).").arg(SIGSYS);
    for (const bool engine : {false, true}) {
        SCOPED_TRACE(engine ? "with the processor engine" : "without it");
        const QStringList arguments =
                engine ? QStringList{QString::fromLatin1(worker::kProcessorEngineArgument)} : QStringList{};
        useWorker(arguments);
        JobPlan plan = planFor(source);
        plan.resultPath = m_dir.filePath(QStringLiteral("mapped.png"));
        JobToken token;
        EXPECT_EQ(m_workers.run(worker::Operation::executableFileMappingProbe, plan,
                                {{plan.sourcePath, false}, {plan.resultPath, true}}, token, {}),
                  QStringLiteral("refused"));
        ASSERT_EQ(m_workers.idleWorkers().size(), 1u);
        const ThreadState threads = threadStateOf(m_workers.idleWorkers().front());
        EXPECT_EQ(threads.unconfined, QStringList());
        if (engine)
            EXPECT_GT(threads.threads, 1) << "the engine's pool was not started before lock-down";
        EXPECT_EQ(failureOf(worker::Operation::escapeProbeOpen, planFor(source),
                            m_dir.filePath(QStringLiteral("probe.png"))),
                  killed);
        useWorker(arguments
                  + QStringList{QString::fromLatin1(worker::kSystemCallProbeArgument) + QString::number(SYS_openat),
                                QString::fromLatin1(worker::kOnPoolThreadProbeArgument)});
        EXPECT_EQ(failureOf(worker::Operation::escapeProbeSystemCall, planFor(source),
                            m_dir.filePath(QStringLiteral("probe.png"))),
                  killed);
    }
}

// A thread that holds a filter of its own cannot be given the worker's: the worker ends before it
// reads anything, and the item fails rather than running anywhere unconfined.
TEST_F(WorkerSandboxTest, AWorkerThatCannotConfineEveryThreadDoesNotServe)
{
    useWorker({QString::fromLatin1(worker::kForeignFilterProbeArgument)});
    const QString source = writeSource(QStringLiteral("source.tif"), 64, 48,
                                       [](const vips::VImage &image, const char *path) { image.tiffsave(path); });
    const QString output = m_dir.filePath(QStringLiteral("out.png"));
    EXPECT_EQ(failureOf(worker::Operation::precisionResize, planFor(source), output),
              QStringLiteral("The image could not be decoded safely: the decoder could not be confined."));
    EXPECT_FALSE(QFileInfo::exists(output));
    EXPECT_TRUE(m_workers.idleWorkers().empty());
}

// A damaged file meets the decoders' own error paths, which load what they need before lock-down:
// the worker with every module (the last that is asked) answers that it has no header, and stays
// for the next file instead of being killed by the filter.
TEST_F(WorkerSandboxTest, ADamagedFileIsAnsweredByTheDecoderNotTheFilter)
{
    useWorker({});
    const QString path =
            writeSource(QStringLiteral("damaged.tif"), 300, 200, [](const vips::VImage &image, const char *to) {
                image.tiffsave(to, vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE));
            });
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.resize(file.size() / 2));
    file.close();

    const std::vector<SourceDescription> answers = m_workers.describeSources({path});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].header.has_value());
    EXPECT_EQ(m_workers.idleWorkers().size(), 1u) << "the worker that read it last is kept";
}

} // namespace
