// Every kind of source a user meets, to every output, shrunk and enlarged, through the engine and
// through the command-line binary. Each combination runs three times: a fault that shows on some
// runs only (a region released on the wrong thread) must not pass by luck.
#include "engine/JobRunner.h"
#include "engine/OptionEnums.h"
#include "engine/PathNames.h"
#include "support/SourceKinds.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace quorel;

using quorel::test::SourceKind;
using quorel::test::sourceKinds;
using quorel::test::waitUntil;

namespace {

constexpr int kRuns = 3;
constexpr int kTolerance = 2;

// The precision resizer writes no WebP, so a WebP request is a PNG one there.
const OutputFormat kOutputs[] = {OutputFormat::png, OutputFormat::jpg, OutputFormat::sameAsInput};
const int kPercents[] = {50, 200};

struct Target {
    int widthPx;
    int heightPx;
};

Target targetOf(const SourceKind &kind, int percent)
{
    // Orientations 5 to 8 turn the picture a quarter: the target is of the upright image.
    const bool turned = kind.orientation >= 5;
    const int width = turned ? quorel::test::kSourceKindHeightPx : quorel::test::kSourceKindWidthPx;
    const int height = turned ? quorel::test::kSourceKindWidthPx : quorel::test::kSourceKindHeightPx;
    return {width * percent / 100, height * percent / 100};
}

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
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<QTemporaryDir>();
        for (const SourceKind &kind : sourceKinds()) {
            if (!quorel::test::writeSourceKind(kind, sourceFolder()))
                s_unwritable << QString::fromUtf8(kind.fileName);
        }
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    static QString sourceFolder() { return s_dir->filePath(QStringLiteral("sources")); }
    static QString sourcePath(const SourceKind &kind) { return sourceFolder() + '/' + QString::fromUtf8(kind.fileName); }
    static QString outputFolder(const QString &name) { return s_dir->filePath(QStringLiteral("out/") + name); }

    // Everything a result must be: the planned format, decodable, the target size upright, and
    // the first pixel within kTolerance of libvips' own resize of the same upright source.
    static void expectResult(const SourceKind &kind, const QString &outputPath, OutputFormat format, int percent)
    {
        const QString expectedExtension = resolvedExtension(
                format, PathNames::pathExtension(QString::fromUtf8(kind.fileName)), ProcessingMode::precisionResize);
        EXPECT_EQ(QFileInfo(outputPath).suffix(), expectedExtension) << outputPath.toStdString();
        const std::optional<quorel::test::StoredFirstPixel> written = quorel::test::storedFirstPixel(outputPath);
        ASSERT_TRUE(written) << "the output does not decode: " << outputPath.toStdString();
        const Target target = targetOf(kind, percent);
        EXPECT_EQ(written->widthPx, target.widthPx);
        EXPECT_EQ(written->heightPx, target.heightPx);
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
    ASSERT_EQ(s_unwritable, QStringList());
    for (int run = 1; run <= kRuns; ++run) {
        for (const int percent : kPercents) {
            for (const OutputFormat format : kOutputs) {
                const QString folder = outputFolder(QString("engine-%1-%2-%3").arg(run).arg(percent).arg(formatName(format)));
                const JobSettings settings = precisionSettings(format, percent, folder);
                for (const SourceKind &kind : sourceKinds()) {
                    SCOPED_TRACE(QString("%1 to %2 at %3%, run %4")
                                         .arg(kind.fileName, formatName(format))
                                         .arg(percent)
                                         .arg(run)
                                         .toStdString());
                    auto outcome = std::make_shared<std::optional<ItemOutcome>>();
                    JobRunner::shared().processItem(sourcePath(kind), settings, [](double, const QString &) {},
                                                    [outcome](const ItemOutcome &o) { *outcome = o; });
                    ASSERT_TRUE(waitUntil([&] { return outcome->has_value(); }, std::chrono::minutes(2)));
                    // Every row is checked, so a failure lists all the kinds that fail.
                    if (!(*outcome)->succeeded()) {
                        ADD_FAILURE() << "failed: " << (*outcome)->errorDescription.toStdString();
                        continue;
                    }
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
                cli.setStandardErrorFile(QProcess::nullDevice());
                cli.start(QStringLiteral(QUOREL_CLI_PATH),
                          {"--mode", "resize", "--percent", QString::number(percent), "--format", formatName(format),
                           "--output", folder, sourceFolder()});
                ASSERT_TRUE(cli.waitForFinished(300000));
                const QString out = QString::fromUtf8(cli.readAllStandardOutput());
                EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
                EXPECT_EQ(cli.exitCode(), 0) << out.toStdString();

                QMap<QString, QString> outputs; // source path → output path
                QMap<QString, QString> errors;
                for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
                    const qsizetype arrow = line.indexOf(QLatin1String(" -> "));
                    if (arrow > 0)
                        outputs.insert(line.left(arrow), line.mid(arrow + 4));
                    else if (const qsizetype colon = line.indexOf(QLatin1String(": "), sourceFolder().size()); colon > 0)
                        errors.insert(line.left(colon), line.mid(colon + 2));
                }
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
