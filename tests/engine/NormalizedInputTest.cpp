/*
 * Checks the step that turns a source image into the PNG the upscaler reads. For each format and
 * orientation the first test plans a job, confirms that the plan asks for the copy and that its
 * first pass reads it, then writes the copy and reads its header back. The second test covers
 * failures: a source that cannot be decoded and a destination that cannot be created both surface
 * as a JobError.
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

// The upscaler's own decoders are not confined like our workers: whatever the source, it is given
// an upright PNG copy, never the user's file.
TEST(NormalizedInput, EverySourceIsHandedOverAsAnUprightPng)
{
    struct Case {
        const char *name;
        const char *fileName;
        int orientation; // 0 = no tag
    };
    const Case cases[] = {
            {"png", "a.png", 0},           {"upper-case JPG", "a.JPG", 0}, {"jpeg with orientation 1", "a.jpeg", 1},
            {"webp", "a.webp", 0},         {"rotated jpeg", "a.jpg", 6},   {"mirrored png", "a.png", 2},
            {"rotated webp", "a.webp", 8}, {"tiff", "a.tiff", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString source = dir.filePath(c.fileName);
        ASSERT_TRUE(writeTestImage(source, 30, 20, c.orientation));
        const QString work = dir.filePath("work");
        const JobPlan plan = planJob(source, JobSettings{}, dir.filePath("out.png"), work, kUpscaler);
        EXPECT_TRUE(plan.normalizeInput);
        EXPECT_EQ(plan.passes.constFirst().inputPath, normalizedInputPath(work));
        // The plan only needs the folder's path; the folder itself has to be there before the copy
        // is written into it.
        ASSERT_TRUE(QDir().mkpath(work));
        writeNormalizedInput(source, normalizedInputPath(work));
        const auto header = quorel::codec::readImageHeader(normalizedInputPath(work));
        ASSERT_TRUE(header);
        EXPECT_EQ(header->loader, "pngload_source");
        // 1 means upright: the pixels themselves were turned, so a reader that ignores the tag
        // still shows the picture correctly.
        EXPECT_EQ(header->orientation, 1);
        // Orientations 5 to 8 include a quarter turn, so the sides swap: the 30 x 20 source with
        // tag 6 or 8 must come out 20 x 30, while tag 2 only mirrors and keeps 30 x 20.
        const bool quarterTurn = c.orientation >= 5;
        EXPECT_EQ(header->widthPx, quarterTurn ? 20 : 30);
        EXPECT_EQ(header->heightPx, quarterTurn ? 30 : 20);
    }
}

TEST(NormalizedInput, Failures)
{
    QTemporaryDir dir;
    // An unreadable source, even one the upscaler could try itself, fails in our decoder.
    for (const char *name : {"garbage.png", "broken.tiff"}) {
        SCOPED_TRACE(name);
        const QString garbage = dir.filePath(name);
        ASSERT_TRUE(writeFile(garbage, "not an image"));
        EXPECT_TRUE(planJob(garbage, JobSettings{}, dir.filePath("out.png"), dir.filePath("work"), kUpscaler)
                            .normalizeInput);
        try {
            writeNormalizedInput(garbage, dir.filePath("normalized.png"));
            ADD_FAILURE() << "no error";
        } catch (const JobError &error) {
            EXPECT_EQ(error, JobError::processFailed(QStringLiteral("Could not decode input image '%1'.").arg(name)));
        }
    }

    // A work folder that cannot exist: the encoder's own message comes through.
    const QString tiff = dir.filePath("fine.tiff");
    ASSERT_TRUE(writeTestImage(tiff, 8, 8));
    // A plain file stands where a folder is needed, so nothing can be created beneath it.
    ASSERT_TRUE(writeFile(dir.filePath("blocker"), "file"));
    try {
        writeNormalizedInput(tiff, dir.filePath("blocker/work/normalized.png"));
        ADD_FAILURE() << "no error";
    } catch (const JobError &error) {
        EXPECT_EQ(error.kind(), JobError::Kind::processFailed);
        EXPECT_FALSE(error.message().isEmpty());
    }
}

} // namespace
