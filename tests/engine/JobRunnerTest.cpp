#include "engine/JobRunner.h"

#include "RunnerTestSupport.h"
#include "codec/MetadataBlocks.h"
#include "engine/DeclaredSizePng.h"
#include "engine/Publish.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"
#include "upscaler/UpscalerSandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vips/vips8>

#include <exiv2/exiv2.hpp>

#include <QScopeGuard>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "engine/Publish.h"
#include <algorithm>
#include <atomic>

using namespace quorel;

using quorel::test::childProcessIds;
using quorel::test::waitUntil;
using quorel::test::writeFile;
using quorel::test::writePngDeclaring;
using quorel::test::writeTestImage;

namespace {

// What a test can observe of one job, filled in by the callbacks that startJob installs.
struct Job {
    // Empty until the completion callback has run, which is what the waits look for.
    std::optional<ItemOutcome> outcome;
    // True if the result came before processItem returned, as it does for settings that are
    // refused at once.
    bool completedDuringCall = false;
    // Fraction and stage text of each report, in order of arrival.
    QList<std::pair<double, QString>> reports;
    // Work folders that still existed when the result arrived.
    QStringList workFoldersAtCompletion;
};

// An empty list is the tests' sign that a job has cleaned up after itself.
QStringList workFoldersIn(const QString &folder)
{
    return QDir(folder).entryList({"quorel_work_*"}, QDir::Dirs | QDir::Hidden);
}

// Starts one item on the shared engine; the job fills in as its reports and result arrive.
std::shared_ptr<Job> startJob(const QString &sourcePath, ResizerOptions &options,
                              std::function<void(double)> onProgress = {})
{
    auto job = std::make_shared<Job>();
    auto inCall = std::make_shared<bool>(true);
    JobRunner::shared().processItem(
            sourcePath, options.values(),
            [job, onProgress](double fraction, const QString &stage) {
                job->reports.append({fraction, stage});
                if (onProgress)
                    onProgress(fraction);
            },
            [job, inCall](const ItemOutcome &outcome) {
                job->outcome = outcome;
                job->completedDuringCall = *inCall;
                job->workFoldersAtCompletion = workFoldersIn(QDir::tempPath());
            });
    *inCall = false;
    return job;
}

std::shared_ptr<Job> startJob(const ResizerItemPtr &item, ResizerOptions &options,
                              std::function<void(double)> onProgress = {})
{
    return startJob(item->sourcePath(), options, std::move(onProgress));
}

// Runs one item through the shared engine and waits for its completion. By its path, a source is
// not also read by the queue in the background.
template<typename Source>
Job runJob(const Source &source, ResizerOptions &options, std::function<void(double)> onProgress = {})
{
    const std::shared_ptr<Job> job = startJob(source, options, std::move(onProgress));
    EXPECT_TRUE(waitUntil([&] { return job->outcome.has_value(); }, std::chrono::minutes(3)));
    QCoreApplication::processEvents();
    return *job;
}

// The real upscaler on the CPU device (llvmpipe) on every machine, a GPU's or not; the test is
// skipped where there is none. The GPU engine is chosen, as Automatic would take our own there.
#define PIN_VULKAN_CPU_DEVICE(options)                                                                                 \
    do {                                                                                                               \
        const QString cpuDevice = quorel::test::vulkanCpuDeviceId();                                                   \
        if (cpuDevice.isEmpty())                                                                                       \
            GTEST_SKIP() << "no Vulkan CPU device (mesa-vulkan-drivers' llvmpipe)";                                    \
        (options).setGpuId(cpuDevice);                                                                                 \
        (options).setAIEngine(AIEngine::gpu);                                                                          \
    } while (false)

ResizerItemPtr itemFor(const QString &path)
{
    return ResizerItem::create(QUrl::fromLocalFile(path));
}

// A tmpfs of 16 KiB of its own, unmounted at the end of the test: a disk that is full (or, read
// only, refuses even root) for real. Mounting needs privileges; `mounted()` says whether it worked.
class SmallDisk {
public:
    explicit SmallDisk(unsigned long flags = 0)
        : m_point(QFile::encodeName(m_folder.path()))
    {
        // The caller's flags are added to the mount, which is how the read-only disk is made. The
        // size option caps the contents at 16 KiB.
        m_mounted = ::mount("tmpfs", m_point.constData(), "tmpfs", MS_NOSUID | MS_NODEV | flags, "size=16k") == 0;
        // Read at once, before another call can change errno. It means something only if the mount
        // failed.
        m_error = errno;
    }
    // A detached unmount succeeds even if a file on the disk is still open, so a failed test does
    // not leave the mount behind.
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_point.constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const char *error() const { return std::strerror(m_error); }
    QString path() const { return m_folder.path(); }
    QString filePath(const QString &name) const { return m_folder.filePath(name); }

private:
    // Declared before m_point, whose value is made from this path. It is also destroyed after the
    // destructor body has run, so the disk is unmounted before the folder is removed.
    QTemporaryDir m_folder;
    QByteArray m_point;
    bool m_mounted = false;
    int m_error = 0;
};

// Jobs work in the system temporary folder; point it somewhere we can inspect.
class JobRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previousTmp = qgetenv("TMPDIR");
        // Must happen before a job starts, since work folders are made wherever TMPDIR points at
        // that time.
        qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
    }
    void TearDown() override { qputenv("TMPDIR", m_previousTmp); }

    QStringList workFolders() const { return workFoldersIn(m_temp.path()); }

    // Work folders go here, while sources and results go to m_dir. Kept apart, a listing of m_dir
    // shows exactly what a user would find beside the photo.
    QTemporaryDir m_temp;
    QTemporaryDir m_dir;
    QByteArray m_previousTmp;
};

} // namespace

