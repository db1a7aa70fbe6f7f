/*
 * Checks how a job is planned, how its work folder is made and cleaned up, and how a result
 * reaches its destination. The planning tests write a source, call planJob and compare the
 * returned JobPlan, or the JobError it throws, with expected values; they inspect plans and do not
 * run them. The work folder tests act on real folders, links and a real child process. The
 * full-disk test drives JobRunner through a whole item, and the publish test replaces the rename
 * call with one that fails. Each test has its own temporary folder, and what needs root is left
 * out without it.
 */
#include "engine/JobPlan.h"
#include "engine/JobError.h"
#include "engine/JobRunner.h"
#include "engine/Publish.h"
#include "engine/WorkFolder.h"
#include "upscaler/AIPassArguments.h"

#include "engine/DeclaredSizePng.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace quorel;

using quorel::test::writeFile;
using quorel::test::writePngDeclaring;
using quorel::test::writeTestImage;

namespace {

// A file that cannot be opened yields the text "<missing>", so a failed comparison tells a
// vanished file from an empty one.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Shared by the planning tests. The models path comes back after "-m" in the expected arguments,
// so changing it here means changing it there. Tests that need a device list copy this and set it
// on the copy.
const UpscalerLocation kUpscaler{"/opt/upscayl-bin", "/opt/models"};

// The limits apply to the size of the result, worked out from the source's size times 4 per pass.
// 8000×8000 becomes 32000×32000, 1024 megapixels, just under the 1073 allowed. 2100×2100 would
// pass after one round at 8400×8400, but the second makes 33600×33600, about 1129 megapixels. The
// two side limits trip on results with few pixels: 68000×400 is 27 megapixels, yet 68000 exceeds
// 65535.
TEST(JobPlan, AIResultSizesAreCheckedBeforeAnyWork)
{
    QTemporaryDir dir;
    struct Case {
        const char *name;
        int sourceWidth, sourceHeight;
        OutputFormat format;
        bool doubleUpscale;
        QString expectedError; // empty: planned
    };
    const Case cases[] = {
            {"4x of 8000×8000 fits", 8000, 8000, OutputFormat::png, false, {}},
            {"4x of 20000×20000 cannot be decoded again", 20000, 20000, OutputFormat::png, false,
             "The AI result (80000×80000 pixels) would be too large to decode (at most 1073 megapixels)."},
            {"second pass of a double upscale", 2100, 2100, OutputFormat::png, true,
             "The AI result (33600×33600 pixels) would be too large to decode (at most 1073 megapixels)."},
            {"JPEG side limit", 17000, 100, OutputFormat::jpg, false,
             "The AI result (68000×400 pixels) would be too large for JPEG (at most 65535 pixels per side)."},
            {"WebP side limit", 5000, 10, OutputFormat::webp, false,
             "The AI result (20000×40 pixels) would be too large for WebP (at most 16383 pixels per side)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, so the size planned from is the one this case has
        // just declared.
        const QString source = dir.filePath("big.png");
        ASSERT_TRUE(writePngDeclaring(source, c.sourceWidth, c.sourceHeight));
        JobSettings options;
        options.outputFormat = c.format;
        options.doubleUpscale = c.doubleUpscale;
        // The extension has to agree with outputFormat, since other tests here show the
        // destination's extension choosing what the last pass writes.
        const QString destination = dir.filePath("out/big_enhanced.")
                                    + (c.format == OutputFormat::jpg    ? "jpg"
                                       : c.format == OutputFormat::webp ? "webp"
                                                                        : "png");
        try {
            const JobPlan plan = planJob(source, options, destination, dir.filePath("work"), kUpscaler);
            EXPECT_TRUE(c.expectedError.isEmpty()) << "planned although it should not";
            // Runs for a wrongly accepted case too, because EXPECT_TRUE reports the failure and
            // carries on.
            EXPECT_EQ(plan.passes.size(), c.doubleUpscale ? 2 : 1);
        } catch (const JobError &error) {
            // One comparison covers both kinds of case: where a plan was expected, expectedError
            // is empty, so an unwanted JobError fails here and its text is printed.
            EXPECT_EQ(error.errorDescription(), c.expectedError);
            EXPECT_EQ(error.kind(), JobError::Kind::validationFailed);
        }
    }
}

// Only a regular file is a source. A FIFO with no writer would block a plain open() for ever,
// holding the batch and every later stop; it must be refused at once.
TEST(JobPlan, SourcesThatAreNotRegularFilesAreRefusedWithoutBlocking)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("pipe.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = dir.filePath("folder.png");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString device = dir.filePath("device.png");
    // A link is judged by what it leads to, here a character device, while the message must still
    // give the link's own name, which is the one the user picked.
    ASSERT_TRUE(QFile::link("/dev/zero", device));
    struct Case {
        const char *name;
        QString source;
        QString expectedError;
    };
    const Case cases[] = {
            {"FIFO", fifo, "Could not open 'pipe.png': it is not a regular file."},
            {"folder", folder, "Could not open 'folder.png': it is a folder."},
            {"link to a device", device, "Could not open 'device.png': it is not a regular file."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both modes are tried because the refusal must come before planning does anything
        // particular to resizing or to upscaling.
        for (const ProcessingMode mode : {ProcessingMode::precisionResize, ProcessingMode::aiUpscale}) {
            JobSettings options;
            options.mode = mode;
            // Planning runs on its own thread so that the wait can have a time limit. The lambda
            // borrows c and options by reference, so no path may leave this iteration before the
            // thread ends; get() or the wait() in the timeout branch ensures that.
            auto planned = std::async(std::launch::async, [&] {
                planJob(c.source, options, dir.filePath("out/x.png"), dir.filePath("work"), kUpscaler);
            });
            if (planned.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                // Lets a blocked open() return, so the test fails rather than hangs.
                const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
                // O_NONBLOCK makes the writer's open fail at once when nobody is reading, so the
                // rescue cannot block in turn. The writer stays open until planning has ended.
                // Skipping the rescue would not help, as the future's destructor also waits for
                // the thread.
                planned.wait();
                ::close(writer);
                ADD_FAILURE() << "planning blocked on the source";
                continue;
            }
            try {
                // get() rethrows on this thread whatever planJob threw on the other one, which is
                // how the handler below comes to see the JobError.
                planned.get();
                ADD_FAILURE() << "planned although it should not";
            } catch (const JobError &error) {
                EXPECT_EQ(error.errorDescription(), c.expectedError);
                // A source that cannot be opened is processFailed, unlike a result that would be
                // too large, which is validationFailed.
                EXPECT_EQ(error.kind(), JobError::Kind::processFailed);
            }
        }
    }
    // Planning must leave nothing behind when it refuses: six refusals, and the work folder was
    // still never created.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("work")));
}

// The first pass multiplies by 4, giving 16000×8000. The second writes the fitted size directly:
// 1000/4000 is 0.25 and 1000/2000 is 0.5, the smaller wins, and 4000×2000 becomes 1000×500. Were
// the second pass planned as another plain 4x, it would reach 64000×32000, 2048 megapixels, and be
// refused.
TEST(JobPlan, HybridDoublePassFitsTheSourceNotTheFirstResult)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("wide.png");
    ASSERT_TRUE(writePngDeclaring(source, 4000, 2000));
    JobSettings options;
    options.mode = ProcessingMode::hybrid;
    options.doubleUpscale = true;
    options.resizeDimensionMode = ResizeDimensionMode::fitDimensions;
    options.targetWidth = 1000;
    options.targetHeight = 1000;
    // The source is a PNG and the destination a TIFF, so this shows that the destination's
    // extension settles the format even when the setting asks for the input's.
    options.outputFormat = OutputFormat::sameAsInput;
    const JobPlan plan = planJob(source, options, dir.filePath("wide.tiff"), dir.filePath("work"), kUpscaler);
    ASSERT_EQ(plan.passOutputSizes.size(), 2);
    EXPECT_EQ(plan.passOutputSizes[0], (TargetDimensions{16000, 8000}));
    EXPECT_EQ(plan.passOutputSizes[1], (TargetDimensions{1000, 500}));
    EXPECT_TRUE(plan.transcodeAIResult);
    // The passes are chained through files in the work folder: pass1.png feeds the last pass, its
    // ai_final.png is then transcoded, and resultPath names the converted file rather than the
    // last pass's output.
    EXPECT_EQ(plan.passes[1].inputPath, dir.filePath("work/pass1.png"));
    EXPECT_EQ(plan.passes[1].outputPath, dir.filePath("work/ai_final.png"));
    EXPECT_EQ(plan.resultPath, dir.filePath("work/converted.tiff"));
}

// What the plan hands the upscaler: the settings turned into numbers, the fit computed once from
// the upright source, intermediate passes lossless.
TEST(JobPlan, AIPassArgumentsFollowTheSettingsAndTheUprightSource)
{
    QTemporaryDir dir;
    const QString landscape = dir.filePath("landscape.png");
    const QString rotated = dir.filePath("rotated.jpg"); // stored 300×200, upright 200×300
    const QString unreadable = dir.filePath("unreadable.png");
    // Text under an image name gives planning no size to work with. That is not an error at this
    // stage; the cases using it show what is passed instead.
    ASSERT_TRUE(writeFile(unreadable, "no image in here"));
    ASSERT_TRUE(writeTestImage(landscape, 300, 200));
    // The last argument is the EXIF orientation. 6 stands for a quarter turn, which swaps width
    // and height once the image is upright.
    ASSERT_TRUE(writeTestImage(rotated, 300, 200, 6));
    // The members after expectedTail have defaults, so a case lists only what differs from them.
    // An empty source stands for the landscape image, chosen in the loop.
    struct Case {
        const char *name;
        std::function<void(JobSettings &)> setup;
        QStringList expectedTail; // what follows "-z <scale>" in the last pass
        QString source = QString();
        QString destination = QStringLiteral("out.png");
        QString modelId = UpscaleModel::standard.id;
        QString baseScale = QStringLiteral("4");
    };
    // Sets the mode alone. Cases that add just a target width and height therefore rely on the
    // default resize mode being the fit into a box.
    const auto hybrid = [](JobSettings &o) { o.mode = ProcessingMode::hybrid; };
    const Case cases[] = {
            {"plain scale", [](JobSettings &) {}, {"-s", "4", "-f", "png", "-c", "0"}},
            {"scale 2, jpg, compression truncated",
             [](JobSettings &o) {
                 // The requested factor travels in "-s", while "-z" keeps the model's own scale of
                 // 4, so the two may differ.
                 o.scaleFactor = 2;
                 // The fraction is dropped, not rounded: 37.9 gives 37 where rounding would give
                 // 38, and -0.9 further down gives 0 where rounding would give -1.
                 o.compressionQuality = 37.9;
             },
             {"-s", "2", "-f", "jpg", "-c", "37"}, {}, "out.jpg"},
            {"upper-case webp extension", [](JobSettings &) {}, {"-s", "4", "-f", "webp", "-c", "0"}, {},
             "out.WEBP"},
            {"jpeg extension", [](JobSettings &) {}, {"-s", "4", "-f", "jpg", "-c", "0"}, {}, "out.jpeg"},
            {"a format the upscaler cannot write comes out as png", [](JobSettings &) {},
             {"-s", "4", "-f", "png", "-c", "0"}, {}, "out.tiff"},
            {"small negative compression truncates to 0",
             [](JobSettings &o) { o.compressionQuality = -0.9; }, {"-s", "4", "-f", "png", "-c", "0"}},
            {"hybrid target width",
             [&](JobSettings &o) {
                 hybrid(o);
                 o.resizeDimensionMode = ResizeDimensionMode::targetWidth;
                 // A width alone is passed with "-w" and needs no source size, unlike the "-r"
                 // cases, which hand over both sides.
                 o.targetWidth = 640;
                 o.resampleFilter = ResizeFilter::catmullrom;
             },
             {"-w", "640:catmullrom", "-f", "png", "-c", "0"}},
            {"hybrid target width at least 1",
             [&](JobSettings &o) {
                 hybrid(o);
                 o.resizeDimensionMode = ResizeDimensionMode::targetWidth;
                 o.targetWidth = 0;
             },
             {"-w", "1:default", "-f", "png", "-c", "0"}},
            {"hybrid fit computed from the source",
             [&](JobSettings &o) {
                 hybrid(o);
                 // 150/300 is 0.5 and 150/200 is 0.75; the smaller factor applies to both sides,
                 // so 300×200 becomes 150×100.
                 o.targetWidth = 150;
                 o.targetHeight = 150;
             },
             {"-r", "150x100:default", "-f", "png", "-c", "0"}},
            {"hybrid fit uses the upright size",
             [&](JobSettings &o) {
                 hybrid(o);
                 // The same box as above, but measured on the upright 200×300 the result is
                 // 100×150. Using the stored 300×200 would give 150×100 and distort the picture.
                 o.targetWidth = 150;
                 o.targetHeight = 150;
                 o.resampleFilter = ResizeFilter::pointsample;
             },
             {"-r", "100x150:pointsample", "-f", "png", "-c", "0"}, rotated},
            {"hybrid percentage",
             [&](JobSettings &o) {
                 hybrid(o);
                 o.resizeDimensionMode = ResizeDimensionMode::percentage;
                 // Half of 300×200 is 150×100, handed over as pixels, since the upscaler is given
                 // a size and not a percentage.
                 o.percentageScale = 50;
                 o.resampleFilter = ResizeFilter::mitchell;
             },
             {"-r", "150x100:mitchell", "-f", "png", "-c", "0"}},
            {"hybrid with unreadable source uses the target",
             [&](JobSettings &o) {
                 hybrid(o);
                 // With no source size there is no ratio to keep, so the target box itself is
                 // passed on.
                 o.targetWidth = 1920;
                 o.targetHeight = 1080;
             },
             {"-r", "1920x1080:default", "-f", "png", "-c", "0"}, unreadable},
            {"hybrid with unreadable source, sides at least 1",
             [&](JobSettings &o) {
                 hybrid(o);
                 // A percentage of an unknown size cannot be computed, so this mode also falls
                 // back to the target sides. Each is raised to at least 1, turning 0 and -3 into
                 // 1x1.
                 o.resizeDimensionMode = ResizeDimensionMode::percentage;
                 o.targetWidth = 0;
                 o.targetHeight = -3;
             },
             {"-r", "1x1:default", "-f", "png", "-c", "0"}, unreadable},
            {"tta, gpu and threads",
             [](JobSettings &o) {
                 o.enableTTA = true;
                 // The cases that leave gpuId at its default expect no "-g" at all, so the flag
                 // appears here only because a device was named.
                 o.gpuId = "1";
                 o.threadConfig = "2:4:4";
             },
             {"-s", "4", "-f", "png", "-c", "0", "-x", "-g", "1", "-j", "2:4:4"}},
            {"model with its own scale",
             [](JobSettings &o) { o.selectedModelId = "realesr-animevideov3-x3"; },
             {"-s", "4", "-f", "png", "-c", "0"}, {}, "out.png", "realesr-animevideov3-x3", "3"},
            {"unknown model falls back to standard", [](JobSettings &o) { o.selectedModelId = "nope"; },
             {"-s", "4", "-f", "png", "-c", "0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JobSettings options;
        // An empty thread setting leaves "-j" out of the arguments. It has to be cleared before
        // setup runs, or the value that the tta case sets would be lost.
        options.threadConfig.clear();
        c.setup(options);
        const QString source = c.source.isEmpty() ? landscape : c.source;
        const JobPlan plan =
                planJob(source, options, dir.filePath(c.destination), dir.filePath("work"), kUpscaler);
        ASSERT_EQ(plan.passes.size(), 1);
        const AIPassRequest &pass = plan.passes.constLast();
        // The pass reads a normalized copy in the work folder and not the source itself, even when
        // the source could not be measured.
        EXPECT_EQ(pass.inputPath, dir.filePath("work/normalized_input.png"));
        // These are the ten leading arguments shared by all cases. The input and output paths are
        // taken from the pass, so what is checked here is their position, not their value.
        const QStringList expected = QStringList{"-i", pass.inputPath, "-o", pass.outputPath, "-m", "/opt/models",
                                                 "-n", c.modelId, "-z", c.baseScale}
                                     + c.expectedTail;
        EXPECT_EQ(aiPassArguments(pass), expected);
    }

    // A double upscale's first pass is lossless PNG by a factor, whatever the final format.
    JobSettings options;
    options.doubleUpscale = true;
    // Set so that the two passes can be told apart: 80 must reach the final JPEG and must not
    // reach the intermediate PNG, which keeps 0.
    options.compressionQuality = 80;
    options.threadConfig.clear();
    const JobPlan plan = planJob(landscape, options, dir.filePath("out.jpg"), dir.filePath("work"), kUpscaler);
    ASSERT_EQ(plan.passes.size(), 2);
    // mid(10) drops the ten leading arguments, "-i" through the value of "-z", leaving only the
    // size, format and compression.
    EXPECT_EQ(aiPassArguments(plan.passes[0]).mid(10), (QStringList{"-s", "4", "-f", "png", "-c", "0"}));
    EXPECT_EQ(aiPassArguments(plan.passes[1]).mid(10), (QStringList{"-s", "4", "-f", "jpg", "-c", "80"}));
}

// Which engine the passes run on: Automatic takes our own where the upscaler would compute on the
// processor (no device, only llvmpipe, or a gpuId naming it) and the upscaler otherwise; GPU and
// Processor are taken as they are. Every pass of an item runs on the same engine, and our own
// writes PNG, which is transcoded to any other format.
TEST(JobPlan, TheAIEngineFollowsTheChoiceAndTheDevices)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("photo.png");
    ASSERT_TRUE(writeTestImage(source, 30, 20));
    using gpu::VulkanDeviceList;
    using gpu::VulkanDeviceType;
    // Sits at index 0 or 1 in the lists below. Automatic must pass over it when a real device is
    // present, even when it comes first.
    const gpu::VulkanDevice llvmpipe{"llvmpipe (LLVM 15.0.6, 256 bits)", VulkanDeviceType::Cpu};
    const gpu::VulkanDevice discrete{"NVIDIA GeForce RTX 3060", VulkanDeviceType::DiscreteGpu};
    const gpu::VulkanDevice integrated{"Intel(R) UHD Graphics 620", VulkanDeviceType::IntegratedGpu};
    using Engine = AIPassRequest::Engine;
    const struct {
        const char *name;
        // No value and an empty list mean different things: nullopt is "not known" and leaves
        // Automatic with the upscaler, while an empty list is "known to have none" and sends it to
        // our own engine.
        std::optional<VulkanDeviceList> devices;
        const char *gpuId;
        Engine automatic; // what Automatic chooses; GPU and Processor always get their own
    } cases[] = {
            {"no Vulkan device", VulkanDeviceList{}, "auto", Engine::processor},
            {"llvmpipe only", VulkanDeviceList{llvmpipe}, "auto", Engine::processor},
            {"discrete and llvmpipe", VulkanDeviceList{llvmpipe, discrete}, "auto", Engine::vulkan},
            {"integrated only", VulkanDeviceList{integrated}, "auto", Engine::vulkan},
            {"an explicit id naming llvmpipe", VulkanDeviceList{discrete, llvmpipe}, "1", Engine::processor},
            {"devices not known (a stand-in upscaler)", std::nullopt, "auto", Engine::vulkan},
    };
    // The second member is the engine a choice forces. nullopt marks Automatic, for which value_or
    // below falls back to the case's own expectation.
    const std::pair<AIEngine, std::optional<Engine>> choices[] = {{AIEngine::automatic, std::nullopt},
                                                                  {AIEngine::gpu, Engine::vulkan},
                                                                  {AIEngine::processor, Engine::processor}};
    for (const auto &c : cases) {
        for (const auto &[choice, forced] : choices) {
            for (const bool twoPasses : {false, true}) {
                for (const char *destination : {"out.png", "out.jpg"}) {
                    SCOPED_TRACE(testing::Message() << c.name << ", " << title(choice).toStdString()
                                                    << (twoPasses ? ", two passes, " : ", one pass, ") << destination);
                    JobSettings options;
                    options.aiEngine = choice;
                    options.gpuId = QString::fromLatin1(c.gpuId);
                    options.doubleUpscale = twoPasses;
                    // A copy, because the device list changes with each case and kUpscaler is
                    // shared.
                    UpscalerLocation upscaler = kUpscaler;
                    upscaler.devices = c.devices;
                    const JobPlan plan =
                            planJob(source, options, dir.filePath(destination), dir.filePath("work"), upscaler);
                    const Engine expected = forced.value_or(c.automatic);
                    ASSERT_EQ(plan.passes.size(), twoPasses ? 2 : 1);
                    // Two passes on different engines would break the rule that an item stays on
                    // one, so each pass is checked and not just the last.
                    for (const AIPassRequest &pass : plan.passes)
                        EXPECT_EQ(pass.engine, expected);
                    const bool jpeg = std::string_view(destination) == "out.jpg";
                    EXPECT_EQ(plan.passes.constLast().formatFlag,
                              expected == Engine::processor || !jpeg ? QString("png") : QString("jpg"));
                    // Of the four combinations only our own engine with a JPEG destination needs
                    // the extra step: it leaves a PNG that still has to become a JPEG. The
                    // upscaler writes the JPEG itself.
                    EXPECT_EQ(plan.transcodeAIResult, expected == Engine::processor && jpeg);
                }
            }
        }
    }
}

// A plan crosses to another thread or process as bytes: every field survives, and bytes that are
// not a whole plan are refused rather than misread.
TEST(JobPlan, BytesRoundTrip)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("sideways.jpg");
    ASSERT_TRUE(writeTestImage(source, 300, 200, 6));
    std::vector<JobPlan> plans;
    JobSettings options;
    options.mode = ProcessingMode::hybrid;
    options.doubleUpscale = true;
    options.enableTTA = true;
    options.compressionQuality = 42.5;
    // The folder name has a space and letters outside ASCII, so the round trip also covers how
    // paths are encoded.
    plans.push_back(planJob(source, options, dir.filePath("ü ñ/out.webp"), dir.filePath("work"), kUpscaler));
    options.mode = ProcessingMode::precisionResize;
    options.resampleFilter = ResizeFilter::mitchell;
    options.metadata = MetadataPolicy::noLocation;
    // An empty upscaler location is enough, since a plain resize runs no AI pass. The same options
    // object is reused, so the double upscale and TTA settings are still on and must not matter to
    // this mode.
    plans.push_back(planJob(source, options, dir.filePath("out.tiff"), dir.filePath("work"), {}));
    ASSERT_TRUE(writeFile(dir.filePath("not an image.png"), "text"));
    plans.push_back(planJob(dir.filePath("not an image.png"), options, dir.filePath("out.png"), dir.filePath("w"), {}));
    for (const JobPlan &plan : plans) {
        const QByteArray bytes = plan.toBytes();
        // Beyond the source's metadata blocks it carries, a plan is a few paths and numbers.
        const codec::MetadataBlocks &blocks = plan.metadata;
        // The metadata blocks can be of any length, so their sizes are taken off before the limit
        // is applied to the rest.
        EXPECT_LT(bytes.size() - blocks.exif.size() - blocks.xmp.size() - blocks.iptc.size() - blocks.iccProfile.size(),
                  1024);
        const std::optional<JobPlan> back = JobPlan::fromBytes(bytes);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == plan);
        // Cuts at nothing, inside the first bytes, in the middle and one byte short of the end.
        // Together with the extra byte below, this fixes the rule that the length must match
        // exactly.
        for (const qsizetype cut : {qsizetype(0), qsizetype(4), bytes.size() / 2, bytes.size() - 1})
            EXPECT_FALSE(JobPlan::fromBytes(bytes.left(cut))) << "cut at " << cut;
        EXPECT_FALSE(JobPlan::fromBytes(bytes + QByteArray(1, '\0')));
    }
    EXPECT_TRUE(plans[0].sourceHeader);
    EXPECT_EQ(plans[0].passes.size(), 2);
    // The source's EXIF (its orientation) is read, filtered as asked, where the item runs: in its
    // worker when there is one, never in the engine then.
    EXPECT_EQ(plans[1].metadataPolicy, MetadataPolicy::noLocation);
    // The plan records that the metadata is still to be read, which is why its EXIF block is empty
    // although the source has one.
    EXPECT_TRUE(plans[1].metadataFromWorker);
    EXPECT_TRUE(plans[1].metadata.exif.isEmpty());
    // Works on a copy because readPlanMetadata fills in the plan it is given. The noLocation
    // policy must drop the location without dropping the orientation, so the EXIF block is not
    // empty afterwards.
    JobPlan withMetadata = plans[1];
    readPlanMetadata(withMetadata);
    EXPECT_FALSE(withMetadata.metadata.exif.isEmpty());
    // The source that is no image still gets a plan, only without a header.
    EXPECT_FALSE(plans[2].sourceHeader);
}

TEST(WorkFolder, PrivateAndNeverAnExistingEntry)
{
    QTemporaryDir dir;
    // With the mask cleared, the 0700 checked below has to come from WorkFolder itself; an
    // inherited mask could hide a mode that is too open. The mask belongs to the whole process, so
    // it is put back after the block.
    const mode_t previousMask = ::umask(0);
    {
        WorkFolder folder(dir.filePath("quorel_work_A"));
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder.path()).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_TRUE(writeFile(folder.path() + "/inside.png", "x"));
    }
    ::umask(previousMask);
    // Leaving the block destroyed the WorkFolder, which must take its contents with it, inside.png
    // included.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("quorel_work_A")));

