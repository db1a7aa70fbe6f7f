// The runner driving the real upscayl-bin on Vulkan (llvmpipe here): a few seconds per pass.

#include "RunnerTestSupport.h"

#include "codec/ImageHeader.h"
#include "engine/UpscaleModel.h"
#include "upscaler/AIPassRunner.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace quorel;

namespace {

using quorel::test::childProcessIds;
using quorel::test::PassOutcome;
using quorel::test::runPassOnWorker;
using quorel::test::writeTestImage;

// The path is fixed at build time through QUOREL_SOURCE_DIR, so the tests find the binary and the
// models whatever directory they are started from.
const QString kResources = QStringLiteral(QUOREL_SOURCE_DIR "/Resources");

class RealUpscalerTest : public ::testing::Test {
protected:
    // The request is filled with what every test shares. Input, output and, where it matters, the
    // resize are left to the test. A skip or a fatal failure here also keeps the test body from
    // running.
    void SetUp() override
    {
        QUOREL_NEED_REAL_UPSCALER();
        ASSERT_TRUE(dir.isValid());
        request.binaryPath = kResources + "/bin/upscayl-bin";
        request.modelsPath = kResources + "/models";
        request.modelId = UpscaleModel::upscaylLite.id;
        request.progressPrefix = "Upscaling";
        // The same device on every machine: a GPU would make these a test of its driver.
        request.gpuId = quorel::test::vulkanCpuDeviceId();
        if (request.gpuId.isEmpty())
            GTEST_SKIP() << "no Vulkan CPU device (mesa-vulkan-drivers' llvmpipe)";
    }

    // The image is 16 pixels square, which keeps a pass on a CPU device short and makes a 4x
    // result 64 pixels square.
    void useInput(const QString &relativePath)
    {
        request.inputPath = dir.filePath(relativePath);
        ASSERT_TRUE(writeTestImage(request.inputPath, 16, 16));
    }

    QTemporaryDir dir;
    AIPassRequest request;
};

// All cases run in the one temporary folder, but each writes an output of its own name, so a file
// left by an earlier case cannot satisfy a later one.
TEST_F(RealUpscalerTest, Passes)
{
    struct Case {
        const char *name;
        QString input;
        QString output;
        // Runs after the loop has put the request back to its defaults, so a case states only what
        // differs.
        std::function<void(AIPassRequest &)> setup;
        int expectedSide;
        // The libvips loader reported for the written file. It ties the check to the format
        // produced: a PNG saved under a .webp name would not pass.
        QString expectedLoader;
    };
    const Case cases[] = {
            {"scale 4", "in.png", "out.png", [](AIPassRequest &) {}, 64, "pngload_source"},
            {"hybrid resize to fit 40x40", "in.png", "fit.png",
             [](AIPassRequest &r) {
                 // 40 is 2.5 times the 16-pixel source, a size that no whole factor gives.
                 r.resize = AIPassRequest::Resize::toSize;
                 r.targetWidth = 40;
                 r.targetHeight = 40;
                 r.resizeFilter = "default";
             },
             40, "pngload_source"},
            {"webp output", "in.png", "out.webp", [](AIPassRequest &) {}, 64, "webpload_source"},
            {"non-ASCII paths with spaces", "fotos mit ümläuten/bild 1 ✓.png", "ausgabe ö/groß bild.png",
             [](AIPassRequest &) {}, 64, "pngload_source"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        useInput(c.input);
        request.outputPath = dir.filePath(c.output);
        // The last case writes into a folder that does not exist yet. For the others mkpath finds
        // the temporary folder and simply succeeds.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(request.outputPath).absolutePath()));
        // The request carries over between cases. Without this reset the webp case would inherit
        // toSize from the case before it. Its target stays at 40, and the 64 expected there shows
        // that byFactor ignores it.
        request.resize = AIPassRequest::Resize::byFactor;
        request.formatFlag = QFileInfo(c.output).suffix();
        c.setup(request);

        JobToken token;
        const PassOutcome outcome = runPassOnWorker(request, token);

        ASSERT_FALSE(outcome.error) << outcome.error->what();
        const auto header = quorel::codec::readImageHeader(request.outputPath);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->widthPx, c.expectedSide);
        EXPECT_EQ(header->heightPx, c.expectedSide);
        EXPECT_EQ(header->loader, c.expectedLoader);
        ASSERT_FALSE(outcome.reports.isEmpty());
        EXPECT_DOUBLE_EQ(outcome.reports.constLast().fraction, 1.0);
        // The text before the colon is the progressPrefix given in SetUp.
        EXPECT_EQ(outcome.reports.constLast().stage, "Upscaling: 100%");
    }
}

TEST_F(RealUpscalerTest, CancelDuringAPassStopsTheChild)
{
    useInput("in.png");
    request.outputPath = dir.filePath("out.png");
    JobToken token;
    // The moment the child exists: well inside the seconds Vulkan start-up alone takes on llvmpipe.
    const PassOutcome outcome = runPassOnWorker(request, token, {.onChildStarted = true});

    // Zero would mean that the pass ended before the cancel was carried out, and the checks below
    // would then prove nothing about stopping a child.
    EXPECT_EQ(outcome.childrenAtCancel.size(), 1u) << "the upscaler was not running when cancelled";
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->isCancellation());
    EXPECT_FALSE(QFileInfo::exists(request.outputPath));
    // The pass has returned by now, so the runner must have reaped the child itself, not merely
    // signalled it.
    EXPECT_EQ(childProcessIds(), std::vector<int>{});
}

// By the time it reports progress the upscaler has exec'd and its guard is armed: no new
// privileges, and both filters, the runner's and the guard's.
TEST_F(RealUpscalerTest, TheUpscalerRunsConfined)
{
    useInput("in.png");
    request.outputPath = dir.filePath("out.png");
    JobToken token;
    const PassOutcome outcome = runPassOnWorker(request, token, {.onFirstReport = true});

    ASSERT_EQ(outcome.confinementAtCancel.size(), 1u) << "the upscaler was not running when it reported";
    // The comparison is exact: a missing line, or one filter more or fewer, fails. Mode 2 in the
    // Seccomp line is the kernel's filter mode.
    EXPECT_EQ(outcome.confinementAtCancel[0], QStringList({"NoNewPrivs: 1", "Seccomp: 2", "Seccomp_filters: 2"}));
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->isCancellation());
    EXPECT_EQ(childProcessIds(), std::vector<int>{});
}

} // namespace
