// AI items on the processor engine, through the real job: the sandboxed worker runs the installed
// lite model, and the item's result is what the Vulkan upscaler's would be in size, bands and alpha.
#include "engine/ItemWorkers.h"
#include "engine/JobRunner.h"
#include "inference/ModelError.h"
#include "inference/Upscaler.h"

#include "RunnerTestSupport.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

using namespace quorel;

using quorel::test::waitUntil;

namespace {

const QString kModels = QStringLiteral(QUOREL_SOURCE_DIR "/Resources/models/");
const QString kLite = QStringLiteral("upscayl-lite-4x");

// What one run produced: the outcome, empty until the item has finished, and the progress reports
// in the order they came, each a fraction with its stage text.
struct Job {
    std::optional<ItemOutcome> outcome;
    QList<std::pair<double, QString>> reports;
};

// Runs one item through the shared engine; `onReport` is told of each report as it comes.
Job runJob(const QString &source, const JobSettings &settings,
           const std::function<void(double, const QString &)> &onReport = {})
{
    // Shared with both callbacks, so they still have something valid to write to if the wait below
    // times out and this function returns before the item ends.
    auto job = std::make_shared<Job>();
    JobRunner::shared().processItem(
            source, settings,
            [job, onReport](double fraction, const QString &stage) {
                job->reports.append({fraction, stage});
                if (onReport)
                    onReport(fraction, stage);
            },
            [job](const ItemOutcome &outcome) { job->outcome = outcome; });
    // A timeout is recorded as a failure but does not end the test; the caller then receives an
    // empty outcome and has to check for that before reading it.
    EXPECT_TRUE(waitUntil([&] { return job->outcome.has_value(); }, std::chrono::minutes(3)));
    // Events still queued when the outcome arrived are handled before the copy is taken, so a late
    // report is in the list too.
    QCoreApplication::processEvents();
    return *job;
}

// A grainy picture with an alpha band that runs from clear to opaque, with noise, saved by libvips.
void writePicture(const QString &path, int width, int height, int bands, VipsBandFormat format)
{
    vips::VImage noise = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 40.0)) * 1.0;
    // Band 0 of xyz holds each pixel's x, so the ramp rises from left to right. At width 32 a step
    // is 255 / 32, about 7.97, and the last column reaches about 247.
    vips::VImage ramp = vips::VImage::xyz(width, height)[0] * (255.0 / width);
    // The colour bands take 0, 0.3 and 0.6 of the ramp on top of the same noise, so they differ
    // from one another and a swapped band would change the picture. Band 3, the alpha, takes the
    // whole ramp and half the noise.
    std::vector<vips::VImage> planes;
    for (int b = 0; b < bands; ++b)
        planes.push_back(b == 3 ? ramp + noise * 0.5 : noise + ramp * (0.3 * b));
    // The cast clips, so sums outside 0 to 255 stay at the ends of the range instead of wrapping
    // round.
    vips::VImage image = vips::VImage::bandjoin(planes).cast(VIPS_FORMAT_UCHAR);
    // 255 x 257 = 65535, so the 8-bit values spread over the full 16-bit range. The multiplication
    // yields floating point, hence the second cast.
    if (format == VIPS_FORMAT_USHORT)
        image = (image.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT);
    // States what the bands mean to the PNG writer: fewer than three are grey, three or more are
    // RGB with a fourth as alpha, each in its 8-bit or 16-bit form.
    image = image.copy(vips::VImage::option()->set(
            "interpretation",
            bands < 3 ? (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                      : (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)));
    image.pngsave(QFile::encodeName(path).constData());
}