TEST_F(JobRunnerTest, PrecisionJobWritesBesideTheSourceAndRecordsTheResult)
{
    const QString source = m_dir.filePath("photo.jpg");
    ASSERT_TRUE(writeTestImage(source, 400, 300, 6));
    ResizerOptions options;
    options.setMode(ProcessingMode::precisionResize);
    options.setResizeDimensionMode(ResizeDimensionMode::percentage);
    options.setPercentageScale(50);
    const ResizerItemPtr item = itemFor(source);

    const Job job = runJob(item, options);
    ASSERT_TRUE(job.outcome->succeeded()) << job.outcome->errorDescription.toStdString();
    EXPECT_FALSE(job.completedDuringCall);
    const QString expected = m_dir.filePath("photo_enhanced.png");
    EXPECT_EQ(job.outcome->outputURL, QUrl::fromLocalFile(expected));
    // The source is stored as 400×300 with orientation 6, so it is 300×400 upright, and half of
    // that is 150×200. Ignoring the orientation would give 200×150.
    EXPECT_EQ(job.outcome->outputDimensions, QSizeF(150, 200));
    EXPECT_EQ(job.outcome->outputFileSize, QFileInfo(expected).size());
    EXPECT_GT(job.outcome->seconds.value_or(0), 0.0);
    EXPECT_EQ(job.reports.first(), std::make_pair(0.15, QString("Decoding image...")));
    // Gone before the result is handed over, so a caller that exits on the last result leaves nothing.
    EXPECT_EQ(job.workFoldersAtCompletion, QStringList());
}

TEST_F(JobRunnerTest, RefusalsAndFolderFailures)
{
    const QString source = m_dir.filePath("photo.png");
    ASSERT_TRUE(writeTestImage(source, 8, 8));
    ASSERT_TRUE(writeFile(m_dir.filePath("a file"), "x"));

    ResizerOptions spaces;
    spaces.setOutputDestination(OutputDestination::customFolder);
    // A path of nothing but spaces counts as no folder chosen. That needs no work to find out, so
    // the refusal arrives within the call.
    spaces.setCustomFolderPath("   ");
    const Job refused = runJob(itemFor(source), spaces);
    EXPECT_TRUE(refused.completedDuringCall);
    EXPECT_EQ(refused.outcome->errorDescription, "Please choose an output folder in Output Settings.");

    ResizerOptions unreachable;
    unreachable.setMode(ProcessingMode::precisionResize);
    unreachable.setOutputDestination(OutputDestination::customFolder);
    // The path leads through a plain file, so the folder cannot be created, whatever rights the
    // user running the test has.
    unreachable.setCustomFolderPath(m_dir.filePath("a file/inside"));
    const Job failed = runJob(itemFor(source), unreachable);
    EXPECT_TRUE(failed.outcome->errorDescription.startsWith(
            QString("Cannot write to the folder \u201C%1\u201D: ").arg(m_dir.filePath("a file/inside"))))
            << failed.outcome->errorDescription.toStdString();
    EXPECT_FALSE(failed.outcome->isCancellation);

    ResizerOptions unreadable;
    unreadable.setMode(ProcessingMode::precisionResize);
    // The name promises a PNG but the content is text, so the job gets as far as reading the image
    // and fails there. No output and no work folder may remain.
    ASSERT_TRUE(writeFile(m_dir.filePath("notes.png"), "text"));
    const Job broken = runJob(itemFor(m_dir.filePath("notes.png")), unreadable);
    EXPECT_EQ(broken.outcome->errorDescription, "Could not read image 'notes.png'.");
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("notes_enhanced.png")));
    EXPECT_EQ(broken.workFoldersAtCompletion, QStringList());
}

TEST_F(JobRunnerTest, OverwriteReplacesOnlyWhenAllowed)
{
    const QString source = m_dir.filePath("cat.png");
    ASSERT_TRUE(writeTestImage(source, 8, 8));
    ASSERT_TRUE(writeFile(m_dir.filePath("cat_enhanced.png"), "the user's file"));
    ResizerOptions options;
    options.setMode(ProcessingMode::precisionResize);

    // The wanted name is taken and replacing is not allowed, so the result gets the suffix _1 and
    // the existing file keeps its bytes.
    const Job numbered = runJob(itemFor(source), options);
    EXPECT_EQ(numbered.outcome->outputURL, QUrl::fromLocalFile(m_dir.filePath("cat_enhanced_1.png")));
    QFile untouched(m_dir.filePath("cat_enhanced.png"));
    ASSERT_TRUE(untouched.open(QIODevice::ReadOnly));
    EXPECT_EQ(untouched.readAll(), "the user's file");

    options.setOverwriteExisting(true);
    const Job replaced = runJob(itemFor(source), options);
    EXPECT_EQ(replaced.outcome->outputURL, QUrl::fromLocalFile(m_dir.filePath("cat_enhanced.png")));
    // The old text is 15 bytes long, so a size above 20 shows that an image has taken its place.
    EXPECT_GT(QFileInfo(m_dir.filePath("cat_enhanced.png")).size(), 20);
}

