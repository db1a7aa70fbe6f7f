/*
 * Runs image jobs through the shared engine and checks the outcome, the item's recorded results,
 * the progress reports and the files left on disk. runJob starts a job and turns its callbacks
 * into a Job the test can read after completion. The fixture gives each test one folder for
 * sources and outputs and another as TMPDIR, so a work folder left behind can be noticed. Two
 * tests call moveIntoPlace directly, without a job, to reach naming and file system cases. The two
 * AI tests skip themselves when the engine cannot find its upscaler binary.
 */
#include "engine/UpscaylEngine.h"

#include "models/ResizerOptions.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vips/vips8>

#include <sys/stat.h>

using quorel::test::waitUntil;
using quorel::test::writeFile;
using quorel::test::writeTestImage;

namespace {

struct Job {
    std::optional<ItemOutcome> outcome;
    // True when the completion ran before processItem returned, which is how a refused job differs
    // from one that was started.
    bool completedDuringCall = false;
    QList<std::pair<double, QString>> reports;
};

// Runs one item through the shared engine and waits for its completion.
Job runJob(const ResizerItemPtr &item, ResizerOptions &options, std::function<void(double)> onProgress = {})
{
    // Both callbacks hold the Job through a shared pointer, so it lives as long as either of them
    // does; the caller gets a copy.
    auto job = std::make_shared<Job>();
    bool inCall = true;
    UpscaylEngine::shared().processItem(
        item, options,
        [job, onProgress](double fraction, const QString &stage) {
            job->reports.append({fraction, stage});
            if (onProgress)
                onProgress(fraction);
        },
        [job, &inCall](const ItemOutcome &outcome) {
            job->outcome = outcome;
            job->completedDuringCall = inCall;
        });
    // Cleared as soon as processItem returns: a completion from inside the call has already stored
    // true, and one that arrives during the wait below stores false.
    inCall = false;
    EXPECT_TRUE(waitUntil([&] { return job->outcome.has_value(); }, std::chrono::minutes(3)));
    // Runs events that are still queued before the copy is taken, so reports already posted are in
    // the returned Job.
    QCoreApplication::processEvents();
    return *job;
}

ResizerItemPtr itemFor(const QString &path)
{
    return ResizerItem::create(QUrl::fromLocalFile(path));
}

// Jobs work in the system temporary folder; point it somewhere we can inspect.
class UpscaylEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both temporary folders are members and already exist here, so they were created under
        // the earlier TMPDIR. The change applies to temporary folders created from now on, until
        // TearDown puts the old value back.
        m_previousTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
    }
    void TearDown() override { qputenv("TMPDIR", m_previousTmp); }

    QStringList workFolders() const
    {
        // The name pattern also drops the "." and ".." entries that QDir::Dirs would list, so an
        // empty result means that no work folder is left.
        return QDir(m_temp.path()).entryList({"quorel_work_*"}, QDir::Dirs | QDir::Hidden);
    }
    static bool upscalerInstalled() { return UpscaylEngine::shared().resolveBinaryURL().has_value(); }

    QTemporaryDir m_temp;
    QTemporaryDir m_dir;
    QByteArray m_previousTmp;
};

} // namespace

TEST_F(UpscaylEngineTest, PrecisionJobWritesBesideTheSourceAndRecordsTheResult)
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
    // A job that really starts must report back after processItem has returned, unlike the refusal
    // in the next test.
    EXPECT_FALSE(job.completedDuringCall);
    // The source is a JPEG and no output format is set, so the default format decides the
    // extension and the result is a PNG.
    const QString expected = m_dir.filePath("photo_enhanced.png");
    EXPECT_EQ(job.outcome->outputURL, QUrl::fromLocalFile(expected));
    EXPECT_EQ(item->outputURL(), QUrl::fromLocalFile(expected));
    // Half of 400x300 is 200x150; the expected size has width and height swapped, so the scaling
    // must work on the turned image.
    EXPECT_EQ(item->outputDimensions(), QSizeF(150, 200));
    EXPECT_EQ(item->outputFileSize(), QFileInfo(expected).size());
    EXPECT_GT(item->executionDuration().value_or(0), 0.0);
    EXPECT_EQ(job.reports.first(), std::make_pair(0.15, QString("Decoding image...")));
    // The worker removes its folder right after handing over the result.
    EXPECT_TRUE(waitUntil([&] { return workFolders().isEmpty(); }));
}

