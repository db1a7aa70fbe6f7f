#include "models/BatchEstimate.h"
#include "models/BatchEstimator.h"
#include "models/EstimateRates.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"

#include "support/QtPrinters.h"
#include "support/StandInProcessors.h"
#include "support/TestSupport.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorel;

using quorel::test::ScriptedProcessor;
using quorel::test::waitUntil;

namespace {

JobSettings settingsFor(ProcessingMode mode)
{
    JobSettings settings;
    settings.mode = mode;
    return settings;
}

} // namespace

// What one item makes and how much work it is, for every way a mode can be set up.
TEST(BatchEstimate, ItemWorkFollowsTheModeAndItsSettings)
{
    struct Case {
        const char *name;
        std::function<void(JobSettings &)> set;
        double outputPixels;
        double workMegapixels;
        QString outputExtension;
        double sizeWeight = 1;
    };
    const QSizeF source(1000, 500);
    const Case cases[] = {
            // Fitted into 1920×1080: 1920×960; the work reads the source and writes the result. An
            // interpolated enlargement by 1.92 is smoother than a photograph at that size.
            {"precision fit", [](JobSettings &s) { s.mode = ProcessingMode::precisionResize; }, 1920.0 * 960,
             0.5 + 1.8432, "png", 1 / std::sqrt(1.92)},
            {"precision to JPEG at 50 %",
             [](JobSettings &s) {
                 s.mode = ProcessingMode::precisionResize;
                 s.resizeDimensionMode = ResizeDimensionMode::percentage;
                 s.percentageScale = 50;
                 s.outputFormat = OutputFormat::jpg;
             },
             500.0 * 250, 0.5 + 0.125, "jpg", 1},
            {"AI 4x", [](JobSettings &) {}, 16 * 500000.0, 8, "png"},
            // The network still runs at its own 4x; the upscaler scales its result down to 2x.
            {"AI 2x with a 4x model", [](JobSettings &s) { s.scaleFactor = 2; }, 4 * 500000.0, 8, "png"},
            {"AI 2x model", [](JobSettings &s) { s.selectedModelId = UpscaleModel::animeVideoX2.id; s.scaleFactor = 2; },
             4 * 500000.0, 2, "png"},
            {"AI double 4x", [](JobSettings &s) { s.doubleUpscale = true; }, 256 * 500000.0, 8 + 128, "png"},
            {"AI with test-time augmentation", [](JobSettings &s) { s.enableTTA = true; }, 16 * 500000.0, 64, "png"},
            {"hybrid fit", [](JobSettings &s) { s.mode = ProcessingMode::hybrid; }, 1920.0 * 960, 8, "png"},
            {"same format as a WebP source", [](JobSettings &s) { s.outputFormat = OutputFormat::sameAsInput; },
             16 * 500000.0, 8, "webp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JobSettings settings;
        c.set(settings);
        const ItemWork work = BatchEstimate::itemWork(source, "webp", settings);
        EXPECT_DOUBLE_EQ(work.outputPixels, c.outputPixels);
        EXPECT_NEAR(work.workMegapixels, c.workMegapixels, 1e-9);
        EXPECT_EQ(work.outputExtension, c.outputExtension);
        EXPECT_NEAR(work.sizeWeight, c.sizeWeight, 1e-9);
    }
}

// A batch adds its items up with the rates this machine measured; items not read yet count at the
// average of the others.
TEST(BatchEstimate, SumsTheBatchWithTheMeasuredRates)
{
    const JobSettings resize = settingsFor(ProcessingMode::precisionResize);
    EstimateRates rates;
    const double perItem = rates.secondsPerItem(resize, AIHardware::gpu);
    // 0.1 s per megapixel of work, 2 bytes per PNG pixel.
    rates.record(resize, {}, AIHardware::gpu, 10, perItem + 1.0, "png", 0, 1e6, 2'000'000);
    EXPECT_DOUBLE_EQ(rates.secondsPerWorkMegapixel(resize, {}, AIHardware::gpu), 0.1);
    EXPECT_DOUBLE_EQ(rates.bytesPerPixel("png", 0), 2.0);

    const EstimateItem items[] = {{QSizeF(1000, 500), "a.JPG"}, {QSizeF(1000, 500), "b.png"}, {std::nullopt, "c.png"}};
    const BatchEstimate estimate =
            BatchEstimate::compute(items, resize, rates, "llvmpipe (Vulkan CPU)", AIHardware::vulkanOnProcessor);
    EXPECT_EQ(estimate.itemCount, 3);
    EXPECT_EQ(estimate.sizedCount, 2);
    const double pixels = 1920.0 * 960;
    EXPECT_DOUBLE_EQ(estimate.outputPixels, 3 * pixels);
    // 2 bytes a pixel of a photograph at its size; this one is enlarged 1.92 times.
    EXPECT_DOUBLE_EQ(estimate.outputBytes, 3 * pixels * 2 / std::sqrt(1.92));
    EXPECT_NEAR(estimate.seconds, 3 * (perItem + 0.1 * (0.5 + 1.8432)), 1e-9);
    EXPECT_FALSE(estimate.aiOnProcessor) << "the resizer always runs on the processor; nothing to warn of";
    EXPECT_EQ(estimate.summaryText(), "5.5 MP \u00B7 about 8 MB \u00B7 under a minute");
    EXPECT_EQ(estimate.processorWarningText(), QString());

    // Each further measurement moves the figure part of the way, and the figures survive a restart.
    rates.record(resize, {}, AIHardware::gpu, 10, perItem + 2.0, "png", 0, 1e6, 1'000'000);
    const double moved = rates.secondsPerWorkMegapixel(resize, {}, AIHardware::gpu);
    EXPECT_GT(moved, 0.1);
    EXPECT_LT(moved, 0.2);
    QTemporaryDir dir;
    {
        QSettings stored(dir.filePath("settings.ini"), QSettings::IniFormat);
        rates.save(stored);
    }
    QSettings stored(dir.filePath("settings.ini"), QSettings::IniFormat);
    EXPECT_EQ(EstimateRates::load(stored), rates);
    EXPECT_EQ(BatchEstimate::compute({}, resize, rates, {}, AIHardware::gpu).summaryText(), QString());
}

TEST(BatchEstimate, WarnsOfAnAIBatchOnTheProcessor)
{
    JobSettings ai = settingsFor(ProcessingMode::aiUpscale);
    const QString processor = "llvmpipe (LLVM 15.0.6, 256 bits) (Vulkan CPU)";
    const QString gpu = "NVIDIA GeForce RTX 3060 (Vulkan GPU)";
    EXPECT_TRUE(BatchEstimate::isProcessorDevice(processor));
    EXPECT_FALSE(BatchEstimate::isProcessorDevice(gpu));

    EstimateRates rates;
    const double perItem = rates.secondsPerItem(ai, AIHardware::vulkanOnProcessor);
    // 4 s per megapixel of network output; a 500×500 source at 4x is 4 megapixels of it: 16 s.
    rates.record(ai, processor, AIHardware::vulkanOnProcessor, 1, perItem + 4.0, "png", 0, 0, 0);
    const EstimateItem items[] = {{QSizeF(500, 500), "a.png"}, {QSizeF(500, 500), "a.png"}, {QSizeF(500, 500), "a.png"},
                                  {QSizeF(500, 500), "a.png"}, {QSizeF(500, 500), "a.png"}};
    const BatchEstimate onProcessor =
            BatchEstimate::compute(items, ai, rates, processor, AIHardware::vulkanOnProcessor);
    EXPECT_NEAR(onProcessor.seconds, 5 * (perItem + 16), 1e-9);
    EXPECT_EQ(onProcessor.minutes(), qint64(std::ceil(onProcessor.seconds / 60)));
    EXPECT_EQ(onProcessor.processorWarningText(),
              QString("No GPU found: AI upscaling runs on the processor and may take about %1 minutes for these "
                      "images.")
                      .arg(onProcessor.minutes()));

    // The GPU has its own figures, and no warning.
    const BatchEstimate onGpu = BatchEstimate::compute(items, ai, rates, gpu, AIHardware::gpu);
    EXPECT_LT(onGpu.seconds, onProcessor.seconds);
    EXPECT_EQ(onGpu.processorWarningText(), QString());
}

// Our own engine has its own figures: those measured on 2 cores (a 320×240 source at 4x takes about
// 1.0 s with the compact network in bfloat16, 1.2 s in single precision, 4.3 s with the large one),
// quicker on more cores, far quicker than the upscaler on llvmpipe, and learnt under a key of its
// own whatever the GPU label says.
TEST(BatchEstimate, ProcessorEngineHasItsOwnRates)
{
    JobSettings lite = settingsFor(ProcessingMode::aiUpscale);
    lite.selectedModelId = UpscaleModel::upscaylLite.id;
    const JobSettings standard = settingsFor(ProcessingMode::aiUpscale);
    const EstimateItem small[] = {{QSizeF(320, 240), "a.png"}};
    const QString llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits) (Vulkan CPU)";
    const struct {
        const char *name;
        const JobSettings &settings;
        bool bfloat16;
        double seconds;
    } measured[] = {
            {"compact, bfloat16", lite, true, 1.0},
            {"compact, single precision", lite, false, 1.2},
            {"large, bfloat16", standard, true, 4.3},
    };
    for (const auto &m : measured) {
        SCOPED_TRACE(m.name);
        const auto on = [&](int cores, AIHardware hardware) {
            return BatchEstimate::compute(small, m.settings, EstimateRates(cores, m.bfloat16), llvmpipe, hardware);
        };
        const BatchEstimate onTwo = on(2, AIHardware::processorEngine);
        EXPECT_NEAR(onTwo.seconds, m.seconds, 1e-9);
        EXPECT_EQ(onTwo.aiHardware, AIHardware::processorEngine);
        EXPECT_TRUE(onTwo.aiOnProcessor);
        EXPECT_LT(on(15, AIHardware::processorEngine).seconds, onTwo.seconds / 3);
        EXPECT_GT(on(2, AIHardware::vulkanOnProcessor).seconds, 10 * onTwo.seconds);
    }

    EstimateRates rates(2, true);
    EXPECT_EQ(EstimateRates::timeKey(lite, llvmpipe, AIHardware::processorEngine), "ai:upscayl-lite-4x:processor");
    rates.record(lite, llvmpipe, AIHardware::processorEngine, 1,
                 rates.secondsPerItem(lite, AIHardware::processorEngine) + 2.0, "png", 0, 0, 0);
    EXPECT_DOUBLE_EQ(rates.secondsPerWorkMegapixel(lite, "another label", AIHardware::processorEngine), 2.0);
    EXPECT_NE(rates.secondsPerWorkMegapixel(lite, llvmpipe, AIHardware::vulkanOnProcessor), 2.0);
}