TEST_F(JobRunnerTest, MoveIntoPlaceNeverTakesANameSomeoneElseTook)
{
    ASSERT_TRUE(writeFile(m_temp.filePath("result.png"), "new"));
    ASSERT_TRUE(writeFile(m_dir.filePath("out.png"), "appeared meanwhile"));
    int asked = 0;
    // The target is already taken when the move starts, as if it had appeared after planning. The
    // move has to notice this itself and ask for another name, once.
    const QString final = moveIntoPlace(m_temp.filePath("result.png"), m_dir.filePath("out.png"), false, [&] {
        ++asked;
        return m_dir.filePath("out_1.png");
    });
    EXPECT_EQ(final, m_dir.filePath("out_1.png"));
    EXPECT_EQ(asked, 1);
    QFile kept(m_dir.filePath("out.png"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "appeared meanwhile");
}

TEST_F(JobRunnerTest, MoveAcrossFileSystemsLeavesNoPartialFile)
{
    struct stat shm {
    }, here{};
    // A rename cannot cross file systems, so different device numbers force the copying path. On
    // the same device this would only repeat the plain rename, hence the skip.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(m_dir.path()).constData(), &here) != 0
        || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than the test folder";
    QTemporaryDir other("/dev/shm/quorel-test-XXXXXX");
    ASSERT_TRUE(writeFile(other.filePath("result.png"), QByteArray(100000, 'x')));
    ASSERT_TRUE(writeFile(m_dir.filePath("taken.png"), "old"));
    // The wanted name is taken as well, so the copy has to keep the rule against overwriting and
    // move on to taken_1.png.
    const QString final = moveIntoPlace(other.filePath("result.png"), m_dir.filePath("taken.png"), false,
                                        [&] { return m_dir.filePath("taken_1.png"); });
    EXPECT_EQ(final, m_dir.filePath("taken_1.png"));
    EXPECT_EQ(QFileInfo(final).size(), 100000);
    // Hidden entries are listed too, since a staged file could have a dot name. The two that may
    // remain are taken.png and taken_1.png.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2); // no staged leftovers
}

// A real full disk: a tmpfs too small for the result. The copy's short write used to come out as
// "Input/output error" with its staged file left behind.
TEST_F(JobRunnerTest, FullDiskIsReportedWithTheFolderAndLeavesNothing)
{
    const SmallDisk mountPoint;
    if (!mountPoint.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << mountPoint.error()
                     << "), so no disk can be made full; the full-disk case is not tested";
    ASSERT_TRUE(writeFile(m_dir.filePath("result.png"), QByteArray(200000, 'x')));
    // A folder below the mount point, so the message has to name the result's own folder and not
    // the disk.
    const QString folder = mountPoint.filePath("photos");
    ASSERT_TRUE(QDir().mkpath(folder));
    try {
        moveIntoPlace(m_dir.filePath("result.png"), folder + "/result.png", false, [] { return QString(); });
        ADD_FAILURE() << "the move succeeded on a full disk";
    } catch (const JobError &error) {
        EXPECT_EQ(error.errorDescription(),
                  QString("Cannot write to the folder \u201C%1\u201D: the disk is full. Free some space, or choose "
                          "another output folder in Output Settings.")
                          .arg(folder));
    }
    // The target folder must be empty, hidden entries included, while the source of the move still
    // exists: a failed move does not cost the user the result.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath("result.png")));
}

// The result is written straight into its folder, so a full disk shows first in the encoder's
// write. It is still reported as a full disk, and the unnamed file leaves nothing behind.
TEST_F(JobRunnerTest, AResultThatDoesNotFitIsReportedAsAFullDiskAndLeavesNothing)
{
    const SmallDisk mountPoint;
    if (!mountPoint.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << mountPoint.error() << ")";
    // Random pixels hardly compress. Doubled to 400×400 they come to about 480000 bytes raw, far
    // more than the 16 KiB disk can take even after encoding.
    QImage noise(200, 200, QImage::Format_RGB32);
    // A fixed seed gives the same image on each run.
    QRandomGenerator random(7);
    for (int y = 0; y < noise.height(); ++y) {
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, random.generate());
    }
    const QString source = m_dir.filePath("noise.png");
    ASSERT_TRUE(noise.save(source));
    ResizerOptions options;
    options.setMode(ProcessingMode::precisionResize);
    options.setResizeDimensionMode(ResizeDimensionMode::percentage);
    options.setPercentageScale(200);
    options.setOutputDestination(OutputDestination::customFolder);
    options.setCustomFolderPath(mountPoint.path());
    const Job job = runJob(itemFor(source), options);
    ASSERT_TRUE(job.outcome);
    EXPECT_EQ(job.outcome->errorDescription,
              QString("Cannot write to the folder \u201C%1\u201D: the disk is full. Free some space, or choose "
                      "another output folder in Output Settings.")
                      .arg(mountPoint.path()));
    EXPECT_EQ(QDir(mountPoint.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(job.workFoldersAtCompletion, QStringList());
}

// An unnamed result gets its name only when published, on the same terms as a moved one: never a
// name someone else took without leave to replace, a replaced file whole, and nothing if dropped.
TEST_F(JobRunnerTest, AnUnnamedResultIsNamedOnlyWhenPublished)
{
    ASSERT_TRUE(writeFile(m_dir.filePath("out.png"), "the user's file"));
    const auto contents = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    };
    // Opens an unnamed file in the folder of out.png and writes the bytes through its descriptor.
    // Returns null where the file system has no such files.
    const auto written = [&](const QByteArray &bytes) {
        std::unique_ptr<UnnamedOutput> output = UnnamedOutput::create(m_dir.filePath("out.png"));
        if (output) {
            EXPECT_EQ(::write(output->descriptor(), bytes.constData(), size_t(bytes.size())), bytes.size());
        }
        return output;
    };
    {
        // Also serves as the probe: if this comes back null the test is skipped, which is why the
        // later calls can publish without a check of their own.
        std::unique_ptr<UnnamedOutput> dropped = written("never named");
        if (!dropped)
            GTEST_SKIP() << "the test folder's file system cannot make unnamed files";
        // The data is written and the file is open, yet the folder shows just the user's file.
        EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.png"});
    }
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.png"});

    int asked = 0;
    // The name is taken and replacing is not allowed, so publish asks the callback once and uses
    // out_1.png.
    const QString kept = written("new")->publish(m_dir.filePath("out.png"), false, [&] {
        ++asked;
        return m_dir.filePath("out_1.png");
    });
    EXPECT_EQ(kept, m_dir.filePath("out_1.png"));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(contents(m_dir.filePath("out.png")), "the user's file");
    EXPECT_EQ(contents(m_dir.filePath("out_1.png")), "new");

    // Replacing is allowed now, so the wanted name is kept and the callback's empty string is not
    // used.
    const QString replaced = written("newer")->publish(m_dir.filePath("out.png"), true, [] { return QString(); });
    EXPECT_EQ(replaced, m_dir.filePath("out.png"));
    EXPECT_EQ(contents(m_dir.filePath("out.png")), "newer");
    // Exactly the two results remain, so the replacement has left no temporary name behind.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"out.png", "out_1.png"}));
}

// A read-only disk refuses even root; the job says so before it does any work.
TEST_F(JobRunnerTest, ReadOnlyDiskIsReportedBeforeTheWork)
{
    const SmallDisk mountPoint{MS_RDONLY};
    if (!mountPoint.mounted())
        GTEST_SKIP() << "cannot mount a read-only tmpfs here (" << mountPoint.error()
                     << "); the CLI's permission test covers the folder message";
    const QString source = m_dir.filePath("photo.png");
    ASSERT_TRUE(writeTestImage(source, 8, 8));
    ResizerOptions options;
    options.setMode(ProcessingMode::precisionResize);
    options.setOutputDestination(OutputDestination::customFolder);
    options.setCustomFolderPath(mountPoint.path());
    // The folder check has to come before the first progress report; otherwise a long job could
    // run to its end and then have nowhere to put the result.
    const Job job = runJob(itemFor(source), options);
    ASSERT_TRUE(job.outcome);
    EXPECT_EQ(job.outcome->errorDescription,
              QString("Cannot write to the folder \u201C%1\u201D: it is on a read-only disk. Choose another output "
                      "folder in Output Settings.")
                      .arg(mountPoint.path()));
    EXPECT_TRUE(job.reports.isEmpty()) << "the work started before the folder was checked";
}

TEST_F(JobRunnerTest, AiJobConvertsATiffSourceBackToTiff)
{
    QUOREL_NEED_REAL_UPSCALER();
    const QString source = m_dir.filePath("scan é.tiff");
    ASSERT_TRUE(writeTestImage(source, 16, 12));
    ResizerOptions options;
    options.setSelectedModelId(UpscaleModel::upscaylLite.id);
    PIN_VULKAN_CPU_DEVICE(options);
    options.setOutputFormat(OutputFormat::sameAsInput);
    const Job job = runJob(itemFor(source), options);
    ASSERT_TRUE(job.outcome->succeeded()) << job.outcome->errorDescription.toStdString();
    const QString output = m_dir.filePath("scan é_enhanced.tiff");
    EXPECT_EQ(job.outcome->outputURL, QUrl::fromLocalFile(output));
    const vips::VImage written = vips::VImage::new_from_file(QFile::encodeName(output).constData());
    EXPECT_EQ(written.width(), 64);
    EXPECT_EQ(written.height(), 48);
    EXPECT_EQ(job.reports.first(), std::make_pair(0.02, QString("Initializing AI Engine...")));
    EXPECT_EQ(job.reports.last().first, 1.0);
    EXPECT_EQ(job.workFoldersAtCompletion, QStringList());
}

TEST_F(JobRunnerTest, StoppingDuringTheFirstOfTwoPassesCancelsTheJob)
{
    QUOREL_NEED_REAL_UPSCALER();
    const QString source = m_dir.filePath("small.png");
    ASSERT_TRUE(writeTestImage(source, 64, 64));
    ResizerOptions options;
    options.setSelectedModelId(UpscaleModel::upscaylLite.id);
    PIN_VULKAN_CPU_DEVICE(options);
    options.setDoubleUpscale(true);
    const ResizerItemPtr item = itemFor(source);
    const Job job = runJob(item, options, [](double fraction) {
        if (fraction <= 0.02)
            JobRunner::shared().cancelCurrentProcess();
    });
    ASSERT_TRUE(job.outcome.has_value());
    EXPECT_TRUE(job.outcome->isCancellation) << job.outcome->errorDescription.toStdString();
    EXPECT_EQ(job.reports.first(), std::make_pair(0.02, QString("Pass 1/2: Initializing AI Engine...")));
    for (const auto &report : job.reports)
        EXPECT_LE(report.first, 0.5); // pass 2 never started
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("small_enhanced.png")));
    EXPECT_EQ(job.workFoldersAtCompletion, QStringList());
    EXPECT_EQ(childProcessIds(), std::vector<int>{});

    // Started again at once, the next job gets the device and finishes.
    const QString tiny = m_dir.filePath("tiny.png");
    ASSERT_TRUE(writeTestImage(tiny, 16, 16));
    options.setDoubleUpscale(false);
    const Job again = runJob(itemFor(tiny), options);
    ASSERT_TRUE(again.outcome->succeeded()) << again.outcome->errorDescription.toStdString();
}

namespace {

// Jobs against the scripted stand-in (FakeUpscayl.cpp), for what the real upscaler cannot be
// made to do on demand: hang, ignore SIGTERM, report on cue.
class ScriptedUpscalerJobs : public JobRunnerTest {
protected:
    void SetUp() override
    {
        JobRunnerTest::SetUp();
        ASSERT_TRUE(writeFile(m_tools.filePath("models/upscayl-standard-4x.param"), "p"));
        ASSERT_TRUE(writeFile(m_tools.filePath("models/upscayl-standard-4x.bin"), "b"));
        const UpscalerLocation location{FAKE_UPSCAYL_PATH, m_tools.filePath("models")};
        JobRunner::shared().setUpscalerLocator([location] { return location; });
        qputenv("FAKE_UPSCAYL_RECORD", QFile::encodeName(recordPath()));
        qputenv("FAKE_UPSCAYL_LOG", QFile::encodeName(logPath()));
        // Where the stand-in records what it got and who it is.
        UpscalerSandbox::setExtraWritableFolder(m_tools.path());
    }
    void TearDown() override
    {
        UpscalerSandbox::setExtraWritableFolder({});
        JobRunner::shared().stopAndWait();
        JobRunner::shared().setUpscalerLocator({});
        for (const char *name : {"FAKE_UPSCAYL_SCRIPT", "FAKE_UPSCAYL_RECORD", "FAKE_UPSCAYL_LOG"})
            qunsetenv(name);
        EXPECT_EQ(childProcessIds(), std::vector<int>{}) << "a child was left behind";
        JobRunnerTest::TearDown();
    }

    QString recordPath() const { return m_tools.filePath("record.txt"); }
    QString logPath() const { return m_tools.filePath("log.txt"); }
    // A missing file gives an empty list, which the tests read as "the upscaler has not started
    // yet".
    QStringList logLines() const
    {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // The argument vector of every run, in order.
    QList<QStringList> recordedRuns() const
    {
        QList<QStringList> runs;
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly))
            return runs;
        for (const QString &line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            if (!line.startsWith("arg\t"))
                continue;
            // Drops the four characters of the "arg" and tab prefix.
            const QString argument = line.mid(4);
            // Each command line begins with "-i", so that argument opens a new run. In a run,
            // index 1 is therefore the input path and index 3 the output path.
            if (argument == "-i")
                runs.append(QStringList());
            runs.last().append(argument);
        }
        return runs;
    }
    // An AI-mode job on a small PNG, with the stand-in following `script`.
    ResizerItemPtr aiItem(ResizerOptions &options, const QByteArray &script, const QString &name = "photo.png")
    {
        // The script stays in the environment until it is set again, so it also applies to later
        // jobs of the same test.
        qputenv("FAKE_UPSCAYL_SCRIPT", script);
        const QString source = m_dir.filePath(name);
        EXPECT_TRUE(writeTestImage(source, 40, 20));
        options.setMode(ProcessingMode::aiUpscale);
        return itemFor(source);
    }

    // Apart from the source and work folders, so the record, log and model files do not show up in
    // their listings.
    QTemporaryDir m_tools;
};

TEST_F(ScriptedUpscalerJobs, DoubleAndHybridPassesCarryTheirArgumentsProgressAndTexts)
{
    struct Case {
        const char *name;
        ProcessingMode mode;
        bool doubleUpscale;
        QList<QStringList> expectedTails; // each run's arguments after "-z 4", up to the threads
        QList<std::pair<double, QString>> expectedReports;
    };
    const Case cases[] = {
            {"double upscale",
             ProcessingMode::aiUpscale,
             true,
             {{"-s", "4", "-f", "png", "-c", "0"}, {"-s", "4", "-f", "jpg", "-c", "35"}},
             {{0.02, "Pass 1/2: Initializing AI Engine..."},
              {0.25, "Pass 1/2: 50%"},
              {0.5, "Pass 2/2: Deep Enhancement..."},
              {0.75, "Pass 2/2: 50%"}}},
            {"hybrid double upscale: only the last pass fits, to the source's own size",
             ProcessingMode::hybrid,
             true,
             {{"-s", "4", "-f", "png", "-c", "0"}, {"-r", "100x50:default", "-f", "jpg", "-c", "35"}},
             {{0.02, "Pass 1/2: Initializing AI Engine..."},
              {0.25, "Pass 1/2: 50%"},
              {0.5, "Pass 2/2: Deep Enhancement..."},
              {0.75, "Pass 2/2: 50%"}}},
            {"hybrid single pass",
             ProcessingMode::hybrid,
             false,
             {{"-r", "100x50:default", "-f", "jpg", "-c", "35"}},
             {{0.02, "Initializing AI Engine..."}, {0.5, "Processing: 50%"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(recordPath());
        ResizerOptions options;
        const ResizerItemPtr item = aiItem(options, "record;out:50.00%\\n;write");
        options.setMode(c.mode);
        options.setDoubleUpscale(c.doubleUpscale);
        options.setResizeDimensionMode(ResizeDimensionMode::fitDimensions);
        options.setTargetWidth(100);
        options.setTargetHeight(100);
        options.setOutputFormat(OutputFormat::jpg);
        options.setCompressionQuality(35);
        options.setOverwriteExisting(true);

        const Job job = runJob(item, options);
        ASSERT_TRUE(job.outcome->succeeded()) << job.outcome->errorDescription.toStdString();
        EXPECT_EQ(job.outcome->outputURL, QUrl::fromLocalFile(m_dir.filePath("photo_enhanced.jpg")));
        EXPECT_EQ(job.reports, c.expectedReports);

        const QList<QStringList> runs = recordedRuns();
        ASSERT_EQ(runs.size(), c.expectedTails.size());
        const QString work = QFileInfo(runs[0][3]).absolutePath();
        EXPECT_TRUE(QFileInfo(work).fileName().startsWith("quorel_work_")) << work.toStdString();
        // Never the user's file: an upright PNG a worker wrote.
        EXPECT_EQ(runs[0][1], work + "/normalized_input.png");
        for (qsizetype i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].mid(4, 6),
                      QStringList({"-m", m_tools.filePath("models"), "-n", "upscayl-standard-4x", "-z", "4"}));
            EXPECT_EQ(runs[i].mid(10), c.expectedTails[i] + QStringList({"-j", "1:2:2"})); // the default threads
        }
        if (c.doubleUpscale) {
            EXPECT_EQ(runs[0][3], work + "/pass1.png");
            EXPECT_EQ(runs[1][1], work + "/pass1.png");
        }
        EXPECT_EQ(runs.last()[3], work + "/ai_final.jpg");
        EXPECT_FALSE(QFileInfo::exists(work));
    }
}

// Counts what Exiv2 reports in this process while it lives, passing it on as before.
class ExivReports {
public:
    ExivReports()
    {
        // Exiv2 is set up once, with the codec's own handler: after that, ours stays.
        (void)codec::insertMetadata(QByteArray(), "jpg", {}, nullptr);
        s_previous = Exiv2::LogMsg::handler();
        s_count = 0;
        Exiv2::LogMsg::setHandler(&ExivReports::heard);
    }
    ~ExivReports() { Exiv2::LogMsg::setHandler(s_previous); }
    int count() const { return s_count; }

private:
    static void heard(int level, const char *message)
    {
        ++s_count;
        if (s_previous)
            s_previous(level, message);
    }
    static inline std::atomic<int> s_count = 0;
    static inline Exiv2::LogMsg::Handler s_previous = nullptr;
};

// The upscaler's file and the source's metadata are parsed by Exiv2 only in a worker: here an
// upscaler that writes a JPEG whose EXIF is damaged, which Exiv2 reports as it parses it.
TEST_F(ScriptedUpscalerJobs, TheUpscalersFileIsParsedOnlyInAWorker)
{
    const QString damaged = m_tools.filePath("damaged.jpg");
    ASSERT_TRUE(writeTestImage(damaged, 160, 80));
    QFile file(damaged);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // EXIF whose first directory claims more entries than there are bytes.
    bytes.insert(2, QByteArray("\xFF\xE1\x00\x16"
                               "Exif\0\0II*\0\x08\0\0\0\x40\0\x0f\x01\x02\0",
                               24));
    ASSERT_TRUE(file.resize(0) && file.write(bytes) == bytes.size());
    file.close();

    // A source with EXIF (its orientation), so there is metadata to merge.
    const QString source = m_dir.filePath("camera.jpg");
    ASSERT_TRUE(writeTestImage(source, 40, 20, 6));
    qputenv("FAKE_UPSCAYL_SCRIPT", "copy:" + QFile::encodeName(damaged));
    ResizerOptions options;
    options.setMode(ProcessingMode::aiUpscale);
    options.setOutputFormat(OutputFormat::jpg);
    const ExivReports reports;
    const Job job = runJob(source, options);
    ASSERT_TRUE(job.outcome->succeeded()) << job.outcome->errorDescription.toStdString();
    EXPECT_EQ(reports.count(), 0) << "Exiv2 parsed the upscaler's file in this process";
    EXPECT_TRUE(QFileInfo(job.outcome->outputURL->toLocalFile()).size() > 0);
}

TEST_F(ScriptedUpscalerJobs, OversizedJobIsRefusedBeforeAnyChildStarts)
{
    ResizerOptions options;
    qputenv("FAKE_UPSCAYL_SCRIPT", "record;write");
    // Too large only after the second pass. The first would give 8400×8400, so a check made pass
    // by pass would have started a child before refusing.
    ASSERT_TRUE(writePngDeclaring(m_dir.filePath("huge.png"), 2100, 2100));
    options.setMode(ProcessingMode::aiUpscale);
    options.setDoubleUpscale(true);
    options.setOutputDestination(OutputDestination::customFolder);
    // This folder does not exist. It must still be missing afterwards, which shows that the
    // refusal comes before the output folder is made.
    options.setCustomFolderPath(m_dir.filePath("not yet made"));

    const Job job = runJob(itemFor(m_dir.filePath("huge.png")), options);
    EXPECT_EQ(job.outcome->errorDescription,
              "The AI result (33600×33600 pixels) would be too large to decode (at most 1073 megapixels).");
    EXPECT_FALSE(QFileInfo::exists(recordPath())) << "the upscaler ran";
    EXPECT_TRUE(job.reports.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("not yet made")));
    EXPECT_EQ(workFolders(), QStringList());
}

TEST_F(ScriptedUpscalerJobs, MissingUpscalerIsReportedWithoutTouchingTheDisk)
{
    // An empty location means that no upscaler was found. TearDown resets the locator for the next
    // test.
    JobRunner::shared().setUpscalerLocator([] { return std::optional<UpscalerLocation>(); });
    ResizerOptions options;
    const ResizerItemPtr item = aiItem(options, "record;write");
    options.setOutputDestination(OutputDestination::customFolder);
    options.setCustomFolderPath(m_dir.filePath("not yet made"));

    const Job job = runJob(item, options);
    EXPECT_EQ(job.outcome->errorDescription, "upscayl-bin binary not found in app bundle");
    EXPECT_FALSE(QFileInfo::exists(recordPath()));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("not yet made")));
    EXPECT_EQ(workFolders(), QStringList());
}