    // Someone else's entry at the name (a link into their folder) is refused, not reused.
    ASSERT_TRUE(QDir(dir.path()).mkpath("theirs"));
    ASSERT_TRUE(QFile::link(dir.filePath("theirs"), dir.filePath("quorel_work_B")));
    EXPECT_THROW(WorkFolder(dir.filePath("quorel_work_B")), JobError);
    // The constructor threw, so no destructor runs, and the refusal itself must not have removed
    // the entry it found.
    EXPECT_TRUE(QFileInfo(dir.filePath("quorel_work_B")).isSymLink());
}

// A process killed during a job leaves its work folder; the next one removes it, and nothing else:
// not a running process's folder, not a link or what it leads to, not another user's folder.
TEST(WorkFolder, StaleFoldersOfEndedProcessesAreRemoved)
{
    QTemporaryDir dir;
    const QString outside = dir.filePath("outside");
    ASSERT_TRUE(QDir().mkpath(outside + "/kept"));
    ASSERT_TRUE(writeFile(outside + "/picture.png", "mine"));
    const QString temp = dir.filePath("tmp");
    ASSERT_TRUE(QDir().mkpath(temp));

    // A real process, named while it runs and then killed.
    QProcess child;
    child.start("sleep", {"600"});
    ASSERT_TRUE(child.waitForStarted());
    // Kept as a string because the child's tag is needed after its death: the stale folders below
    // are named from it.
    const QString endedName = QFileInfo(WorkFolder::newPath(child.processId())).fileName();
    ASSERT_FALSE(endedName.isEmpty());
    child.kill();
    ASSERT_TRUE(child.waitForFinished());
    EXPECT_TRUE(WorkFolder::newPath(child.processId()).isEmpty());
    // Builds a name with the dead child's tag and a fresh UUID. The UUID is cut to 36 minus the
    // suffix length, so "A" replaces its last character and the whole stays 36 long. The suffixes
    // A to E are hex digits, so the name still has the form of a real one.
    const auto endedFolder = [&](const char *suffix) {
        return QDir(temp).filePath(
                endedName.left(endedName.lastIndexOf('_') + 1)
                + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(36 - int(std::strlen(suffix)))
                + suffix);
    };
    // Tags that name this very process, or one that ran with its pid before, or one elsewhere.
    const QString liveName = QFileInfo(WorkFolder::newPath()).fileName();
    // The fixed prefix is 12 characters and the last underscore precedes the UUID, so this takes
    // what lies between. For "quorel_work_77-5-9_…" the underscore is at 18, mid(12, 6) is
    // "77-5-9", and the split gives 77, 5 and 9.
    const QStringList liveTag = liveName.mid(12, liveName.lastIndexOf('_') - 12).split('-');
    ASSERT_EQ(liveTag.size(), 3);
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // This process's pid with the second number one higher: the pid is alive, but the tag does not
    // match the process running under it, so the owner counts as ended.
    const QString reusedPid = QDir(temp).filePath(QStringLiteral("quorel_work_%1-%2-%3_%4")
                                                          .arg(liveTag[0])
                                                          .arg(liveTag[1].toLongLong() + 1)
                                                          .arg(liveTag[2], uuid));
    const QString otherNamespace = QDir(temp).filePath(
            QStringLiteral("quorel_work_%1-0-%2_%3").arg(child.processId()).arg(liveTag[2].toLongLong() + 1).arg(uuid));

    struct Case {
        const char *name;
        QString path;
        std::function<bool(const QString &)> make;
        bool removed;
    };
    // Both links lead outside the folder, one to a file and one to a folder. A removal that
    // followed them would destroy the picture or the "kept" folder, which the last checks look
    // for.
    const auto folderWithContents = [&](const QString &path) {
        return QDir().mkpath(path + "/nested") && writeFile(path + "/resized.png", "x")
               && writeFile(path + "/nested/pass1.png", "y") && QFile::link(outside + "/picture.png", path + "/link")
               && QFile::link(outside, path + "/nested/folder-link");
    };
    const auto folder = [](const QString &path) { return QDir().mkpath(path); };
    const Case cases[] = {
            {"ended owner, with files, folders and links", endedFolder("A"), folderWithContents, true},
            {"ended owner, empty", endedFolder("B"), folder, true},
            {"the pid now runs another process", reusedPid, folder, true},
            {"this process", QDir(temp).filePath(liveName), folder, false},
            {"owner in another pid namespace", otherNamespace, folder, false},
            {"a link of our name", endedFolder("C"), [&](const QString &path) { return QFile::link(outside, path); },
             false},
            {"a file of our name", endedFolder("D"), [](const QString &path) { return writeFile(path, "z"); }, false},
            {"no owner in the name", QDir(temp).filePath("quorel_work_" + uuid), folder, false},
            {"another name", QDir(temp).filePath("quorel_other_" + endedName.mid(12)), folder, false},
            {"another user's folder", endedFolder("E"),
             [](const QString &path) {
                 return QDir().mkpath(path) && ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
             },
             false},
    };
    int expectedRemovals = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "another user's folder" && ::geteuid() != 0)
            continue; // only root gives a folder away
        // All entries are made before the single removeStale call, so those to be kept stand
        // beside those to be removed.
        ASSERT_TRUE(c.make(c.path));
        expectedRemovals += c.removed ? 1 : 0;
    }
    // The return value counts whole folders, not the entries inside them; three cases are marked
    // as removed.
    EXPECT_EQ(WorkFolder::removeStale(temp), expectedRemovals);
    for (const Case &c : cases) {
        // The skip condition must match the one in the first loop, or this would look for an entry
        // that was never made.
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "another user's folder" && ::geteuid() != 0)
            continue;
        // exists() follows links, so isSymLink() is asked first; a link counts as present even if
        // its target has gone.
        EXPECT_EQ(QFileInfo(c.path).isSymLink() || QFileInfo::exists(c.path), !c.removed);
    }
    EXPECT_EQ(contentOf(outside + "/picture.png"), "mine");
    EXPECT_TRUE(QFileInfo(outside + "/kept").isDir());
}