TEST_F(UpscaylEngineTest, RefusalsAndFolderFailures)
{
    const QString source = m_dir.filePath("photo.png");
    ASSERT_TRUE(writeTestImage(source, 8, 8));
    ASSERT_TRUE(writeFile(m_dir.filePath("a file"), "x"));

    // A custom folder path of nothing but spaces counts as no folder chosen. The job is refused
    // inside the processItem call, before any work begins.
    ResizerOptions spaces;
    spaces.setOutputDestination(OutputDestination::customFolder);
    spaces.setCustomFolderPath("   ");
    const Job refused = runJob(itemFor(source), spaces);
    EXPECT_TRUE(refused.completedDuringCall);
    EXPECT_EQ(refused.outcome->errorDescription, "Please choose an output folder in Output Settings.");

    // "a file" is a regular file, so no folder can exist or be created beneath it. The outcome
    // must carry an error and must not look like a cancellation.
    ResizerOptions unreachable;
    unreachable.setMode(ProcessingMode::precisionResize);
    unreachable.setOutputDestination(OutputDestination::customFolder);
    unreachable.setCustomFolderPath(m_dir.filePath("a file/inside"));
    const Job failed = runJob(itemFor(source), unreachable);
    EXPECT_TRUE(failed.outcome->errorDescription.startsWith("Cannot access output folder: "))
        << failed.outcome->errorDescription.toStdString();
    EXPECT_FALSE(failed.outcome->isCancellation);

    ResizerOptions unreadable;
    unreadable.setMode(ProcessingMode::precisionResize);
    // The name ends in .png but the content is plain text, so the failure comes from reading the
    // image. The message gives the bare file name, not the full path, and no output file may
    // appear.
    ASSERT_TRUE(writeFile(m_dir.filePath("notes.png"), "text"));
    const Job broken = runJob(itemFor(m_dir.filePath("notes.png")), unreadable);
    EXPECT_EQ(broken.outcome->errorDescription, "Could not read image 'notes.png'.");
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("notes_enhanced.png")));
    EXPECT_TRUE(waitUntil([&] { return workFolders().isEmpty(); }));
}

TEST_F(UpscaylEngineTest, OverwriteReplacesOnlyWhenAllowed)
{
    const QString source = m_dir.filePath("cat.png");
    ASSERT_TRUE(writeTestImage(source, 8, 8));
    ASSERT_TRUE(writeFile(m_dir.filePath("cat_enhanced.png"), "the user's file"));
    ResizerOptions options;
    options.setMode(ProcessingMode::precisionResize);

    // Overwriting is off and cat_enhanced.png is taken, so the result goes to the first numbered
    // name and the existing file keeps its content.
    const Job numbered = runJob(itemFor(source), options);
    EXPECT_EQ(numbered.outcome->outputURL, QUrl::fromLocalFile(m_dir.filePath("cat_enhanced_1.png")));
    QFile untouched(m_dir.filePath("cat_enhanced.png"));
    ASSERT_TRUE(untouched.open(QIODevice::ReadOnly));
    EXPECT_EQ(untouched.readAll(), "the user's file");

    options.setOverwriteExisting(true);
    const Job replaced = runJob(itemFor(source), options);
    EXPECT_EQ(replaced.outcome->outputURL, QUrl::fromLocalFile(m_dir.filePath("cat_enhanced.png")));
    // The placeholder text is 15 bytes long, so a size above 20 shows that the image really
    // replaced it.
    EXPECT_GT(QFileInfo(m_dir.filePath("cat_enhanced.png")).size(), 20);
}