TEST_F(ScriptedUpscalerJobs, StopDuringAPassLeavesNothingAndTheNextJobRuns)
{
    ResizerOptions options;
    // The script logs first and then hangs, so a line in the log proves that the child is running
    // and the cancel hits a live pass.
    const ResizerItemPtr item = aiItem(options, "logpid;hang");
    const std::shared_ptr<Job> job = startJob(item, options);
    ASSERT_TRUE(waitUntil([&] { return !logLines().isEmpty(); }));

    // While it runs, the work folder is private to the user.
    ASSERT_EQ(workFolders().size(), 1);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(m_temp.filePath(workFolders().first())).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    JobRunner::shared().cancelCurrentProcess();
    ASSERT_TRUE(waitUntil([&] { return job->outcome.has_value(); }));
    EXPECT_TRUE(job->outcome->isCancellation) << job->outcome->errorDescription.toStdString();
    EXPECT_EQ(job->workFoldersAtCompletion, QStringList());
    EXPECT_EQ(childProcessIds(), std::vector<int>{});
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("photo_enhanced.png")));

    // The same item and settings run again with a script that finishes. The plain output name is
    // free because the cancelled job left no file there.
    qputenv("FAKE_UPSCAYL_SCRIPT", "write");
    const Job again = runJob(item, options);
    ASSERT_TRUE(again.outcome->succeeded()) << again.outcome->errorDescription.toStdString();
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath("photo_enhanced.png")));
}