// A result written straight into a disk with room for part of it: the writer's failure is told
// as a full disk, with the folder, whatever the format. The disk has more than a little room, so
// the failed file's space, once given back, would leave it looking far from full.
TEST(FullDisk, AResultThatDoesNotFitNamesTheFolderInEveryFormat)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    QTemporaryDir disk;
    const QByteArray mountPoint = QFile::encodeName(disk.path());
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Declared after disk, so it is destroyed first and the file system is detached before the
    // temporary folder is deleted. MNT_DETACH lets that work even while something on it is still
    // open. It is set up after a successful mount, so the skips above have nothing to undo.
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{mountPoint};

    // Noise, which no format shrinks to fit: some 12 MB as PNG, 4 MB as JPEG or WebP.
    QTemporaryDir dir;
    QImage noise(1000, 1000, QImage::Format_RGB32);
    // A fixed seed gives the same noise on each run, and so the same file sizes.
    QRandomGenerator random(11);
    for (int y = 0; y < noise.height(); ++y) {
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, random.generate());
    }
    const QString source = dir.filePath("noise.png");
    ASSERT_TRUE(noise.save(source));
    for (const OutputFormat format : {OutputFormat::png, OutputFormat::jpg, OutputFormat::webp}) {
        SCOPED_TRACE(int(format));
        JobSettings settings;
        settings.mode = ProcessingMode::precisionResize;
        settings.resizeDimensionMode = ResizeDimensionMode::percentage;
        // Doubling the sides gives 2000×2000, 4 million pixels, or 12 MB at three bytes each, far
        // beyond the 2 MB disk. The source lies in another folder, so the small disk holds the
        // result alone.
        settings.percentageScale = 200;
        settings.outputFormat = format;
        settings.outputDestination = OutputDestination::customFolder;
        settings.customFolderPath = disk.path();
        std::optional<ItemOutcome> outcome;
        JobRunner::shared().processItem(
                source, settings, [](double, const QString &) {}, [&](const ItemOutcome &result) { outcome = result; });
        // processItem reports through the callback, which fills outcome; the time limit turns a
        // report that never comes into a failure.
        ASSERT_TRUE(quorel::test::waitUntil([&] { return outcome.has_value(); }, std::chrono::minutes(3)));
        EXPECT_EQ(outcome->errorDescription.toStdString(),
                  QString("Cannot write to the folder \u201C%1\u201D: the disk is full. Free some space, or choose "
                          "another output folder in Output Settings.")
                          .arg(disk.path())
                          .toStdString());
        // Hidden entries are listed too, so a partial file under a dotted temporary name would be
        // found. An empty disk also gives the next format the same starting room.
        EXPECT_EQ(QDir(disk.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
}

TEST(Publish, WithoutRenameNoReplaceLinkKeepsTheNoClobberGuarantee)
{
    // NFS, sshfs and other FUSE mounts answer the flag with EINVAL; older kernels with ENOSYS.
    for (const int unsupported : {EINVAL, ENOSYS, ENOTSUP}) {
        SCOPED_TRACE(unsupported);
        QTemporaryDir dir;
        int calls = 0;
        // Stands in for the rename that refuses to overwrite. It counts its calls and sets errno
        // just before returning, since that value decides whether the fallback is tried.
        const PublishSystemCalls lacking{[&](const char *, const char *) {
            ++calls;
            errno = unsupported;
            return -1;
        }};
        ASSERT_TRUE(writeFile(dir.filePath("work/result.png"), "new"));
        ASSERT_TRUE(writeFile(dir.filePath("out.png"), "the user's"));
        // out.png is taken, so the fallback must leave it alone and ask the callback for another
        // name, out_1.png.
        const QString final = moveIntoPlace(
                dir.filePath("work/result.png"), dir.filePath("out.png"), false,
                [&] { return dir.filePath("out_1.png"); }, lacking);
        EXPECT_EQ(final, dir.filePath("out_1.png"));
        EXPECT_EQ(contentOf(dir.filePath("out_1.png")), "new");
        EXPECT_EQ(contentOf(dir.filePath("out.png")), "the user's");
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("work/result.png")));
        // One attempt for out.png and one for out_1.png: the rename is tried again for the new
        // name before falling back.
        EXPECT_EQ(calls, 2);
    }

    // Any other failure is reported, a refused folder by its name with what to do, and moves nothing.
    QTemporaryDir dir;
    // EACCES does not mean that the call is unsupported, so no fallback may follow. The temporary
    // folder is writable, so a link would succeed there and the last check would find out.png.
    const PublishSystemCalls denied{[](const char *, const char *) {
        errno = EACCES;
        return -1;
    }};
    ASSERT_TRUE(writeFile(dir.filePath("result.png"), "new"));
    try {
        moveIntoPlace(
                dir.filePath("result.png"), dir.filePath("out.png"), false, [] { return QString(); }, denied);
        ADD_FAILURE() << "no error";
    } catch (const JobError &error) {
        EXPECT_EQ(error.errorDescription(),
                  QString("Cannot write to the folder \u201C%1\u201D: you do not have permission. Choose another "
                          "output folder in Output Settings, or change the folder's permissions.")
                          .arg(dir.path()));
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out.png")));
}

} // namespace
