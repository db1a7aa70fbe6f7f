// Every kind of source a user meets, to every output, shrunk and enlarged, through the engine and
// through the command-line binary. Each combination runs three times: a fault that shows on some
// runs only (a region released on the wrong thread) must not pass by luck.
#include "engine/JobRunner.h"
#include "engine/OptionEnums.h"
#include "engine/PathNames.h"
#include "support/QtPrinters.h"
#include "support/SourceKinds.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace quorel;

using quorel::test::SourceKind;
using quorel::test::sourceKinds;
using quorel::test::waitUntil;

namespace {

constexpr int kRuns = 3;
// An absolute difference, applied to each of the four channels in turn, alpha included.
constexpr int kTolerance = 2;

// The precision resizer writes no WebP, so a WebP request is a PNG one there.
const OutputFormat kOutputs[] = {OutputFormat::png, OutputFormat::jpg, OutputFormat::sameAsInput};
// On the 64 by 48 frames used further down both give whole sizes, 32 by 24 and 128 by 96, so the
// truncating division in the expected sizes drops nothing there.
const int kPercents[] = {50, 200};

struct Target {
    int widthPx;
    int heightPx;
};

// Swaps the sides first and scales after, with integer division that drops a fraction. A picture
// stored 40 by 30 with orientation 6 at 50 percent becomes 30 by 40 upright and so 15 by 20; with
// orientation 1 it would be 20 by 15.
Target targetOf(const SourceKind &kind, int percent)
{
    // Orientations 5 to 8 turn the picture a quarter: the target is of the upright image.
    const bool turned = kind.orientation >= 5;
    const int width = turned ? quorel::test::kSourceKindHeightPx : quorel::test::kSourceKindWidthPx;
    const int height = turned ? quorel::test::kSourceKindWidthPx : quorel::test::kSourceKindHeightPx;
    return {width * percent / 100, height * percent / 100};
}

// The result does three jobs: it is the value passed to the binary's --format option, a part of
// output folder names, and text in the failure traces. Changing a word here therefore changes what
// the command-line test asks for.
QString formatName(OutputFormat format)
{
    switch (format) {
    case OutputFormat::png: return QStringLiteral("png");
    case OutputFormat::jpg: return QStringLiteral("jpg");
    case OutputFormat::webp: return QStringLiteral("webp");
    case OutputFormat::sameAsInput: return QStringLiteral("auto");
    }
    return {};
}

// The sources, written once for the whole binary.
class SourceMatrix : public ::testing::Test {
protected:
    // Runs once before the suite's first test. A kind that cannot be written is remembered instead
    // of failing here, and the tests that use these files begin by asserting that the list is
    // empty, which prints the names.
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<QTemporaryDir>();
        for (const SourceKind &kind : sourceKinds()) {
            if (!quorel::test::writeSourceKind(kind, sourceFolder()))
                s_unwritable << QString::fromUtf8(kind.fileName);
        }
    }
    // Destroying the QTemporaryDir deletes the folder with every source and output in it. Doing it
    // here keeps that work out of static destruction at program exit.
    static void TearDownTestSuite() { s_dir.reset(); }

    // Valid between suite set-up and tear-down, since s_dir is null outside them. The command-line
    // test passes this whole folder as its input, so a file put here before that test runs joins
    // its batch.
    static QString sourceFolder() { return s_dir->filePath(QStringLiteral("sources")); }
    static QString sourcePath(const SourceKind &kind) { return sourceFolder() + '/' + QString::fromUtf8(kind.fileName); }
    static QString outputFolder(const QString &name) { return s_dir->filePath(QStringLiteral("out/") + name); }

    // Everything a result must be: the planned format, decodable, the target size upright, and
    // the first pixel within kTolerance of libvips' own resize of the same upright source.
    static void expectResult(const SourceKind &kind, const QString &outputPath, OutputFormat format, int percent)
    {
        // The expected extension comes from the engine's own planning function, so this checks
        // that the file agrees with the plan. For sameAsInput the answer depends on the source's
        // extension, which is why it is passed in.
        const QString expectedExtension = resolvedExtension(
                format, PathNames::pathExtension(QString::fromUtf8(kind.fileName)), ProcessingMode::precisionResize);
        EXPECT_EQ(QFileInfo(outputPath).suffix(), expectedExtension) << outputPath.toStdString();
        const std::optional<quorel::test::StoredFirstPixel> written = quorel::test::storedFirstPixel(outputPath);
        // A failed ASSERT returns from this helper alone. The caller's loop carries on with the
        // next kind, so one undecodable file does not hide the others.
        ASSERT_TRUE(written) << "the output does not decode: " << outputPath.toStdString();
        const Target target = targetOf(kind, percent);
        EXPECT_EQ(written->widthPx, target.widthPx);
        EXPECT_EQ(written->heightPx, target.heightPx);
        // The reference is made from the source file at the upright target size, so a picture that
        // was scaled but not turned is caught by the size checks above or by its first pixel here.
        const std::optional<std::array<int, 4>> reference =
                quorel::test::referenceFirstPixel(sourcePath(kind), target.widthPx, target.heightPx);
        ASSERT_TRUE(reference);
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(written->rgba[std::size_t(c)], (*reference)[std::size_t(c)], kTolerance)
                    << "channel " << c << " of the first pixel";
        }
    }

    static inline std::unique_ptr<QTemporaryDir> s_dir;
    static inline QStringList s_unwritable;
};