TEST_F(ScriptedUpscalerJobs, StopAndWaitReturnsOnlyWhenEverythingIsGone)
{
    // An upscaler that ignores SIGTERM: stopping takes the grace period and a SIGKILL.
    ResizerOptions options;
    // SIGTERM is ignored before the log line is written. Once the line is seen, a polite stop can
    // no longer end the child.
    const ResizerItemPtr item = aiItem(options, "ignoreterm;logpid;hang");
    const std::shared_ptr<Job> job = startJob(item, options);
    ASSERT_TRUE(waitUntil([&] { return !logLines().isEmpty(); }));

    EXPECT_TRUE(JobRunner::shared().stopAndWait());
    // Checked before any event is delivered: nothing waits for the event loop.
    EXPECT_EQ(childProcessIds(), std::vector<int>{});
    EXPECT_EQ(workFolders(), QStringList());
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"photo.png"}));
    // The outcome is still delivered once events run, as a cancellation, so a caller waiting for
    // the result is not left hanging.
    ASSERT_TRUE(waitUntil([&] { return job->outcome.has_value(); }));
    EXPECT_TRUE(job->outcome->isCancellation);
}

TEST_F(ScriptedUpscalerJobs, ANewPassWaitsUntilTheStoppedOneIsReaped)
{
    // The stopped upscaler ignores SIGTERM and takes a while to finish; the next item's upscaler
    // must not start before it has exited, or the two compete for the device. It ignores SIGTERM
    // before it logs its start, so the cancel that follows the log cannot kill it outright.
    ResizerOptions options;
    const ResizerItemPtr first = aiItem(options, "ignoreterm;log:start;sleep:1500;log:end;write", "first.png");
    // Sets the same script again. The environment is shared, so two different scripts would depend
    // on when each child reads it.
    const ResizerItemPtr second = aiItem(options, "ignoreterm;log:start;sleep:1500;log:end;write", "second.png");
    const std::shared_ptr<Job> stopped = startJob(first, options);
    ASSERT_TRUE(waitUntil([&] { return !logLines().isEmpty(); }));
    JobRunner::shared().cancelCurrentProcess();
    // Started right after the cancel, while the first child is still in its 1.5 second sleep.
    const Job next = runJob(second, options);

    ASSERT_TRUE(next.outcome->succeeded()) << next.outcome->errorDescription.toStdString();
    ASSERT_TRUE(waitUntil([&] { return stopped->outcome.has_value(); }));
    EXPECT_TRUE(stopped->outcome->isCancellation);
    // Each start is followed by its own end. Two children running at once would log start, start,
    // end, end.
    EXPECT_EQ(logLines(), QStringList({"start", "end", "start", "end"}));
}

