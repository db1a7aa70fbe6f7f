/*
 * Pins the command line built for one upscaler pass and the check that a model's two files exist.
 * Both tests are tables: a row sets up its own request or model folder, calls the function, and
 * compares the whole result, down to argument order and error wording. A change to a flag, a
 * default or the message therefore has to be made here as well.
 */
#include "upscaler/AIPassArguments.h"
#include "upscaler/UpscalerError.h"

#include "JobErrorPrinter.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace quorel;

namespace {

using quorel::test::writeFile;

TEST(AIPassArguments, ArgumentVector)
{
    struct Case {
        const char *name;
        std::function<void(AIPassRequest &)> setup;
        // Only the tail varies, because the paths, model and scale before it are the same in all
        // rows.
        QStringList expectedTail; // what follows "-z <scale>"
    };
    // A row changes just the fields it sets. The first sets none and so pins the defaults: factor
    // 4, png and compression 0.
    const Case cases[] = {
            {"scale by a factor", [](AIPassRequest &) {}, {"-s", "4", "-f", "png", "-c", "0"}},
            {"scale 2 to jpg, compressed",
             [](AIPassRequest &r) {
                 r.scaleFactor = 2;
                 r.formatFlag = "jpg";
                 r.compression = 37;
             },
             {"-s", "2", "-f", "jpg", "-c", "37"}},
            {"resize to a width",
             [](AIPassRequest &r) {
                 // Either kind of resize replaces the "-s" pair instead of adding to it.
                 r.resize = AIPassRequest::Resize::toWidth;
                 r.targetWidth = 640;
                 r.resizeFilter = "catmullrom";
             },
             {"-w", "640:catmullrom", "-f", "png", "-c", "0"}},
            {"resize to a size",
             [](AIPassRequest &r) {
                 r.resize = AIPassRequest::Resize::toSize;
                 r.targetWidth = 150;
                 r.targetHeight = 100;
                 // "default" is not special here: it is still written after the colon.
                 r.resizeFilter = "default";
             },
             {"-r", "150x100:default", "-f", "png", "-c", "0"}},
            {"tta, gpu and threads",
             [](AIPassRequest &r) {
                 // These three options come last, in the order -x, -g, -j. TTA is a bare flag
                 // without a value.
                 r.enableTTA = true;
                 r.gpuId = "1";
                 r.threadConfig = "2:4:4";
             },
             {"-s", "4", "-f", "png", "-c", "0", "-x", "-g", "1", "-j", "2:4:4"}},
            {"gpu other than exactly auto",
             [](AIPassRequest &r) { r.gpuId = "Auto"; },
             {"-s", "4", "-f", "png", "-c", "0", "-g", "Auto"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AIPassRequest request;
        // The space checks that the path stays one list element, with no quoting added.
        request.inputPath = "/in/a b.png";
        request.outputPath = "/out/photo.png";
        request.modelsPath = "/models";
        request.modelId = "realesr-animevideov3-x3";
        // Differs from the default scale factor of 4, so mixing up "-z" and "-s" would show.
        request.modelScale = 3;
        c.setup(request);
        const QStringList expected = QStringList{"-i", request.inputPath, "-o", request.outputPath, "-m", "/models",
                                                 "-n", "realesr-animevideov3-x3", "-z", "3"}
                                     + c.expectedTail;
        EXPECT_EQ(aiPassArguments(request), expected);
    }
}

TEST(RequireModelFiles, BothFilesMustBeRegularFiles)
{
    struct Case {
        const char *name;
        // param and paramIsFolder must not both be true: they use the same name, and mkdir would
        // fail on the existing file.
        bool param, bin, paramIsFolder;
        bool ok;
    };
    // In the folder row the weights are present, so the param entry being a folder is the sole
    // cause of the error.
    const Case cases[] = {
            {"both present", true, true, false, true},       {"weights missing", true, false, false, false},
            {"param missing", false, true, false, false},    {"both missing", false, false, false, false},
            {"param is a folder", false, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row keeps files of an earlier row from satisfying a later one.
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
            // Reached only if nothing was thrown; without it a silent return would pass the test.
            ADD_FAILURE() << "no error";
        } catch (const UpscalerError &error) {
            // The message names both files even when just one is missing.
            EXPECT_EQ(error, UpscalerError::failed(
                                     "Model files for 'remacri-4x' are missing: put remacri-4x.param and "
                                     "remacri-4x.bin in "
                                     + models.path() + "."));
        }
    }
}

} // namespace