// Builds the engine's equivalent of the command line's --mode resize, --percent, --format and
// --output. Fields not set here keep the defaults of JobSettings.
JobSettings precisionSettings(OutputFormat format, int percent, const QString &folder)
{
    JobSettings settings;
    settings.mode = ProcessingMode::precisionResize;
    settings.resizeDimensionMode = ResizeDimensionMode::percentage;
    settings.percentageScale = percent;
    settings.outputFormat = format;
    settings.outputDestination = OutputDestination::customFolder;
    settings.customFolderPath = folder;
    return settings;
}

} // namespace

// The AI modes are left out: they read their source through the same row reader and write
// through the same encoders, and the real upscaler on a CPU costs seconds per item; the
// upscaler's own tests run it.
TEST_F(SourceMatrix, EveryKindToEveryOutputThroughTheEngine)
{
    // Comparing with an empty list, not testing a flag, makes the failure message name the kinds
    // that could not be written.
    ASSERT_EQ(s_unwritable, QStringList());
    for (int run = 1; run <= kRuns; ++run) {
        for (const int percent : kPercents) {
            for (const OutputFormat format : kOutputs) {
                // Run, size and format are all in the folder name, so the result of one round
                // cannot be taken for that of another.
                const QString folder = outputFolder(QString("engine-%1-%2-%3").arg(run).arg(percent).arg(formatName(format)));
                const JobSettings settings = precisionSettings(format, percent, folder);
                for (const SourceKind &kind : sourceKinds()) {
                    // Both strings go into one arg call, which fills %1 and %2 in a single pass.
                    // The percent sign after %3 has no digit behind it and stays as text, giving
                    // for example "at 50%, run 1".
                    SCOPED_TRACE(QString("%1 to %2 at %3%, run %4")
                                         .arg(kind.fileName, formatName(format))
                                         .arg(percent)
                                         .arg(run)
                                         .toStdString());
                    // The callback holds its own share of the result. If the wait below times out
                    // and the ASSERT leaves the test, a late callback still writes to live memory
                    // and not to a dead stack variable.
                    auto outcome = std::make_shared<std::optional<ItemOutcome>>();
                    JobRunner::shared().processItem(sourcePath(kind), settings, [](double, const QString &) {},
                                                    [outcome](const ItemOutcome &o) { *outcome = o; });
                    // An item that never reports ends the whole test, unlike one that reports a
                    // failure: after a timeout the job may still be running.
                    ASSERT_TRUE(waitUntil([&] { return outcome->has_value(); }, std::chrono::minutes(2)));
                    // Every row is checked, so a failure lists all the kinds that fail.
                    if (!(*outcome)->succeeded()) {
                        ADD_FAILURE() << "failed: " << (*outcome)->errorDescription.toStdString();
                        continue;
                    }
                    // outputURL is dereferenced only past the success check above; a failed item
                    // has left the loop body by then.
                    expectResult(kind, (*outcome)->outputURL->toLocalFile(), format, percent);
                }
            }
        }
    }
}