TEST_F(UpscaylEngineTest, MoveIntoPlaceNeverTakesANameSomeoneElseTook)
{
    ASSERT_TRUE(writeFile(m_temp.filePath("result.png"), "new"));
    ASSERT_TRUE(writeFile(m_dir.filePath("out.png"), "appeared meanwhile"));
    int asked = 0;
    // The wanted name is already taken when the move happens, as if another program had created it
    // after the name was picked. With overwriting off, moveIntoPlace must ask the callback for
    // another name, here once, and leave out.png as it was.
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

TEST_F(UpscaylEngineTest, MoveAcrossFileSystemsLeavesNoPartialFile)
{
    // Compares device numbers, because a plain rename works only within one file system. The test
    // has a point only when the two folders lie on different ones, which forces the data to be
    // copied.
    struct stat shm {}, here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(m_dir.path()).constData(), &here) != 0 ||
        shm.st_dev == here.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than the test folder";
    QTemporaryDir other("/dev/shm/quorel-test-XXXXXX");
    // The size is checked again after the move, so a copy cut short would show up as fewer than
    // 100000 bytes.
    ASSERT_TRUE(writeFile(other.filePath("result.png"), QByteArray(100000, 'x')));
    ASSERT_TRUE(writeFile(m_dir.filePath("taken.png"), "old"));
    const QString final = moveIntoPlace(other.filePath("result.png"), m_dir.filePath("taken.png"), false,
                                        [&] { return m_dir.filePath("taken_1.png"); });
    EXPECT_EQ(final, m_dir.filePath("taken_1.png"));
    EXPECT_EQ(QFileInfo(final).size(), 100000);
    // The two files are taken.png and taken_1.png. Hidden files are listed too, so a leftover
    // whose name starts with a dot would also raise the count.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2); // no staged leftovers
}

TEST_F(UpscaylEngineTest, AiJobConvertsATiffSourceBackToTiff)
{
    if (!upscalerInstalled())
        GTEST_SKIP() << "upscayl-bin is not installed (scripts/setup)";
    // The space and the accented letter make the job carry a name that breaks if it is split or
    // wrongly encoded on the way to the upscaler and back.
    const QString source = m_dir.filePath("scan é.tiff");
    ASSERT_TRUE(writeTestImage(source, 16, 12));
    ResizerOptions options;
    options.setSelectedModelId(UpscaleModel::upscaylLite.id);
    options.setOutputFormat(OutputFormat::sameAsInput);
    const Job job = runJob(itemFor(source), options);
    ASSERT_TRUE(job.outcome->succeeded()) << job.outcome->errorDescription.toStdString();
    const QString output = m_dir.filePath("scan é_enhanced.tiff");
    EXPECT_EQ(job.outcome->outputURL, QUrl::fromLocalFile(output));
    const vips::VImage written = vips::VImage::new_from_file(QFile::encodeName(output).constData());
    // The model enlarges four times: 16x12 becomes 64x48. Reading the file back through vips also
    // proves that it is a readable image.
    EXPECT_EQ(written.width(), 64);
    EXPECT_EQ(written.height(), 48);
    EXPECT_EQ(job.reports.first(), std::make_pair(0.02, QString("Initializing AI Engine...")));
    EXPECT_EQ(job.reports.last().first, 1.0);
    EXPECT_TRUE(waitUntil([&] { return workFolders().isEmpty(); }));
}

TEST_F(UpscaylEngineTest, StoppingDuringTheFirstOfTwoPassesCancelsTheJob)
{
    if (!upscalerInstalled())
        GTEST_SKIP() << "upscayl-bin is not installed (scripts/setup)";
    const QString source = m_dir.filePath("small.png");
    ASSERT_TRUE(writeTestImage(source, 64, 64));
    ResizerOptions options;
    options.setSelectedModelId(UpscaleModel::upscaylLite.id);
    options.setDoubleUpscale(true);
    // The first report comes at 0.02, so the cancel request is made from within a progress
    // callback while pass 1 is still starting.
    const Job job = runJob(itemFor(source), options, [](double fraction) {
        if (fraction <= 0.02)
            UpscaylEngine::shared().cancelCurrentProcess();
    });
    ASSERT_TRUE(job.outcome.has_value());
    EXPECT_TRUE(job.outcome->isCancellation) << job.outcome->errorDescription.toStdString();
    EXPECT_EQ(job.reports.first(), std::make_pair(0.02, QString("Pass 1/2: Initializing AI Engine...")));
    // The first of two passes fills the range up to 0.5, so a higher fraction would mean that the
    // second had begun.
    for (const auto &report : job.reports)
        EXPECT_LE(report.first, 0.5); // pass 2 never started
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("small_enhanced.png")));
    EXPECT_TRUE(waitUntil([&] { return workFolders().isEmpty(); }));
}
