#include "engine/JobPlan.h"
#include "engine/Publish.h"
#include "engine/JobError.h"
#include "engine/WorkFolder.h"

#include "engine/DeclaredSizePng.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

using quorel::test::writeFile;
using quorel::test::writePngDeclaring;

namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

const UpscalerLocation kUpscaler{"/opt/upscayl-bin", "/opt/models"};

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
        const QString source = dir.filePath("big.png");
        ASSERT_TRUE(writePngDeclaring(source, c.sourceWidth, c.sourceHeight));
        ResizerOptionValues options;
        options.outputFormat = c.format;
        options.doubleUpscale = c.doubleUpscale;
        const QString destination = dir.filePath("out/big_enhanced.")
                                    + (c.format == OutputFormat::jpg    ? "jpg"
                                       : c.format == OutputFormat::webp ? "webp"
                                                                        : "png");
        try {
            const JobPlan plan = planJob(source, options, destination, dir.filePath("work"), kUpscaler);
            EXPECT_TRUE(c.expectedError.isEmpty()) << "planned although it should not";
            EXPECT_EQ(plan.passes.size(), c.doubleUpscale ? 2 : 1);
        } catch (const JobError &error) {
            EXPECT_EQ(error.errorDescription(), c.expectedError);
            EXPECT_EQ(error.kind(), JobError::Kind::validationFailed);
        }
    }
}

TEST(JobPlan, HybridDoublePassFitsTheSourceNotTheFirstResult)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("wide.png");
    ASSERT_TRUE(writePngDeclaring(source, 4000, 2000));
    ResizerOptionValues options;
    options.mode = ProcessingMode::hybrid;
    options.doubleUpscale = true;
    options.resizeDimensionMode = ResizeDimensionMode::fitDimensions;
    options.targetWidth = 1000;
    options.targetHeight = 1000;
    options.outputFormat = OutputFormat::sameAsInput;
    const JobPlan plan = planJob(source, options, dir.filePath("wide.tiff"), dir.filePath("work"), kUpscaler);
    ASSERT_EQ(plan.passOutputSizes.size(), 2);
    EXPECT_EQ(plan.passOutputSizes[0], (TargetDimensions{16000, 8000}));
    EXPECT_EQ(plan.passOutputSizes[1], (TargetDimensions{1000, 500}));
    EXPECT_TRUE(plan.transcodeAIResult);
    EXPECT_EQ(plan.passes[1].inputPath, dir.filePath("work/pass1.png"));
    EXPECT_EQ(plan.passes[1].outputPath, dir.filePath("work/ai_final.png"));
    EXPECT_EQ(plan.resultPath, dir.filePath("work/converted.tiff"));
}

TEST(WorkFolder, PrivateAndNeverAnExistingEntry)
{
    QTemporaryDir dir;
    const mode_t previousMask = ::umask(0);
    {
        WorkFolder folder(dir.filePath("quorel_work_A"));
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder.path()).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_TRUE(writeFile(folder.path() + "/inside.png", "x"));
    }
    ::umask(previousMask);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("quorel_work_A")));

    // Someone else's entry at the name (a link into their folder) is refused, not reused.
    ASSERT_TRUE(QDir(dir.path()).mkpath("theirs"));
    ASSERT_TRUE(QFile::link(dir.filePath("theirs"), dir.filePath("quorel_work_B")));
    EXPECT_THROW(WorkFolder(dir.filePath("quorel_work_B")), JobError);
    EXPECT_TRUE(QFileInfo(dir.filePath("quorel_work_B")).isSymLink());
}

TEST(Publish, WithoutRenameNoReplaceLinkKeepsTheNoClobberGuarantee)
{
    // NFS, sshfs and other FUSE mounts answer the flag with EINVAL; older kernels with ENOSYS.
    for (const int unsupported : {EINVAL, ENOSYS, ENOTSUP}) {
        SCOPED_TRACE(unsupported);
        QTemporaryDir dir;
        int calls = 0;
        const PublishSystemCalls lacking{[&](const char *, const char *) {
            ++calls;
            errno = unsupported;
            return -1;
        }};
        ASSERT_TRUE(writeFile(dir.filePath("work/result.png"), "new"));
        ASSERT_TRUE(writeFile(dir.filePath("out.png"), "the user's"));
        const QString final = moveIntoPlace(
                dir.filePath("work/result.png"), dir.filePath("out.png"), false,
                [&] { return dir.filePath("out_1.png"); }, lacking);
        EXPECT_EQ(final, dir.filePath("out_1.png"));
        EXPECT_EQ(contentOf(dir.filePath("out_1.png")), "new");
        EXPECT_EQ(contentOf(dir.filePath("out.png")), "the user's");
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("work/result.png")));
        EXPECT_EQ(calls, 2);
    }

    // Any other failure is reported as it is and moves nothing.
    QTemporaryDir dir;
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
        EXPECT_EQ(error.errorDescription(), QString::fromLocal8Bit(std::strerror(EACCES)));
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out.png")));
}

} // namespace