// One batch of every source per output, size and run.
TEST_F(SourceMatrix, EveryKindToEveryOutputThroughTheCommandLine)
{
    ASSERT_EQ(s_unwritable, QStringList());
    for (int run = 1; run <= kRuns; ++run) {
        for (const int percent : kPercents) {
            for (const OutputFormat format : kOutputs) {
                const QString batch = QString("%1 at %2%, run %3").arg(formatName(format)).arg(percent).arg(run);
                SCOPED_TRACE(batch.toStdString());
                const QString folder = outputFolder(QString("cli-%1-%2-%3").arg(run).arg(percent).arg(formatName(format)));
                QProcess cli;
                // The results are read from standard output alone. What the binary writes to its
                // error stream is dropped and will not show in a failure message.
                cli.setStandardErrorFile(QProcess::nullDevice());
                // QUOREL_CLI_PATH has to be defined by the build as a quoted string, because
                // QStringLiteral accepts nothing but a literal.
                cli.start(QStringLiteral(QUOREL_CLI_PATH),
                          {"--mode", "resize", "--percent", QString::number(percent), "--format", formatName(format),
                           "--output", folder, sourceFolder()});
                // The limit is five minutes for the whole batch, in milliseconds. The call also
                // returns false when the process could not be started, so a wrong path to the
                // binary stops the test here.
                ASSERT_TRUE(cli.waitForFinished(300000));
                const QString out = QString::fromUtf8(cli.readAllStandardOutput());
                // These two checks do not stop the test: with a non-zero exit code the lines are
                // still parsed, and the loop below then tells which sources failed.
                EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
                EXPECT_EQ(cli.exitCode(), 0) << out.toStdString();

                // The keys are paths as the binary prints them, and they must equal
                // sourcePath(kind) character for character or the lookup below counts the source
                // as failed.
                QMap<QString, QString> outputs; // source path → output path
                QMap<QString, QString> errors;
                for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
                    // In "a.gif -> b.png (x)" the arrow is at 5 and the note at 14, so the output
                    // path starts at 5 + 4 = 9 and is 14 - 5 - 4 = 5 characters long: "b.png".
                    // Without a note the length is -1, which takes the rest of the line.
                    const qsizetype arrow = line.indexOf(QLatin1String(" -> "));
                    // A note on the result follows the output's path in parentheses.
                    const qsizetype note = line.endsWith(')') ? line.lastIndexOf(QLatin1String(" (")) : -1;
                    // A line without an arrow is read as "source: error". The search for the colon
                    // starts after the length of the source folder's path, so a ": " inside that
                    // path cannot split the line too early. Lines that fit neither form are
                    // ignored.
                    if (arrow > 0)
                        outputs.insert(line.left(arrow), line.mid(arrow + 4, note > arrow ? note - arrow - 4 : -1));
                    else if (const qsizetype colon = line.indexOf(QLatin1String(": "), sourceFolder().size()); colon > 0)
                        errors.insert(line.left(colon), line.mid(colon + 2));
                }
                // Walks the expected kinds and not the parsed lines, so a source the binary
                // skipped silently counts as a failure. Its message is then empty, since errors
                // has no entry for it.
                for (const SourceKind &kind : sourceKinds()) {
                    SCOPED_TRACE(kind.fileName);
                    const QString source = sourcePath(kind);
                    if (!outputs.contains(source)) {
                        ADD_FAILURE() << "failed: " << errors.value(source).toStdString();
                        continue;
                    }
                    expectResult(kind, outputs.value(source), format, percent);
                }
            }
        }
    }
}

// ---- Frames and bands: animations and pages keep every frame in their own format, still
// outputs take the first and say so, and no output gains an alpha band its source lacked.

namespace {

constexpr int kFrameWidthPx = 64;
constexpr int kFrameHeightPx = 48;
const std::vector<int> kFrameDelaysMs = {30, 50, 70}; // GIF keeps hundredths of a second
constexpr int kFrameLoops = 3;
// Any two of these differ by 160 in two channels. A repeated or swapped frame is thus far outside
// the tolerance of 8 in the frames test, while a flat colour stays the same when resampled.
const std::vector<std::vector<double>> kFrameColours = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}};

// Three flat frames of different colours, with their own delays and loop count.
void writeTimedAnimation(const QString &path)
{
    std::vector<vips::VImage> frames;
    // new_from_image makes a constant image with the size of the black one and one band for each
    // number in the colour.
    for (const std::vector<double> &colour : kFrameColours)
        frames.push_back(vips::VImage::black(kFrameWidthPx, kFrameHeightPx, vips::VImage::option()->set("bands", 3))
                                 .new_from_image(colour));
    // libvips holds an animation as one tall image. With one frame across, the three are stacked
    // into 64 by 144.
    vips::VImage stack = vips::VImage::arrayjoin(frames, vips::VImage::option()->set("across", 1))
                                 .cast(VIPS_FORMAT_UCHAR)
                                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // This tells the savers where to cut the stack: 144 / 48 = 3 frames. Without it the file would
    // hold a single picture 144 pixels high.
    stack.set("page-height", kFrameHeightPx);
    stack.set("delay", kFrameDelaysMs);
    stack.set("loop", kFrameLoops);
    // The path's extension picks the saver, so the same stack becomes a GIF or a WebP. A failure
    // throws VError, which the callers catch with ASSERT_NO_THROW.
    stack.write_to_file(QFile::encodeName(path).constData());
}