// What the Vulkan upscaler makes of an alpha band: bicubic (a = -0.75) at half-pixel centres, the
// edges replicated, rounded and kept within 0…255.
std::vector<int> bicubicReference(const vips::VImage &alpha, int scale)
{
    const int w = alpha.width(), h = alpha.height();
    std::vector<int> in(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            in[std::size_t(y) * w + x] = int(alpha(x, y)[0]);
    // The weight is 1 at distance 0, falls to 0 at distance 1, is negative between 1 and 2 and 0
    // beyond. Halfway between two pixels the four weights are -0.09375, 0.59375, 0.59375 and
    // -0.09375, which add up to 1, so flat areas keep their value.
    const auto weight = [](double t) {
        t = std::abs(t);
        return t < 1 ? (1.25 * t - 2.25) * t * t + 1 : t < 2 ? ((-0.75 * t + 3.75) * t - 6) * t + 3 : 0.0;
    };
    std::vector<int> out(std::size_t(w) * scale * h * scale);
    for (int oy = 0; oy < h * scale; ++oy) {
        // Maps the centre of an output row back to the source. At scale 4, row 0 gives 0.5 / 4 -
        // 0.5 = -0.375, and floor makes that -1, where a plain cast would give 0. The four rows
        // read are then -2 to 1, clamped to 0, 0, 0 and 1.
        const double fy = (oy + 0.5) / scale - 0.5;
        const int iy = int(std::floor(fy));
        for (int ox = 0; ox < w * scale; ++ox) {
            const double fx = (ox + 0.5) / scale - 0.5;
            const int ix = int(std::floor(fx));
            double sum = 0;
            for (int j = -1; j <= 2; ++j)
                for (int i = -1; i <= 2; ++i)
                    sum += weight(j - (fy - iy)) * weight(i - (fx - ix))
                           * in[std::size_t(std::clamp(iy + j, 0, h - 1)) * w + std::clamp(ix + i, 0, w - 1)];
            // The negative weights can carry the sum below 0 or above 255 beside a sharp edge, so
            // the clamp is needed even though every input is a byte.
            out[std::size_t(oy) * w * scale + ox] = std::clamp(int(std::lround(sum)), 0, 255);
        }
    }
    return out;
}

// Gives each test its own temporary, user data and source folders, so leftover files can be listed
// exactly and the user's models stay out of the way. The environment and the worker program are
// shared by the whole process, so TearDown sets both again after each test.
class ProcessorEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Missing models skip the test, unless realUpscalerRequired says the run must not go
        // without them; then it fails, so that such a run cannot pass by skipping.
        if (!QFile::exists(kModels + kLite + QStringLiteral(".bin"))) {
            if (quorel::test::realUpscalerRequired())
                FAIL() << "the bundled models are missing; run scripts/setup";
            GTEST_SKIP() << "the bundled models are not installed (scripts/setup)";
        }
        m_previousTmp = qgetenv("TMPDIR");
        m_previousData = qgetenv("XDG_DATA_HOME");
        qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
        // No user's models: the bundled ones, unless a test puts its own here.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
    }
    void TearDown() override
    {
        qputenv("TMPDIR", m_previousTmp);
        qputenv("XDG_DATA_HOME", m_previousData);
        ItemWorkers::shared().setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM));
    }

    // The common starting point: engine and model are named outright, so the tests do not depend
    // on which ones the defaults would pick.
    static JobSettings processorSettings()
    {
        JobSettings settings;
        settings.mode = ProcessingMode::aiUpscale;
        settings.selectedModelId = kLite;
        settings.aiEngine = AIEngine::processor;
        return settings;
    }

    // Everything left in the source's folder and the temporary folder but the source.
    QStringList leftOver(const QString &source) const
    {
        // Folders and hidden entries count as well, so an empty work folder or a dot file is not
        // overlooked. A finished output is listed too, so a test that expects success has to
        // remove it first.
        QStringList files =
                QDir(m_dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        files.removeAll(QFileInfo(source).fileName());
        files << QDir(m_temp.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        return files;
    }

    QTemporaryDir m_temp;
    QTemporaryDir m_data;
    QTemporaryDir m_dir;
    QByteArray m_previousTmp;
    QByteArray m_previousData;
};

} // namespace

