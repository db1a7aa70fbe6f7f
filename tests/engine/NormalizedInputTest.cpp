/*
 * Exercises input normalization from both ends: the decision made while a job is planned and the
 * PNG written when that decision is yes. The first test runs a table of sources through planJob,
 * checks which path the first pass reads, and for normalized ones writes the copy to that path and
 * reads its header back. The second feeds in undecodable sources and an impossible target path to
 * pin down which errors surface. Each case works in its own temporary folder, so nothing carries
 * over between them.
 */
#include "engine/NormalizedInput.h"
#include "engine/JobPlan.h"
#include "engine/JobError.h"
#include "codec/ImageHeader.h"

#include "JobErrorPrinter.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorel;

namespace {

using quorel::test::writeFile;
using quorel::test::writeTestImage;

const UpscalerLocation kUpscaler{"/opt/upscayl-bin", "/opt/models"};

// The upscaler reads PNG, JPEG and WebP as they are but ignores EXIF orientation: the plan hands it
// those directly and an upright PNG copy of everything else.
TEST(NormalizedInput, ReadableSourcesPassAndOthersAreNormalized)
{
    struct Case {
        const char *name;
        const char *fileName;
        int orientation; // 0 = no tag
        bool normalized;
    };
    const Case cases[] = {
            {"png", "a.png", 0, false},
            {"upper-case JPG", "a.JPG", 0, false},
            {"jpeg with orientation 1", "a.jpeg", 1, false},
            {"webp", "a.webp", 0, false},
            {"rotated jpeg", "a.jpg", 6, true},
            {"mirrored png", "a.png", 2, true},
            {"rotated webp", "a.webp", 8, true},
            {"tiff", "a.tiff", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString source = dir.filePath(c.fileName);
        // The sides differ so that a quarter turn shows up as swapped dimensions in the header.
        ASSERT_TRUE(writeTestImage(source, 30, 20, c.orientation));
        const QString work = dir.filePath("work");
        const JobPlan plan = planJob(source, JobSettings{}, dir.filePath("out.png"), work, kUpscaler);
        EXPECT_EQ(plan.normalizeInput, c.normalized);
        if (!c.normalized) {
            EXPECT_EQ(plan.passes.constFirst().inputPath, source);
            continue;
        }
        EXPECT_EQ(plan.passes.constFirst().inputPath, normalizedInputPath(work));
        ASSERT_TRUE(QDir().mkpath(work));
        writeNormalizedInput(source, normalizedInputPath(work));
        const auto header = quorel::codec::readImageHeader(normalizedInputPath(work));
        ASSERT_TRUE(header);
        EXPECT_EQ(header->loader, "pngload_source");
        // The turn must be in the pixels themselves, because a leftover tag would be ignored by
        // the upscaler.
        EXPECT_EQ(header->orientation, 1);
        // EXIF orientations 5 to 8 swap width and height: 6 turns 30x20 into 20x30, while 2 only
        // mirrors and keeps 30x20.
        const bool quarterTurn = c.orientation >= 5;
        EXPECT_EQ(header->widthPx, quarterTurn ? 20 : 30);
        EXPECT_EQ(header->heightPx, quarterTurn ? 30 : 20);
    }
}

TEST(NormalizedInput, Failures)
{
    QTemporaryDir dir;
    // An unreadable PNG is left to the upscaler, which reports it itself.
    const QString garbagePng = dir.filePath("garbage.png");
    ASSERT_TRUE(writeFile(garbagePng, "not an image"));
    EXPECT_FALSE(planJob(garbagePng, JobSettings{}, dir.filePath("out.png"), dir.filePath("work"), kUpscaler)
                         .normalizeInput);

    const QString garbageTiff = dir.filePath("broken.tiff");
    ASSERT_TRUE(writeFile(garbageTiff, "not an image"));
    try {
        writeNormalizedInput(garbageTiff, dir.filePath("normalized.png"));
        ADD_FAILURE() << "no error";
    } catch (const JobError &error) {
        // The message carries the bare file name, not the full path in the temporary folder.
        EXPECT_EQ(error, JobError::processFailed("Could not decode input image 'broken.tiff'."));
    }

    // A work folder that cannot exist: the encoder's own message comes through.
    const QString tiff = dir.filePath("fine.tiff");
    ASSERT_TRUE(writeTestImage(tiff, 8, 8));
    // A regular file stands where a folder is needed, so no path below it can be created, whatever
    // the user's permissions.
    ASSERT_TRUE(writeFile(dir.filePath("blocker"), "file"));
    try {
        writeNormalizedInput(tiff, dir.filePath("blocker/work/normalized.png"));
        ADD_FAILURE() << "no error";
    } catch (const JobError &error) {
        // The text comes from the encoder, so only its presence is checked, along with the kind of
        // error.
        EXPECT_EQ(error.kind(), JobError::Kind::processFailed);
        EXPECT_FALSE(error.message().isEmpty());
    }
}

} // namespace