// What a written file holds, every page loaded.
struct StoredFrames {
    int widthPx = 0;
    int frameHeightPx = 0;
    int frames = 0;
    int bands = 0; // of the first page as stored
    // Empty when the file carries no delays. The frames test relies on that to tell a document
    // with pages from an animation.
    std::vector<int> delaysMs;
    int loop = 0;
    std::vector<std::array<int, 3>> pixels; // of each frame, a quarter in from its top left
};

// Opens the file twice, once as the loader does by default and once with all pages. Since libvips
// decodes lazily, a broken file may throw only when a pixel is read, so the sampling sits inside
// the same try and also ends in nullopt.
std::optional<StoredFrames> storedFrames(const QString &path)
{
    try {
        const QByteArray name = QFile::encodeName(path);
        const vips::VImage first = vips::VImage::new_from_file(name.constData());
        // Loaders of still formats take no page count.
        vips::VImage all = first;
        // When the loader rejects the page option, "all" keeps the plain first load and the file
        // counts as one frame. The error text is cleared because libvips collects it in a shared
        // buffer, where it would turn up in a later message.
        try {
            all = vips::VImage::new_from_file(name.constData(), vips::VImage::option()->set("n", -1));
        } catch (const vips::VError &) {
            vips_error_clear();
        }
        StoredFrames stored;
        stored.widthPx = all.width();
        // For an image with no page height this call returns the full height, so the division
        // below gives 1 for a still picture and 144 / 48 = 3 for the timed animation.
        stored.frameHeightPx = vips_image_get_page_height(all.get_image());
        stored.frames = all.height() / stored.frameHeightPx;
        stored.bands = first.bands();
        // get_typeof returns 0 for a field that is absent. Reading such a field directly would
        // throw and lose the whole result.
        if (all.get_typeof("delay") != 0)
            stored.delaysMs = all.get_array_int("delay");
        if (all.get_typeof("loop") != 0)
            stored.loop = all.get_int("loop");
        for (int i = 0; i < stored.frames; ++i) {
            // In the 64 by 48 animation the third frame is sampled at x = 16, y = 2 * 48 + 12 =
            // 108. Because the point is a fraction of the frame, it falls on the same part of the
            // picture after a resize.
            const std::vector<double> p =
                    all.getpoint(stored.widthPx / 4, i * stored.frameHeightPx + stored.frameHeightPx / 4);
            // One or two bands mean grey, with a possible alpha second, so the first band is
            // repeated three times. A grey file can then be compared with an RGB one. Adding 0.5
            // rounds before the cast cuts.
            const bool grey = p.size() <= 2;
            stored.pixels.push_back({int(p[0] + 0.5), int(p[grey ? 0 : 1] + 0.5), int(p[grey ? 0 : 2] + 0.5)});
        }
        return stored;
    } catch (const vips::VError &) {
        vips_error_clear();
        return std::nullopt;
    }
}

// False also stands for a file that could not be opened. The frames test has already read both
// files with storedFrames when it asks.
bool hasAlphaBand(const QString &path)
{
    try {
        return vips::VImage::new_from_file(QFile::encodeName(path).constData()).has_alpha();
    } catch (const vips::VError &) {
        vips_error_clear();
        return false;
    }
}

// A source (a kind above or a timed animation here) to an output. Frames are kept where the
// planned extension is the animation's own kind of file; every other output is the first frame.
struct FrameRow {
    const char *source;
    OutputFormat format;
};

const FrameRow kFrameRows[] = {
        {"timed.gif", OutputFormat::sameAsInput},
        {"timed.gif", OutputFormat::png},
        {"timed.gif", OutputFormat::jpg},
        {"timed.gif", OutputFormat::webp},
        {"timed.webp", OutputFormat::sameAsInput},
        {"timed.webp", OutputFormat::webp},
        {"timed.webp", OutputFormat::png},
        {"timed.webp", OutputFormat::jpg},
        {"tiff-pages.tif", OutputFormat::sameAsInput},
        {"tiff-pages.tif", OutputFormat::png},
        {"photo.heic", OutputFormat::sameAsInput},
        {"rgb-8bit.png", OutputFormat::png},
        {"rgb-8bit.png", OutputFormat::jpg},
        {"rgb-8bit.png", OutputFormat::webp},
        {"rgb-8bit.png", OutputFormat::sameAsInput},
        {"grey-8bit.png", OutputFormat::sameAsInput},
        {"tiff-8bit.tif", OutputFormat::sameAsInput},
        {"bitmap-24bit.bmp", OutputFormat::sameAsInput},
};

} // namespace