TEST_F(ProcessorEngineTest, ItemsComeOutAsTheVulkanUpscalerWouldMakeThem)
{
    struct Case {
        const char *name;
        int bands;
        VipsBandFormat format;
        std::function<void(JobSettings &)> set;
        // Worked out from the 32 x 24 source: one 4x pass gives 128 x 96, two give 512 x 384, and
        // a scale factor of 2 gives 64 x 48.
        QSize expected;
        // Kept apart from the source's band count because the grey source comes out with three
        // bands.
        int expectedBands;
        QString lastStage;
    };
    const Case cases[] = {
            {"4x", 3, VIPS_FORMAT_UCHAR, [](JobSettings &) {}, {128, 96}, 3, "Processing: 100%"},
            {"TTA", 3, VIPS_FORMAT_UCHAR, [](JobSettings &s) { s.enableTTA = true; }, {128, 96}, 3, "Processing: 100%"},
            {"scale 2 of a 4x model",
             3,
             VIPS_FORMAT_UCHAR,
             [](JobSettings &s) { s.scaleFactor = 2; },
             {64, 48},
             3,
             "Processing: 100%"},
            {"alpha", 4, VIPS_FORMAT_UCHAR, [](JobSettings &) {}, {128, 96}, 4, "Processing: 100%"},
            {"grey 16-bit", 1, VIPS_FORMAT_USHORT, [](JobSettings &) {}, {128, 96}, 3, "Processing: 100%"},
            {"double pass",
             3,
             VIPS_FORMAT_UCHAR,
             [](JobSettings &s) { s.doubleUpscale = true; },
             {512, 384},
             3,
             "Pass 2/2: 100%"},
            {"AI + fit",
             3,
             VIPS_FORMAT_UCHAR,
             [](JobSettings &s) {
                 // Neither side is a whole multiple of the source's, so a model pass alone cannot
                 // give this size and the resize has to run. With the aspect ratio kept, 32 x 24
                 // would fit this box at about 103 x 77 instead.
                 s.mode = ProcessingMode::hybrid;
                 s.resizeDimensionMode = ResizeDimensionMode::fitDimensions;
                 s.maintainAspectRatio = false;
                 s.targetWidth = 131;
                 s.targetHeight = 77;
             },
             {131, 77},
             3,
             "Processing: 100%"},
            {"JPEG, written by the pass",
             3,
             VIPS_FORMAT_UCHAR,
             [](JobSettings &s) { s.outputFormat = OutputFormat::jpg; },
             {128, 96},
             3,
             "Processing: 100%"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = m_dir.filePath(QStringLiteral("source.png"));
        writePicture(source, 32, 24, c.bands, c.format);
        JobSettings settings = processorSettings();
        c.set(settings);
        const Job job = runJob(source, settings);
        ASSERT_TRUE(job.outcome && job.outcome->succeeded()) << job.outcome->errorDescription.toStdString();
        // The size is checked twice, as the outcome reports it and as the written file has it, so
        // the two cannot drift apart.
        EXPECT_EQ(job.outcome->outputDimensions, QSizeF(c.expected));
        const QString output = job.outcome->outputURL->toLocalFile();
        const vips::VImage result = vips::VImage::new_from_file(QFile::encodeName(output).constData());
        EXPECT_EQ(QSize(result.width(), result.height()), c.expected);
        EXPECT_EQ(result.bands(), c.expectedBands);
        // The bar moves on as the tiles are done and ends where the Vulkan upscaler's does.
        ASSERT_FALSE(job.reports.isEmpty());
        EXPECT_EQ(job.reports.constLast().second, c.lastStage);
        // Equal neighbours are allowed, a step back is not. In the double-pass row this also means
        // that the second pass must not start the bar again from zero.
        EXPECT_TRUE(std::is_sorted(job.reports.begin(), job.reports.end(),
                                   [](const auto &a, const auto &b) { return a.first < b.first; }));
        // The band check above does not end the test when it fails, so the result's own count is
        // tested here before its fourth band is read.
        if (c.expectedBands == 4 && result.bands() == 4) {
            const vips::VImage sourceAlpha = vips::VImage::new_from_file(QFile::encodeName(source).constData())[3];
            const std::vector<int> expected = bicubicReference(sourceAlpha, 4);
            const vips::VImage alpha = result[3];
            int worst = 0;
            for (int y = 0; y < alpha.height(); ++y)
                for (int x = 0; x < alpha.width(); ++x)
                    worst = std::max(worst,
                                     std::abs(int(alpha(x, y)[0]) - expected[std::size_t(y) * alpha.width() + x]));
            // One level of difference is allowed, since the two computations may round
            // differently.
            EXPECT_LE(worst, 1);
        }
        // The next row uses the same source name, and an output left behind would show up in the
        // listing below.
        QFile::remove(output);
        QFile::remove(source);
        EXPECT_EQ(leftOver(source), QStringList());
    }
}

// The user's stop, or a worker that dies on its own: either way in the middle of the pass, the
// worker is gone, and so is every file the item made.
TEST_F(ProcessorEngineTest, AStopOrALostWorkerInTheMiddleOfAPassLeavesNothing)
{
    const QString source = m_dir.filePath(QStringLiteral("large.png"));
    // Far larger than the other sources, so that the pass is still under way when its first report
    // is acted on.
    writePicture(source, 640, 480, 3, VIPS_FORMAT_UCHAR);
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped" : "worker killed");
        // The workers that were busy when the callback acted. Once filled, it also keeps later
        // reports from stopping or killing a second time.
        std::vector<pid_t> ended;
        const Job job = runJob(source, processorSettings(), [&](double, const QString &stage) {
            // The model is loaded and runs.
            if (!ended.empty() || stage != QLatin1String("Processing: 0%"))
                return;
            // Read before the stop or the kill, because afterwards the worker may no longer be
            // listed as busy.
            ended = ItemWorkers::shared().busyWorkers();
            if (stop)
                JobRunner::shared().cancelCurrentProcess();
            else
                for (const pid_t pid : ended)
                    ::kill(pid, SIGKILL);
        });
        ASSERT_TRUE(job.outcome);
        // Without a recorded worker nothing was interrupted, and the checks below would prove
        // nothing.
        ASSERT_FALSE(ended.empty());
        // The two endings must stay distinct: a stop counts as a cancellation, while a killed
        // worker is an error that names the signal.
        if (stop)
            EXPECT_TRUE(job.outcome->isCancellation) << job.outcome->errorDescription.toStdString();
        else
            EXPECT_EQ(job.outcome->errorDescription,
                      QStringLiteral("The processor AI engine stopped (signal %1); the image was not processed.")
                              .arg(SIGKILL));
        // Signal 0 delivers nothing and only asks whether the process exists. A worker that has
        // exited but was not yet reaped would still be found, so this also shows that it was
        // collected.
        for (const pid_t pid : ended)
            EXPECT_NE(::kill(pid, 0), 0) << "worker " << pid << " is still there";
        EXPECT_EQ(leftOver(source), QStringList());
    }
}

