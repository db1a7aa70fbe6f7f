#include "engine/JobPlan.h"
#include "engine/Publish.h"
#include "engine/JobError.h"
#include "engine/WorkFolder.h"
#include "upscaler/AIPassArguments.h"

#include "engine/DeclaredSizePng.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>
#include <sys/stat.h>

using namespace quorel;

using quorel::test::writeFile;
using quorel::test::writePngDeclaring;
using quorel::test::writeTestImage;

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
        JobSettings options;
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
    JobSettings options;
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

// What the plan hands the upscaler: the settings turned into numbers, the fit computed once from
// the upright source, intermediate passes lossless.
TEST(JobPlan, AIPassArgumentsFollowTheSettingsAndTheUprightSource)
{
    QTemporaryDir dir;
    const QString landscape = dir.filePath("landscape.png");
    const QString rotated = dir.filePath("rotated.jpg"); // stored 300×200, upright 200×300
    const QString unreadable = dir.filePath("unreadable.png");
    ASSERT_TRUE(writeFile(unreadable, "no image in here"));
    ASSERT_TRUE(writeTestImage(landscape, 300, 200));
    ASSERT_TRUE(writeTestImage(rotated, 300, 200, 6));
    struct Case {
        const char *name;
        std::function<void(JobSettings &)> setup;
        QStringList expectedTail; // what follows "-z <scale>" in the last pass
        QString source = QString();
        QString destination = QStringLiteral("out.png");
        QString modelId = UpscaleModel::standard.id;
        QString baseScale = QStringLiteral("4");
    };
    const auto hybrid = [](JobSettings &o) { o.mode = ProcessingMode::hybrid; };
    const Case cases[] = {
            {"plain scale", [](JobSettings &) {}, {"-s", "4", "-f", "png", "-c", "0"}},
            {"scale 2, jpg, compression truncated",
             [](JobSettings &o) {
                 o.scaleFactor = 2;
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
                 o.targetWidth = 150;
                 o.targetHeight = 150;
             },
             {"-r", "150x100:default", "-f", "png", "-c", "0"}},
            {"hybrid fit uses the upright size",
             [&](JobSettings &o) {
                 hybrid(o);
                 o.targetWidth = 150;
                 o.targetHeight = 150;
                 o.resampleFilter = ResizeFilter::pointsample;
             },
             {"-r", "100x150:pointsample", "-f", "png", "-c", "0"}, rotated},
            {"hybrid percentage",
             [&](JobSettings &o) {
                 hybrid(o);
                 o.resizeDimensionMode = ResizeDimensionMode::percentage;
                 o.percentageScale = 50;
                 o.resampleFilter = ResizeFilter::mitchell;
             },
             {"-r", "150x100:mitchell", "-f", "png", "-c", "0"}},
            {"hybrid with unreadable source uses the target",
             [&](JobSettings &o) {
                 hybrid(o);
                 o.targetWidth = 1920;
                 o.targetHeight = 1080;
             },
             {"-r", "1920x1080:default", "-f", "png", "-c", "0"}, unreadable},
            {"hybrid with unreadable source, sides at least 1",
             [&](JobSettings &o) {
                 hybrid(o);
                 o.resizeDimensionMode = ResizeDimensionMode::percentage;
                 o.targetWidth = 0;
                 o.targetHeight = -3;
             },
             {"-r", "1x1:default", "-f", "png", "-c", "0"}, unreadable},
            {"tta, gpu and threads",
             [](JobSettings &o) {
                 o.enableTTA = true;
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
        options.threadConfig.clear();
        c.setup(options);
        const QString source = c.source.isEmpty() ? landscape : c.source;
        const JobPlan plan =
                planJob(source, options, dir.filePath(c.destination), dir.filePath("work"), kUpscaler);
        ASSERT_EQ(plan.passes.size(), 1);
        const AIPassRequest &pass = plan.passes.constLast();
        EXPECT_EQ(pass.inputPath, dir.filePath("work/normalized_input.png"));
        const QStringList expected = QStringList{"-i", pass.inputPath, "-o", pass.outputPath, "-m", "/opt/models",
                                                 "-n", c.modelId, "-z", c.baseScale}
                                     + c.expectedTail;
        EXPECT_EQ(aiPassArguments(pass), expected);
    }

    // A double upscale's first pass is lossless PNG by a factor, whatever the final format.
    JobSettings options;
    options.doubleUpscale = true;
    options.compressionQuality = 80;
    options.threadConfig.clear();
    const JobPlan plan = planJob(landscape, options, dir.filePath("out.jpg"), dir.filePath("work"), kUpscaler);
    ASSERT_EQ(plan.passes.size(), 2);
    EXPECT_EQ(aiPassArguments(plan.passes[0]).mid(10), (QStringList{"-s", "4", "-f", "png", "-c", "0"}));
    EXPECT_EQ(aiPassArguments(plan.passes[1]).mid(10), (QStringList{"-s", "4", "-f", "jpg", "-c", "80"}));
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
    plans.push_back(planJob(source, options, dir.filePath("ü ñ/out.webp"), dir.filePath("work"), kUpscaler));
    options.mode = ProcessingMode::precisionResize;
    options.resampleFilter = ResizeFilter::mitchell;
    options.metadata = MetadataPolicy::noLocation;
    plans.push_back(planJob(source, options, dir.filePath("out.tiff"), dir.filePath("work"), {}));
    ASSERT_TRUE(writeFile(dir.filePath("not an image.png"), "text"));
    plans.push_back(planJob(dir.filePath("not an image.png"), options, dir.filePath("out.png"), dir.filePath("w"), {}));
    for (const JobPlan &plan : plans) {
        const QByteArray bytes = plan.toBytes();
        // Beyond the source's metadata blocks it carries, a plan is a few paths and numbers.
        const codec::MetadataBlocks &blocks = plan.metadata;
        EXPECT_LT(bytes.size() - blocks.exif.size() - blocks.xmp.size() - blocks.iptc.size() - blocks.iccProfile.size(),
                  1024);
        const std::optional<JobPlan> back = JobPlan::fromBytes(bytes);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == plan);
        for (const qsizetype cut : {qsizetype(0), qsizetype(4), bytes.size() / 2, bytes.size() - 1})
            EXPECT_FALSE(JobPlan::fromBytes(bytes.left(cut))) << "cut at " << cut;
        EXPECT_FALSE(JobPlan::fromBytes(bytes + QByteArray(1, '\0')));
    }
    EXPECT_TRUE(plans[0].sourceHeader);
    EXPECT_EQ(plans[0].passes.size(), 2);
    // The source's EXIF (its orientation) is read, filtered as asked, where the item runs: in its
    // worker when there is one, never in the engine then.
    EXPECT_EQ(plans[1].metadataPolicy, MetadataPolicy::noLocation);
    EXPECT_TRUE(plans[1].metadataFromWorker);
    EXPECT_TRUE(plans[1].metadata.exif.isEmpty());
    JobPlan withMetadata = plans[1];
    readPlanMetadata(withMetadata);
    EXPECT_FALSE(withMetadata.metadata.exif.isEmpty());
    EXPECT_FALSE(plans[2].sourceHeader);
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

    // Any other failure is reported, a refused folder by its name with what to do, and moves nothing.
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
        EXPECT_EQ(error.errorDescription(),
                  QString("Cannot write to the folder \u201C%1\u201D: you do not have permission. Choose another "
                          "output folder in Output Settings, or change the folder's permissions.")
                          .arg(dir.path()));
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out.png")));
}

} // namespace