TEST_F(SourceMatrix, FramesAndBandsAreTheSourcesThroughTheEngine)
{
    ASSERT_EQ(s_unwritable, QStringList());
    for (const char *timed : {"timed.gif", "timed.webp"})
        ASSERT_NO_THROW(writeTimedAnimation(sourceFolder() + '/' + timed)) << timed;
    for (const int percent : kPercents) {
        for (const FrameRow &row : kFrameRows) {
            const QString source = sourceFolder() + '/' + QString::fromUtf8(row.source);
            SCOPED_TRACE(QString("%1 to %2 at %3%").arg(row.source, formatName(row.format)).arg(percent).toStdString());
            // Expectations come from reading the source with the same function as the output, so
            // anything the source's own format rounded or lost is already in them.
            const std::optional<StoredFrames> original = storedFrames(source);
            ASSERT_TRUE(original);
            const QString folder = outputFolder(QString("frames-%1-%2").arg(percent).arg(formatName(row.format)));
            auto outcome = std::make_shared<std::optional<ItemOutcome>>();
            JobRunner::shared().processItem(
                    source, precisionSettings(row.format, percent, folder), [](double, const QString &) {},
                    [outcome](const ItemOutcome &o) { *outcome = o; });
            ASSERT_TRUE(waitUntil([&] { return outcome->has_value(); }, std::chrono::minutes(2)));
            // Here a failed item ends the test, while the two matrix tests above record it and go
            // on.
            ASSERT_TRUE((*outcome)->succeeded()) << (*outcome)->errorDescription.toStdString();
            // The path is taken from the outcome, not built from the source's name: timed.gif and
            // timed.webp share a base name and, for equal formats, an output folder.
            const QString output = (*outcome)->outputURL->toLocalFile();
            const std::optional<StoredFrames> written = storedFrames(output);
            ASSERT_TRUE(written) << output.toStdString();

            const QString extension = QFileInfo(output).suffix();
            // A TIFF's pages carry no timing.
            const bool paged = original->frames > 1 && original->delaysMs.empty();
            // Judged by the extension that was really written, so the rows need not say what a
            // webp or sameAsInput request turns into. Pages survive in a TIFF, timed frames in a
            // GIF or WebP, and a single-frame source takes the other branch.
            const bool keeps = original->frames > 1
                               && (paged ? extension.startsWith(QLatin1String("tif"))
                                         : extension == QLatin1String("gif") || extension == QLatin1String("webp"));
            EXPECT_EQ(written->widthPx, original->widthPx * percent / 100);
            EXPECT_EQ(written->frameHeightPx, original->frameHeightPx * percent / 100);
            if (keeps) {
                EXPECT_EQ(written->frames, original->frames);
                EXPECT_EQ(written->delaysMs, original->delaysMs);
                EXPECT_EQ(written->loop, original->loop);
                EXPECT_EQ((*outcome)->note, QString());
                // In order: each frame is its own source frame resampled.
                for (std::size_t i = 0; i < original->pixels.size() && i < written->pixels.size(); ++i) {
                    // The outer loop is bounded by both lists because the frame count check above
                    // does not stop the test, and a short output would otherwise be read past its
                    // end.
                    for (std::size_t c = 0; c < 3; ++c)
                        EXPECT_NEAR(written->pixels[i][c], original->pixels[i][c], 8)
                                << "frame " << i << ", channel " << c;
                }
            } else {
                // Three cases for the note: a source with one frame gets none, a paged source is
                // called multi-page, and one with delays is called animated.
                EXPECT_EQ(written->frames, 1);
                EXPECT_EQ((*outcome)->note, original->frames <= 1 ? QString()
                                            : paged ? QStringLiteral("multi-page source: first page written")
                                                    : QStringLiteral("animated source: first frame written"));
            }
            // No alpha band where the source had none; GIF's loader always presents one.
            if (!hasAlphaBand(source) && extension != QLatin1String("gif")) {
                EXPECT_FALSE(hasAlphaBand(output)) << written->bands << " bands";
            }
        }
    }
}

