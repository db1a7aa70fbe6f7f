#include "upscaler/AIPassArguments.h"
#include "engine/JobError.h"

#include "JobErrorPrinter.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

using quorel::test::writeFile;
using quorel::test::writeTestImage;

class AIPassArgumentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeTestImage(landscape, 300, 200));
        // Stored 300×200 with orientation 6: upright it is 200×300.
        ASSERT_TRUE(writeTestImage(rotated, 300, 200, 6));
    }

    QTemporaryDir dir;
    QString landscape = dir.filePath("landscape.png");
    QString rotated = dir.filePath("rotated.jpg");
};

TEST_F(AIPassArgumentsTest, ArgumentVector)
{
    struct Case {
        const char *name;
        std::function<void(AIPassRequest &)> setup;
        QStringList expectedTail; // what follows "-z <scale>"
        QString modelId = UpscaleModel::standard.id;
        QString baseScale = QStringLiteral("4");
    };
    const Case cases[] = {
            {"plain scale", [](AIPassRequest &) {}, {"-s", "4", "-f", "png", "-c", "0"}},
            {"scale 2, jpg, compression truncated",
             [](AIPassRequest &r) {
                 r.options.scaleFactor = 2;
                 r.outputPath = "/out/photo.jpg";
                 r.options.compressionQuality = 37.9;
             },
             {"-s", "2", "-f", "jpg", "-c", "37"}},
            {"upper-case webp extension",
             [](AIPassRequest &r) { r.outputPath = "/out/photo.WEBP"; },
             {"-s", "4", "-f", "webp", "-c", "0"}},
            {"jpeg extension",
             [](AIPassRequest &r) { r.outputPath = "/out/photo.jpeg"; },
             {"-s", "4", "-f", "jpg", "-c", "0"}},
            {"other extension is png",
             [](AIPassRequest &r) { r.outputPath = "/out/photo.tiff"; },
             {"-s", "4", "-f", "png", "-c", "0"}},
            {"small negative compression truncates to 0",
             [](AIPassRequest &r) { r.options.compressionQuality = -0.9; },
             {"-s", "4", "-f", "png", "-c", "0"}},
            {"intermediate pass is lossless png",
             [](AIPassRequest &r) {
                 r.isIntermediatePass = true;
                 r.outputPath = "/out/photo.jpg";
                 r.options.compressionQuality = 80;
             },
             {"-s", "4", "-f", "png", "-c", "0"}},
            {"hybrid target width",
             [](AIPassRequest &r) {
                 r.applyHybridResize = true;
                 r.options.resizeDimensionMode = ResizeDimensionMode::targetWidth;
                 r.options.targetWidth = 640;
                 r.options.resampleFilter = ResizeFilter::catmullrom;
             },
             {"-w", "640:catmullrom", "-f", "png", "-c", "0"}},
            {"hybrid target width at least 1",
             [](AIPassRequest &r) {
                 r.applyHybridResize = true;
                 r.options.resizeDimensionMode = ResizeDimensionMode::targetWidth;
                 r.options.targetWidth = 0;
             },
             {"-w", "1:default", "-f", "png", "-c", "0"}},
            {"hybrid fit computed from the source",
             [this](AIPassRequest &r) {
                 r.applyHybridResize = true;
                 r.originalSourcePath = landscape;
                 r.inputPath = rotated; // the input's size must not matter
                 r.options.targetWidth = 150;
                 r.options.targetHeight = 150;
             },
             {"-r", "150x100:default", "-f", "png", "-c", "0"}},
            {"hybrid fit uses the upright size",
             [this](AIPassRequest &r) {
                 r.applyHybridResize = true;
                 r.originalSourcePath = rotated;
                 r.options.targetWidth = 150;
                 r.options.targetHeight = 150;
                 r.options.resampleFilter = ResizeFilter::pointsample;
             },
             {"-r", "100x150:pointsample", "-f", "png", "-c", "0"}},
            {"hybrid percentage",
             [this](AIPassRequest &r) {
                 r.applyHybridResize = true;
                 r.originalSourcePath = landscape;
                 r.options.resizeDimensionMode = ResizeDimensionMode::percentage;
                 r.options.percentageScale = 50;
                 r.options.resampleFilter = ResizeFilter::mitchell;
             },
             {"-r", "150x100:mitchell", "-f", "png", "-c", "0"}},
            {"hybrid with unreadable source uses the target",
             [this](AIPassRequest &r) {
                 r.applyHybridResize = true;
                 r.originalSourcePath = dir.filePath("missing.png");
                 r.options.targetWidth = 1920;
                 r.options.targetHeight = 1080;
             },
             {"-r", "1920x1080:default", "-f", "png", "-c", "0"}},
            {"hybrid with unreadable source, sides at least 1",
             [this](AIPassRequest &r) {
                 r.applyHybridResize = true;
                 r.originalSourcePath = dir.filePath("missing.png");
                 r.options.resizeDimensionMode = ResizeDimensionMode::percentage;
                 r.options.targetWidth = 0;
                 r.options.targetHeight = -3;
             },
             {"-r", "1x1:default", "-f", "png", "-c", "0"}},
            {"tta, gpu and threads",
             [](AIPassRequest &r) {
                 r.options.enableTTA = true;
                 r.options.gpuId = "1";
                 r.options.threadConfig = "2:4:4";
             },
             {"-s", "4", "-f", "png", "-c", "0", "-x", "-g", "1", "-j", "2:4:4"}},
            {"gpu other than exactly auto",
             [](AIPassRequest &r) { r.options.gpuId = "Auto"; },
             {"-s", "4", "-f", "png", "-c", "0", "-g", "Auto"}},
            {"model with its own scale",
             [](AIPassRequest &r) { r.options.selectedModelId = "realesr-animevideov3-x3"; },
             {"-s", "4", "-f", "png", "-c", "0"},
             "realesr-animevideov3-x3",
             "3"},
            {"unknown model falls back to standard",
             [](AIPassRequest &r) { r.options.selectedModelId = "nope"; },
             {"-s", "4", "-f", "png", "-c", "0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AIPassRequest request;
        request.inputPath = "/in/a b.png";
        request.outputPath = "/out/photo.png";
        request.modelsPath = "/models";
        request.options.threadConfig.clear();
        c.setup(request);
        const QStringList expected = QStringList{"-i", request.inputPath, "-o", request.outputPath, "-m", "/models",
                                                 "-n", c.modelId,         "-z", c.baseScale}
                                     + c.expectedTail;
        EXPECT_EQ(aiPassArguments(request), expected);
    }
}

TEST(RequireModelFiles, BothFilesMustBeRegularFiles)
{
    struct Case {
        const char *name;
        bool param, bin, paramIsFolder;
        bool ok;
    };
    const Case cases[] = {
            {"both present", true, true, false, true},       {"weights missing", true, false, false, false},
            {"param missing", false, true, false, false},    {"both missing", false, false, false, false},
            {"param is a folder", false, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir models;
        if (c.param) {
            ASSERT_TRUE(writeFile(models.filePath("remacri-4x.param"), "p"));
        }
        if (c.bin) {
            ASSERT_TRUE(writeFile(models.filePath("remacri-4x.bin"), "b"));
        }
        if (c.paramIsFolder) {
            ASSERT_TRUE(QDir(models.path()).mkdir("remacri-4x.param"));
        }
        if (c.ok) {
            EXPECT_NO_THROW(requireModelFiles(models.path(), "remacri-4x"));
            continue;
        }
        try {
            requireModelFiles(models.path(), "remacri-4x");
            ADD_FAILURE() << "no error";
        } catch (const JobError &error) {
            EXPECT_EQ(error, JobError::processFailed(
                                     "Model files for 'remacri-4x' are missing: put remacri-4x.param and "
                                     "remacri-4x.bin in "
                                     + models.path() + "."));
        }
    }
}

} // namespace