TEST_F(ProcessorEngineTest, AMalformedModelFailsTheItemWithTheLoadersMessage)
{
    // Its header is sound, its convolution asks for more weights than the file holds.
    const QByteArray param = "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data output 0=3 1=3 5=1 6=81\n";
    const QByteArray bin(2048, '\0');
    const QString models = m_data.filePath(QStringLiteral("quorel-resizer/models/"));
    // Both files carry the name of the bundled lite model, so the usual settings pick up these
    // instead.
    ASSERT_TRUE(quorel::test::writeFile(models + kLite + QStringLiteral(".param"), param));
    ASSERT_TRUE(quorel::test::writeFile(models + kLite + QStringLiteral(".bin"), bin));
    // The expected text comes from the loader itself, given the same bytes in this process, so the
    // test need not spell out wording that belongs to the loader.
    std::string loaderMessage;
    try {
        (void)inference::Upscaler::fromBytes(
                {reinterpret_cast<const std::byte *>(param.data()), std::size_t(param.size())},
                {reinterpret_cast<const std::byte *>(bin.data()), std::size_t(bin.size())}, {});
    } catch (const inference::ModelError &error) {
        loaderMessage = error.what();
    }
    // An empty message would mean that the load raised no ModelError, or one without text, leaving
    // nothing to compare.
    ASSERT_FALSE(loaderMessage.empty());

    const QString source = m_dir.filePath(QStringLiteral("source.png"));
    writePicture(source, 48, 32, 3, VIPS_FORMAT_UCHAR);
    const Job job = runJob(source, processorSettings());
    ASSERT_TRUE(job.outcome);
    EXPECT_EQ(
            job.outcome->errorDescription,
            QStringLiteral("The model '%1' could not be loaded: %2").arg(kLite, QString::fromStdString(loaderMessage)));
    EXPECT_EQ(leftOver(source), QStringList());
}

TEST_F(ProcessorEngineTest, WithoutAWorkerTheItemFailsAndNothingRunsHere)
{
    // With no program set there is no worker to run the model in. ItemWorkers is shared, so the
    // later tests rely on TearDown to set the real program again.
    ItemWorkers::shared().setProgram(QString());
    const QString source = m_dir.filePath(QStringLiteral("source.png"));
    writePicture(source, 48, 32, 3, VIPS_FORMAT_UCHAR);
    const Job job = runJob(source, processorSettings());
    ASSERT_TRUE(job.outcome);
    EXPECT_EQ(job.outcome->errorDescription,
              QStringLiteral("The processor AI engine runs only in the sandboxed image decoder, which is not "
                             "installed (quorel-resizer-worker); the image was not processed."));
    // No child process may exist at all, so neither a worker nor an upscaler was started as a
    // substitute.
    EXPECT_EQ(quorel::test::childProcessIds(), std::vector<int>());
    EXPECT_EQ(leftOver(source), QStringList());
}

TEST_F(ProcessorEngineTest, NeedsNoVulkanUpscaler)
{
    // The locator finds no upscaler, so a job that still depended on one could not succeed.
    JobRunner::shared().setUpscalerLocator([] { return std::nullopt; });
    // The runner is shared too, so the replacement is cleared on every way out of the test,
    // including the early return of a failed assertion.
    const auto restore = qScopeGuard([] { JobRunner::shared().setUpscalerLocator({}); });
    const QString source = m_dir.filePath(QStringLiteral("source.png"));
    writePicture(source, 32, 24, 3, VIPS_FORMAT_UCHAR);
    const Job job = runJob(source, processorSettings());
    ASSERT_TRUE(job.outcome);
    EXPECT_TRUE(job.outcome->succeeded()) << job.outcome->errorDescription.toStdString();
    // Four times the 32 x 24 source on each side, so the picture was enlarged and not just passed
    // through.
    EXPECT_EQ(job.outcome->outputDimensions, QSizeF(128, 96));
}