// The upscaler enlarges one picture: an animation's first frame, and the item says so.
TEST_F(SourceMatrix, AnAIUpscaleOfAnAnimationIsItsFirstFrameWithANote)
{
    QUOREL_NEED_REAL_UPSCALER();
    JobSettings settings;
    settings.mode = ProcessingMode::aiUpscale;
    settings.selectedModelId = UpscaleModel::upscaylLite.id;
    settings.scaleFactor = 2;
    settings.outputFormat = OutputFormat::sameAsInput;
    settings.outputDestination = OutputDestination::customFolder;
    settings.customFolderPath = outputFolder(QStringLiteral("ai-frames"));
    // These names differ from those in the frames test, so neither test overwrites the other's
    // sources, whatever order they run in.
    for (const char *timed : {"ai-timed.gif", "ai-timed.webp"}) {
        SCOPED_TRACE(timed);
        const QString source = sourceFolder() + '/' + timed;
        ASSERT_NO_THROW(writeTimedAnimation(source));
        auto outcome = std::make_shared<std::optional<ItemOutcome>>();
        JobRunner::shared().processItem(
                source, settings, [](double, const QString &) {}, [outcome](const ItemOutcome &o) { *outcome = o; });
        ASSERT_TRUE(waitUntil([&] { return outcome->has_value(); }, std::chrono::minutes(5)));
        ASSERT_TRUE((*outcome)->succeeded()) << (*outcome)->errorDescription.toStdString();
        EXPECT_EQ((*outcome)->note, QStringLiteral("animated source: first frame written"));
        const std::optional<StoredFrames> written = storedFrames((*outcome)->outputURL->toLocalFile());
        ASSERT_TRUE(written);
        // One frame of 128 by 96 is expected. Had the stack of three been enlarged as one picture,
        // the height would be 288.
        EXPECT_EQ(written->frames, 1);
        EXPECT_EQ(written->widthPx, kFrameWidthPx * 2);
        EXPECT_EQ(written->frameHeightPx, kFrameHeightPx * 2);
    }
}

// ---- 16-bit sources: the output keeps 16 bits where its format holds them ----

namespace {

using vips::VImage;

// Grey, grey and alpha, RGB and RGBA, as PNG and as TIFF. TIFF output is a TIFF source's "same as
// input"; JPEG has 8 bits.
struct DeepKind {
    // The extension chooses the saver for the source and, for sameAsInput, the output format as
    // well.
    const char *fileName;
    int bands;
};
const DeepKind kDeepKinds[] = {{"deep-grey.png", 1}, {"deep-grey-alpha.png", 2}, {"deep-rgb.png", 3},
                               {"deep-rgba.png", 4}, {"deep-grey.tif", 1},       {"deep-grey-alpha.tif", 2},
                               {"deep-rgb.tif", 3},  {"deep-rgba.tif", 4}};
struct DeepOutput {
    OutputFormat format;
    // The band format the file must hold. For the USHORT rows the pixels are compared too; for
    // JPEG the check ends with size and format.
    VipsBandFormat written;
};
const DeepOutput kDeepOutputs[] = {{OutputFormat::png, VIPS_FORMAT_USHORT},
                                   {OutputFormat::sameAsInput, VIPS_FORMAT_USHORT},
                                   {OutputFormat::jpg, VIPS_FORMAT_UCHAR}};

// Ramps with fine noise in every band, so values use all 16 bits (an 8-bit step shows as a
// multiple of 257), and an alpha that falls from opaque to a quarter.
void writeDeepKind(const DeepKind &kind, const QString &path)
{
    const int w = quorel::test::kSourceKindWidthPx;
    const int h = quorel::test::kSourceKindHeightPx;
    // xyz makes a two-band image whose pixels hold their own coordinates: xy[0] is the column and
    // xy[1] the row.
    const VImage xy = VImage::xyz(w, h);
    std::vector<VImage> bands;
    for (int c = 0; c < kind.bands; ++c) {
        // Alpha is the last band, at index 1 of two or index 3 of four.
        const bool alpha = (c == 1 && kind.bands == 2) || c == 3;
        // At column 10, row 5 the third colour band is 20000 + 3000 + 1000 + 6000 = 30000 and
        // alpha is 65535 - 6000 - 500 = 59035, before noise.
        const VImage ramp = alpha ? 65535 - xy[0] * 600 - xy[1] * 100 : 20000 + xy[0] * 300 + xy[1] * 200 + c * 3000;
        // The cast clips, so noise that lifts the opaque corner above 65535 does not wrap round to
        // nearly transparent. The noise need not be repeatable, as the reference is computed from
        // the file read back and not from these formulas.
        bands.push_back((ramp + VImage::gaussnoise(w, h, VImage::option()->set("sigma", 40.0)->set("mean", 0.0)))
                                .cast(VIPS_FORMAT_USHORT));
    }
    // Marks the values as running to 65535. After the arithmetic and the join they are plain
    // numbers, and a saver needs the interpretation to choose 16 bits.
    VImage image = VImage::bandjoin(bands).copy(VImage::option()->set(
            "interpretation", kind.bands < 3 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16));
    image.write_to_file(QFile::encodeName(path).constData());
}

// Pixels of a file as 16-bit RGBA: grey spread over three channels, alpha 65535 when there is none.
struct DeepPixels {
    int width = 0;
    int height = 0;
    std::vector<double> rgba;
    // Rows follow one another with four values per pixel: in a picture 40 wide, pixel (3, 2)
    // starts at (2 * 40 + 3) * 4 = 332. There is no bounds check.
    const double *at(int x, int y) const { return rgba.data() + (std::size_t(y) * std::size_t(width) + x) * 4; }
};

// Values keep the file's own scale, so an 8-bit file gives 0 to 255; the optional format tells the
// caller which scale it got. An unreadable file throws VError, which is not caught here.
DeepPixels readDeep(const QString &path, VipsBandFormat *format = nullptr)
{
    const VImage image = VImage::new_from_file(QFile::encodeName(path).constData());
    if (format)
        *format = image.format();
    const VImage values = image.cast(VIPS_FORMAT_DOUBLE);
    std::size_t length = 0;
    // The buffer from write_to_memory belongs to the caller and comes from GLib's allocator, hence
    // g_free as the deleter.
    std::unique_ptr<double, decltype(&g_free)> memory(static_cast<double *>(values.write_to_memory(&length)), g_free);
    DeepPixels pixels{image.width(), image.height(), {}};
    const int bands = image.bands();
    const double top = image.format() == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    for (int i = 0; i < pixels.width * pixels.height; ++i) {
        const double *p = memory.get() + std::size_t(i) * bands;
        const bool grey = bands < 3;
        for (int c = 0; c < 3; ++c)
            pixels.rgba.push_back(p[grey ? 0 : c]);
        pixels.rgba.push_back(bands == 2 || bands == 4 ? p[bands - 1] : top);
    }
    return pixels;
}

double lanczos3(double t)
{
    // The test for zero avoids 0 / 0 at the kernel's centre, where the limit is 1. At t = 1.5 the
    // product is about -0.212 * 0.637 = -0.135, one of the negative lobes that can push a result
    // out of range.
    const auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); };
    return std::fabs(t) < 3 ? sinc(t) * sinc(t / 3) : 0;
}