// The estimator runs the figures of the engine a job would choose on the devices the window found,
// and its warning names our engine when that is the one.
TEST(BatchEstimate, EstimatorFollowsTheEngineAJobWouldChoose)
{
    using gpu::VulkanDeviceType;
    QTemporaryDir dir;
    ResizerQueue queue;
    ResizerOptions options;
    options.setSelectedModelId(UpscaleModel::upscaylLite.id);
    BatchEstimator estimator(queue, options,
                             [&] { return std::make_unique<QSettings>(dir.filePath("s.ini"), QSettings::IniFormat); });
    const QString path = dir.filePath("photo.png");
    ASSERT_TRUE(quorel::test::writeTestImage(path, 320, 240));
    queue.addURLs({QUrl::fromLocalFile(path)});
    ASSERT_TRUE(waitUntil([&] { return estimator.estimate().sizedCount == 1; }));

    const gpu::VulkanDeviceList llvmpipe{{"llvmpipe (LLVM 15.0.6, 256 bits)", VulkanDeviceType::Cpu}};
    const gpu::VulkanDeviceList discrete{{"NVIDIA GeForce RTX 3060", VulkanDeviceType::DiscreteGpu}};
    const struct {
        const char *name;
        gpu::VulkanDeviceList devices;
        AIEngine choice;
        AIHardware hardware;
        const char *warning; // how the warning begins; empty for none
    } cases[] = {
            {"llvmpipe only, automatic", llvmpipe, AIEngine::automatic, AIHardware::processorEngine,
             "No GPU in use: AI upscaling runs on the processor engine and may take under a minute for these images."},
            {"llvmpipe only, GPU", llvmpipe, AIEngine::gpu, AIHardware::vulkanOnProcessor,
             "No GPU found: AI upscaling runs on the processor and may take about"},
            {"a GPU, automatic", discrete, AIEngine::automatic, AIHardware::gpu, ""},
            {"a GPU, processor", discrete, AIEngine::processor, AIHardware::processorEngine, "No GPU in use:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        options.setDetectedDevices(c.devices);
        options.setAIEngine(c.choice);
        EXPECT_EQ(BatchEstimator::aiDeviceFor(options.values(), options).hardware, c.hardware);
        ASSERT_TRUE(waitUntil([&] { return estimator.estimate().aiHardware == c.hardware; }));
        const QString warning = estimator.estimate().processorWarningText();
        EXPECT_TRUE(QLatin1String(c.warning).isEmpty() ? warning.isEmpty()
                                                       : warning.startsWith(QLatin1String(c.warning)))
                << warning.toStdString();
    }
}

// A batch too small for a tenth of a megapixel, and one of a single minute, read as English.
TEST(BatchEstimate, TextsOfSmallBatchesAndOfOneMinute)
{
    const struct {
        double pixels;
        double seconds;
        const char *summary;
        const char *duration; // in the processor warning
    } cases[] = {
            {64 * 48, 20, "< 0.1 MP \u00B7 about 6 KB \u00B7 under a minute", "about 1 minute"},
            {49'999, 59, "< 0.1 MP \u00B7 about 100 KB \u00B7 under a minute", "about 1 minute"},
            {50'000, 60, "0.1 MP \u00B7 about 100 KB \u00B7 about 1 min", "about 1 minute"},
            {5.5e6, 61, "5.5 MP \u00B7 about 11 MB \u00B7 about 2 min", "about 2 minutes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pixels);
        BatchEstimate estimate;
        estimate.itemCount = 1;
        estimate.sizedCount = 1;
        estimate.outputPixels = c.pixels;
        estimate.outputBytes = c.pixels * 2;
        estimate.seconds = c.seconds;
        estimate.aiOnProcessor = true;
        EXPECT_EQ(estimate.summaryText(), QString::fromUtf8(c.summary));
        EXPECT_EQ(estimate.processorWarningText(),
                  QStringLiteral("No GPU found: AI upscaling runs on the processor and may take %1 for these images.")
                          .arg(QLatin1String(c.duration)));
    }
}

// The built-in figures are a 2-core machine's: on more cores the work on the processor is quicker,
// though not in proportion, llvmpipe's no further than its threads go, and a GPU's not at all.
// What a machine measured is its own, whatever its cores.
TEST(BatchEstimate, BuiltInRatesFollowTheCoresAJobUses)
{
    const JobSettings resize = settingsFor(ProcessingMode::precisionResize);
    const JobSettings ai = settingsFor(ProcessingMode::aiUpscale);
    struct Figure {
        const char *name;
        std::function<double(const EstimateRates &)> of;
        bool followsCores;
        int coresThatCount; // beyond these, more cores change nothing
    };
    const Figure figures[] = {
            {"resize per megapixel",
             [&](const EstimateRates &r) { return r.secondsPerWorkMegapixel(resize, {}, AIHardware::gpu); }, true,
             1024},
            {"resize per item", [&](const EstimateRates &r) { return r.secondsPerItem(resize, AIHardware::gpu); }, true,
             1024},
            {"AI on the processor per megapixel",
             [&](const EstimateRates &r) {
                 return r.secondsPerWorkMegapixel(ai, "llvmpipe (Vulkan CPU)", AIHardware::vulkanOnProcessor);
             },
             true, 16},
            {"AI on the processor per item",
             [&](const EstimateRates &r) { return r.secondsPerItem(ai, AIHardware::vulkanOnProcessor); }, true, 16},
            {"AI on our engine per megapixel",
             [&](const EstimateRates &r) { return r.secondsPerWorkMegapixel(ai, {}, AIHardware::processorEngine); },
             true, 1024},
            {"AI on our engine per item",
             [&](const EstimateRates &r) { return r.secondsPerItem(ai, AIHardware::processorEngine); }, true, 1024},
            {"AI on a GPU per megapixel",
             [&](const EstimateRates &r) { return r.secondsPerWorkMegapixel(ai, "GPU (Vulkan GPU)", AIHardware::gpu); },
             false, 0},
            {"AI on a GPU per item", [&](const EstimateRates &r) { return r.secondsPerItem(ai, AIHardware::gpu); },
             false, 0},
    };
    for (const Figure &f : figures) {
        SCOPED_TRACE(f.name);
        const double onTwo = f.of(EstimateRates(2));
        double previous = f.of(EstimateRates(1));
        for (const int cores : {2, 4, 8, 15, 16, 32, 64}) {
            const double figure = f.of(EstimateRates(cores));
            if (f.followsCores && cores <= f.coresThatCount) {
                EXPECT_LT(figure, previous) << cores << " cores";
                // Each figure keeps a part that more cores do not shorten.
                if (cores > 2)
                    EXPECT_GT(figure, onTwo * 2 / cores) << cores << " cores";
            } else {
                EXPECT_DOUBLE_EQ(figure, previous) << cores << " cores";
            }
            previous = figure;
        }
    }
    EXPECT_EQ(EstimateRates(0).processors(), 1);
    EXPECT_GE(EstimateRates::processorsForJobs(), 1);

    // On 15 cores a batch of photographs resized is due in a quarter to a half of a 2-core time.
    const EstimateItem photos[] = {{QSizeF(3000, 2000), "a.jpg"}, {QSizeF(3000, 2000), "b.jpg"}};
    const double onTwo = BatchEstimate::compute(photos, resize, EstimateRates(2), {}, AIHardware::gpu).seconds;
    const double onFifteen = BatchEstimate::compute(photos, resize, EstimateRates(15), {}, AIHardware::gpu).seconds;
    EXPECT_GT(onFifteen, onTwo / 4);
    EXPECT_LT(onFifteen, onTwo / 2);

    for (const int cores : {2, 15}) {
        SCOPED_TRACE(cores);
        EstimateRates rates(cores);
        rates.record(resize, {}, AIHardware::gpu, 10, rates.secondsPerItem(resize, AIHardware::gpu) + 1.0, "png", 0, 0,
                     0);
        EXPECT_DOUBLE_EQ(rates.secondsPerWorkMegapixel(resize, {}, AIHardware::gpu), 0.1);
    }
}

// What an enlargement's file measured is what the next one of the same size is expected to take.
TEST(BatchEstimate, SizeLearntFromAnEnlargementPredictsTheNext)
{
    QTemporaryDir dir;
    ResizerQueue queue;
    ResizerOptions options;
    options.setMode(ProcessingMode::precisionResize);
    options.setResizeDimensionMode(ResizeDimensionMode::percentage);
    options.setPercentageScale(200);
    ScriptedProcessor processor;
    queue.setItemProcessor(&processor);
    BatchEstimator estimator(queue, options, [&] {
        return std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
    });
    QList<QUrl> urls;
    for (int i = 0; i < 2; ++i) {
        const QString path = dir.filePath(QString("photo%1.png").arg(i));
        ASSERT_TRUE(quorel::test::writeTestImage(path, 1000, 500));
        urls << QUrl::fromLocalFile(path);
    }
    queue.addURLs(urls);
    ASSERT_TRUE(waitUntil([&] { return estimator.estimate().sizedCount == 2; }));

    queue.startProcessing(options);
    ItemOutcome outcome;
    outcome.outputURL = QUrl::fromLocalFile("/out/photo0_enhanced.png");
    outcome.outputDimensions = QSizeF(2000, 1000);
    outcome.outputFileSize = 3'000'000;
    outcome.seconds = 1.0;
    processor.jobs.last().completion(outcome);
    queue.stopProcessing();
    ASSERT_TRUE(waitUntil([&] { return estimator.estimate().itemCount == 1; }));
    EXPECT_NEAR(estimator.estimate().outputBytes, 3'000'000, 1);
}

// The estimator follows the queue and the options, and learns from every finished item.
TEST(BatchEstimate, EstimatorFollowsTheQueueAndLearns)
{
    QTemporaryDir dir;
    const QString settingsPath = dir.filePath("settings.ini");
    ResizerQueue queue;
    ResizerOptions options;
    options.setMode(ProcessingMode::precisionResize);
    ScriptedProcessor processor;
    queue.setItemProcessor(&processor);
    BatchEstimator estimator(queue, options,
                             [&] { return std::make_unique<QSettings>(settingsPath, QSettings::IniFormat); });

    QList<QUrl> urls;
    for (int i = 0; i < 3; ++i) {
        const QString path = dir.filePath(QString("photo%1.png").arg(i));
        ASSERT_TRUE(quorel::test::writeTestImage(path, 1000, 500));
        urls << QUrl::fromLocalFile(path);
    }
    queue.addURLs(urls);
    ASSERT_TRUE(waitUntil([&] { return estimator.estimate().sizedCount == 3; }));
    EXPECT_DOUBLE_EQ(estimator.estimate().outputPixels, 3 * 1920.0 * 960);

    options.setPercentageScale(50);
    options.setResizeDimensionMode(ResizeDimensionMode::percentage);
    ASSERT_TRUE(waitUntil([&] { return estimator.estimate().outputPixels == 3 * 500.0 * 250; }));

    const double before = estimator.rates().secondsPerWorkMegapixel(options.values(), {}, AIHardware::gpu);
    queue.startProcessing(options);
    processor.succeedLast(30.0);
    queue.stopProcessing();
    EXPECT_NE(estimator.rates().secondsPerWorkMegapixel(options.values(), {}, AIHardware::gpu), before);
    QSettings stored(settingsPath, QSettings::IniFormat);
    EXPECT_EQ(EstimateRates::load(stored), estimator.rates());
    // What the start button runs next: the item that never started (the stopped one waits for a re-run).
    ASSERT_TRUE(waitUntil([&] { return estimator.estimate().itemCount == 1; }))
            << estimator.estimate().itemCount;
}