TEST_F(JobRunnerTest, StopDuringAPrecisionJobLeavesNothingAndTheNextJobRuns)
{
    const QString source = m_dir.filePath("large.png");
    ASSERT_TRUE(writeTestImage(source, 3000, 2000));
    ResizerOptions options;
    options.setMode(ProcessingMode::precisionResize);
    const ResizerItemPtr item = itemFor(source);
    // Cancels on each report, so the first one already stops the job and any further calls have to
    // be harmless.
    const Job stopped = runJob(item, options, [](double) { JobRunner::shared().cancelCurrentProcess(); });
    EXPECT_TRUE(stopped.outcome->isCancellation) << stopped.outcome->errorDescription.toStdString();
    EXPECT_EQ(stopped.workFoldersAtCompletion, QStringList());
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"large.png"}));

    const Job again = runJob(item, options);
    ASSERT_TRUE(again.outcome->succeeded()) << again.outcome->errorDescription.toStdString();
}

} // namespace

// In a batch the next item is read ahead while the current one is encoded: the results are the
// ones each item gives alone, the queue never shows two items at work, and a stop leaves no
// output for the items it stopped.
TEST_F(JobRunnerTest, ABatchReadsAheadWithoutShowingIt)
{
    const QStringList names{"a.jpg", "b.jpg", "c.jpg"};
    ResizerOptions options;
    options.setMode(ProcessingMode::precisionResize);
    options.setTargetWidth(700);
    options.setTargetHeight(700);
    options.setOutputFormat(OutputFormat::jpg);
    QTemporaryDir alone;
    for (qsizetype i = 0; i < names.size(); ++i) {
        // The widths are 1500, 1600 and 1700, so a result made from a neighbour's image would
        // differ in the comparison below.
        ASSERT_TRUE(writeTestImage(m_dir.filePath(names[i]), 1500 + 100 * int(i), 1000));
        // The same file elsewhere, run on its own, gives the expected result.
        ASSERT_TRUE(QFile::copy(m_dir.filePath(names[i]), alone.filePath(names[i])));
        ASSERT_TRUE(runJob(itemFor(alone.filePath(names[i])), options).outcome->succeeded());
    }

    // Runs the three files through a new queue and returns their final states in queue order. The
    // callback sees each item change and can step in, for example to stop the queue.
    const auto runBatch = [&](const std::function<void(ResizerQueue &, ResizerItem *)> &onItemChange) {
        ResizerQueue queue;
        queue.setItemProcessor(&JobRunner::shared());
        QList<QUrl> urls;
        for (const QString &name : names)
            urls.append(QUrl::fromLocalFile(m_dir.filePath(name)));
        queue.addURLs(urls);
        // Files are taken in asynchronously. Starting earlier could leave some of them out of the
        // batch.
        EXPECT_TRUE(waitUntil([&] { return !queue.isTakingIn(); }));
        int mostAtWork = 0;
        QObject::connect(&queue, &ResizerQueue::itemChanged, [&](ResizerItem *item) {
            // Counts the items shown as processing at each change and keeps the highest number.
            // Reading ahead must not raise it above 1.
            mostAtWork = std::max(mostAtWork,
                                  int(std::count_if(queue.items().begin(), queue.items().end(), [](const auto &i) {
                                      return i->status().kind() == ItemProcessingStatus::Kind::processing;
                                  })));
            onItemChange(queue, item);
        });
        queue.startProcessing(options);
        EXPECT_TRUE(waitUntil([&] { return !queue.isProcessing(); }, std::chrono::minutes(2)));
        // The queue can be done while the runner still has work that was read ahead. Waiting for
        // both means no file changes while the results are checked.
        EXPECT_TRUE(JobRunner::shared().stopAndWait());
        EXPECT_EQ(mostAtWork, 1);
        QList<ItemProcessingStatus::Kind> kinds;
        for (const ResizerItemPtr &item : queue.items())
            kinds.append(item->status().kind());
        return kinds;
    };

    using Kind = ItemProcessingStatus::Kind;
    EXPECT_EQ(runBatch([](ResizerQueue &, ResizerItem *) {}),
              QList<Kind>({Kind::completed, Kind::completed, Kind::completed}));
    for (const QString &name : names) {
        const QString output = QFileInfo(name).completeBaseName() + "_enhanced.jpg";
        QFile ours(m_dir.filePath(output));
        QFile expected(alone.filePath(output));
        ASSERT_TRUE(ours.open(QIODevice::ReadOnly) && expected.open(QIODevice::ReadOnly)) << output.toStdString();
        // The bytes must be identical, so reading ahead may not influence the encoded result at
        // all.
        EXPECT_TRUE(ours.readAll() == expected.readAll()) << output.toStdString();
        // Clears the names for the second batch. Otherwise the old b and c results would still be
        // there when their absence is checked.
        ASSERT_TRUE(ours.remove());
    }

    // Stopped while the first item encodes, that is while the second is being read ahead.
    const QList<Kind> stopped = runBatch([](ResizerQueue &queue, ResizerItem *item) {
        // The second condition keeps later changes of the same item from stopping a queue that has
        // already stopped.
        if (item->stageDescription() == "Encoding output..." && queue.isProcessing())
            queue.stopProcessing();
    });
    // Only the second and third items are checked. The first was already encoding when the stop
    // came, so the test leaves its final state open.
    EXPECT_NE(stopped[1], Kind::completed);
    EXPECT_NE(stopped[2], Kind::completed);
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("b_enhanced.jpg")));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("c_enhanced.jpg")));
    EXPECT_EQ(workFolders(), QStringList());
}