// One output position's weights over the source (edges extended), straight from the kernel.
std::vector<double> lanczosWeights(int from, int to, int i)
{
    std::vector<double> weights(std::size_t(from), 0.0);
    // From 40 to 20 the scale is 0.5, so the kernel is stretched to a radius of 6 source pixels
    // and position 0 is centred on 0.5 / 0.5 - 0.5 = 0.5. From 40 to 80 it keeps a radius of 3,
    // and position 0 is centred on -0.25.
    const double scale = double(to) / from;
    const double kernelScale = std::min(1.0, scale);
    const double centre = (i + 0.5) / scale - 0.5;
    const double radius = 3 / kernelScale;
    double sum = 0;
    // One extra position on each side guards against rounding in the bounds; the kernel is zero
    // there and adds nothing.
    for (int s = int(std::floor(centre - radius)) - 1; s <= int(std::ceil(centre + radius)) + 1; ++s) {
        const double w = lanczos3((s - centre) * kernelScale);
        // Positions outside the source are added to the nearest edge pixel, which is the same as
        // repeating that edge. Several positions can land on one pixel, so the weights accumulate.
        weights[std::size_t(std::clamp(s, 0, from - 1))] += w;
        sum += w;
    }
    // The sampled kernel does not sum to exactly 1. Dividing by the sum keeps a flat colour at its
    // value.
    for (double &w : weights)
        w /= sum;
    return weights;
}

// A direct double-precision Lanczos 3 resize with colour weighted by alpha.
DeepPixels referenceResize(const DeepPixels &source, int width, int height)
{
    DeepPixels target{width, height, std::vector<double>(std::size_t(width) * std::size_t(height) * 4)};
    for (int y = 0; y < height; ++y) {
        const std::vector<double> wy = lanczosWeights(source.height, height, y);
        for (int x = 0; x < width; ++x) {
            const std::vector<double> wx = lanczosWeights(source.width, width, x);
            double sums[4] = {};
            // Each target pixel sums over the whole source, with the two one-dimensional weights
            // multiplied. The cost grows with source area times target area, so this suits small
            // pictures.
            for (int sy = 0; sy < source.height; ++sy) {
                for (int sx = 0; sx < source.width; ++sx) {
                    const double w = wx[std::size_t(sx)] * wy[std::size_t(sy)];
                    const double *p = source.at(sx, sy);
                    // Take two pixels of equal weight, one 60000 and opaque, the other 0 and fully
                    // transparent. Weighting by alpha and dividing by the alpha sum gives 60000,
                    // where a plain average would give 30000. For an opaque source the alpha
                    // cancels out.
                    for (int c = 0; c < 3; ++c)
                        sums[c] += w * p[c] * p[3];
                    sums[3] += w * p[3];
                }
            }
            double *out = target.rgba.data() + (std::size_t(y) * std::size_t(width) + x) * 4;
            // The negative lobes can overshoot, hence the clamps. Colour is divided by the
            // unclamped alpha sum, the one its own weights belong to, and that sum must not be
            // zero; the sources here keep at least a quarter alpha.
            out[3] = std::clamp(sums[3], 0.0, 65535.0);
            for (int c = 0; c < 3; ++c)
                out[c] = std::clamp(sums[c] / sums[3], 0.0, 65535.0);
        }
    }
    return target;
}

} // namespace

TEST_F(SourceMatrix, SixteenBitKindsKeepSixteenBitsWhereTheOutputHoldsThem)
{
    // A folder apart from the shared sources, so these files do not enter the command-line test's
    // batch.
    const QString folder = s_dir->filePath(QStringLiteral("deep-sources"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const DeepKind &kind : kDeepKinds)
        writeDeepKind(kind, folder + '/' + QString::fromUtf8(kind.fileName));
    for (int run = 1; run <= kRuns; ++run) {
        for (const int percent : kPercents) {
            for (const DeepOutput &output : kDeepOutputs) {
                const QString outputs =
                        outputFolder(QString("deep-%1-%2-%3").arg(run).arg(percent).arg(formatName(output.format)));
                const JobSettings settings = precisionSettings(output.format, percent, outputs);
                for (const DeepKind &kind : kDeepKinds) {
                    const QString source = folder + '/' + QString::fromUtf8(kind.fileName);
                    SCOPED_TRACE(QString("%1 to %2 at %3%, run %4")
                                         .arg(kind.fileName, formatName(output.format))
                                         .arg(percent)
                                         .arg(run)
                                         .toStdString());
                    auto outcome = std::make_shared<std::optional<ItemOutcome>>();
                    JobRunner::shared().processItem(
                            source, settings, [](double, const QString &) {},
                            [outcome](const ItemOutcome &o) { *outcome = o; });
                    ASSERT_TRUE(waitUntil([&] { return outcome->has_value(); }, std::chrono::minutes(2)));
                    if (!(*outcome)->succeeded()) {
                        ADD_FAILURE() << "failed: " << (*outcome)->errorDescription.toStdString();
                        continue;
                    }
                    const QString written = (*outcome)->outputURL->toLocalFile();
                    // targetOf looks at nothing in the kind but its orientation, so a temporary
                    // one that is not turned is enough for these files.
                    const Target target = targetOf({kind.fileName, 1, false, nullptr}, percent);
                    VipsBandFormat format = VIPS_FORMAT_NOTSET;
                    const DeepPixels actual = readDeep(written, &format);
                    // The sizes are asserted because the comparison below walks both pixel lists
                    // with one index and would run past the end of the shorter.
                    ASSERT_EQ(actual.width, target.widthPx);
                    ASSERT_EQ(actual.height, target.heightPx);
                    EXPECT_EQ(format, output.written) << written.toStdString();
                    // An 8-bit file is on another scale and cannot be compared with the reference.
                    // A file that should have had 16 bits has already been reported by the check
                    // above.
                    if (format != VIPS_FORMAT_USHORT)
                        continue;
                    const DeepPixels expected = referenceResize(readDeep(source), target.widthPx, target.heightPx);
                    // One level is far below the 257 levels of an 8-bit step, so a result that
                    // passed through 8 bits anywhere, and so was off by up to about 128, fails.
                    // Alpha is held to the same limit as colour.
                    double worst = 0;
                    for (std::size_t i = 0; i < actual.rgba.size(); ++i)
                        worst = std::max(worst, std::fabs(actual.rgba[i] - expected.rgba[i]));
                    EXPECT_LE(worst, 1.0) << "largest difference from the reference, in levels of 65535";
                }
            }
        }
    }
}