// The window's batch names outputs as the command line's does: with overwriting allowed, sources
// that map onto one name each keep their own output, and none replaces a source.
TEST_F(JobRunnerTest, TheQueuesBatchNeverReplacesItsOwnOutputsOrSources)
{
    const QStringList names{"good.png", "good.jpg", "good.webp"};
    QList<QUrl> urls;
    for (const QString &name : names) {
        ASSERT_TRUE(writeTestImage(m_dir.filePath(name), 8, 6));
        urls.append(QUrl::fromLocalFile(m_dir.filePath(name)));
    }
    QFile first(m_dir.filePath("good.png"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    const QByteArray original = first.readAll();
    const auto runBatch = [&](const QString &suffix) {
        ResizerOptions options;
        options.setMode(ProcessingMode::precisionResize);
        options.setOutputFormat(OutputFormat::png);
        options.setOverwriteExisting(true);
        options.setFileSuffix(suffix);
        ResizerQueue queue;
        queue.setItemProcessor(&JobRunner::shared());
        queue.addURLs(urls);
        EXPECT_TRUE(waitUntil([&] { return !queue.isTakingIn(); }));
        queue.startProcessing(options);
        EXPECT_TRUE(waitUntil([&] { return !queue.isProcessing(); }, std::chrono::minutes(2)));
        QStringList results;
        for (const ResizerItemPtr &item : queue.items())
            results << (item->outputURL() ? QFileInfo(item->outputURL()->toLocalFile()).fileName()
                                          : item->status().message());
        return results;
    };
    const QStringList outputs{"good_enhanced.png", "good_enhanced_1.png", "good_enhanced_2.png"};
    EXPECT_EQ(runBatch("_enhanced"), outputs);
    EXPECT_EQ(runBatch("_enhanced"), outputs); // replaced, not numbered further
    const QStringList refused = runBatch("");
    EXPECT_TRUE(refused[0].contains("would replace its own source")) << refused[0].toStdString();
    EXPECT_TRUE(refused[1].contains("the source of another image in this batch")) << refused[1].toStdString();
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files),
              QStringList({"good.jpg", "good.png", "good.webp", "good_enhanced.png", "good_enhanced_1.png",
                           "good_enhanced_2.png"}));
    QFile source(m_dir.filePath("good.png"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    EXPECT_TRUE(source.readAll() == original);
}
