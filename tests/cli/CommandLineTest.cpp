#include "cli/CommandLineOptions.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

using quorel::test::writeFile;
using quorel::test::writeTestImage;

TEST(CommandLine, OptionsReachTheOptionsObject)
{
    ResizerOptions options;
    QString error;
    const auto request = parseCommandLine({"--mode", "hybrid", "--model", "realesr-animevideov3-x2", "--double",
                                           "--tta", "--fit=800x600", "--stretch", "--filter", "catmullrom",
                                           "--format", "auto", "--compression", "35", "--output", "/tmp/out",
                                           "--suffix", "_big", "--overwrite", "a.png", "folder"},
                                          options, error);
    ASSERT_TRUE(request) << error.toStdString();
    EXPECT_EQ(request->paths, QStringList({"a.png", "folder"}));
    const ResizerOptionValues &v = options.values();
    EXPECT_EQ(v.mode, ProcessingMode::hybrid);
    EXPECT_EQ(v.selectedModelId, "realesr-animevideov3-x2");
    EXPECT_EQ(v.scaleFactor, 2); // the model's own scale
    EXPECT_TRUE(v.doubleUpscale);
    EXPECT_TRUE(v.enableTTA);
    EXPECT_EQ(v.resizeDimensionMode, ResizeDimensionMode::fitDimensions);
    EXPECT_EQ(v.targetWidth, 800);
    EXPECT_EQ(v.targetHeight, 600);
    EXPECT_FALSE(v.maintainAspectRatio);
    EXPECT_EQ(v.resampleFilter, ResizeFilter::catmullrom);
    EXPECT_EQ(v.outputFormat, OutputFormat::sameAsInput);
    EXPECT_EQ(v.compressionQuality, 35.0);
    EXPECT_EQ(v.outputDestination, OutputDestination::customFolder);
    EXPECT_EQ(v.customFolderPath, "/tmp/out");
    EXPECT_EQ(v.fileSuffix, "_big");
    EXPECT_TRUE(v.overwriteExisting);
}

TEST(CommandLine, UsageErrorsNameTheArgument)
{
    const std::pair<QStringList, const char *> cases[] = {
        {{}, "no FILE or FOLDER given"},
        {{"--mode", "fast", "a.png"}, "--mode"},
        {{"--model", "nope", "a.png"}, "--model"},
        {{"--scale", "5", "a.png"}, "--scale"},
        {{"--fit", "800", "a.png"}, "--fit"},
        {{"--percent", "5", "a.png"}, "--percent"},
        {{"--width", "100", "--percent", "50", "a.png"}, "only one of"},
        {{"--compression", "101", "a.png"}, "--compression"},
        {{"--frobnicate", "a.png"}, "--frobnicate"},
        {{"a.png", "--output"}, "--output needs a value"},
    };
    for (const auto &[arguments, expected] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        ResizerOptions options;
        QString error;
        EXPECT_FALSE(parseCommandLine(arguments, options, error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(expected))) << error.toStdString();
    }
}

TEST(CommandLine, ExitStatusAndResultLines)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeTestImage(dir.filePath("in/one.png"), 40, 20));
    ASSERT_TRUE(writeTestImage(dir.filePath("in/two.jpg"), 40, 20));
    ASSERT_TRUE(writeFile(dir.filePath("bad/broken.png"), "not an image"));
    ASSERT_TRUE(writeFile(dir.filePath("empty/notes.txt"), "x"));

    struct Case {
        const char *name;
        QStringList arguments;
        int exitCode;
        QStringList stdoutHas;
    };
    const Case cases[] = {
        {"resize a folder",
         {"--mode", "resize", "--percent", "50", "--output", dir.filePath("out"), dir.filePath("in")},
         0,
         {"one.png -> " + dir.filePath("out/one_enhanced.png"), "two.jpg -> " + dir.filePath("out/two_enhanced.png")}},
        {"a file that is not an image", {"--mode", "resize", dir.filePath("bad")}, 1,
         {"broken.png: Could not read image 'broken.png'."}},
        {"nothing to take", {dir.filePath("empty")}, 1, {}},
        {"usage error", {"--scale", "9", dir.filePath("in")}, 2, {}},
        {"help", {"--help"}, 0, {"Usage: quorel-resizer-cli"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess cli;
        cli.start(QStringLiteral(QUOREL_CLI_PATH), c.arguments);
        ASSERT_TRUE(cli.waitForFinished(120000));
        const QString out = QString::fromUtf8(cli.readAllStandardOutput());
        EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(cli.exitCode(), c.exitCode) << out.toStdString() << cli.readAllStandardError().toStdString();
        for (const QString &line : c.stdoutHas)
            EXPECT_TRUE(out.contains(line)) << out.toStdString();
    }
}

namespace {

// Everything below the temporary folder the CLI is given, by name.
QStringList workFoldersIn(const QString &folder)
{
    return QDir(folder).entryList({"quorel_work_*"}, QDir::Dirs | QDir::Hidden);
}

// Live processes whose command line mentions `text` (the upscaler names its work folder).
QList<int> processesMentioning(const QString &text)
{
    QList<int> pids;
    const QByteArray needle = QFile::encodeName(text);
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        QFile cmdline("/proc/" + entry + "/cmdline");
        if (isPid && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle))
            pids << pid;
    }
    return pids;
}

QProcessEnvironment environmentWithTemp(const QString &temp)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", temp);
    return environment;
}

bool upscalerInstalled()
{
    return QFileInfo::exists(QStringLiteral(QUOREL_SOURCE_DIR "/Resources/bin/upscayl-bin"));
}

} // namespace

TEST(CommandLine, SignalDuringAnAIPassCleansUpAndReportsIt)
{
    if (!upscalerInstalled())
        GTEST_SKIP() << "upscayl-bin is not installed (scripts/setup)";
    const std::pair<int, int> cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto &[signalNumber, expectedStatus] : cases) {
        SCOPED_TRACE(::strsignal(signalNumber));
        QTemporaryDir dir;
        QTemporaryDir temp;
        ASSERT_TRUE(writeTestImage(dir.filePath("photo.png"), 64, 64));
        QProcess cli;
        cli.setProcessEnvironment(environmentWithTemp(temp.path()));
        // Its own process group, so the signal can go to the whole group as a terminal's Ctrl-C does.
        cli.setChildProcessModifier([] { ::setpgid(0, 0); });
        cli.start(QStringLiteral(QUOREL_CLI_PATH), {"--model", "upscayl-lite-4x", dir.filePath("photo.png")});
        ASSERT_TRUE(cli.waitForStarted());
        ASSERT_TRUE(quorel::test::waitUntil([&] { return !processesMentioning(temp.path()).isEmpty(); },
                                            std::chrono::minutes(2)))
            << "the upscaler never started";

        ::kill(-pid_t(cli.processId()), signalNumber);
        ASSERT_TRUE(cli.waitForFinished(60000));
        EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(cli.exitCode(), expectedStatus) << cli.readAllStandardError().toStdString();
        EXPECT_EQ(workFoldersIn(temp.path()), QStringList());
        EXPECT_EQ(processesMentioning(temp.path()), QList<int>());
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"photo.png"}));
    }
}

TEST(CommandLine, ClosedOutputEndsTheBatchCleanly)
{
    // `quorel-resizer-cli … | head -1` once head has gone: the next result line finds no reader.
    QTemporaryDir dir;
    QTemporaryDir temp;
    ASSERT_TRUE(writeTestImage(dir.filePath("in/one.png"), 400, 300));
    ASSERT_TRUE(writeTestImage(dir.filePath("in/two.png"), 400, 300));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const int writeEnd = fds[1];
    QProcess cli;
    cli.setProcessEnvironment(environmentWithTemp(temp.path()));
    cli.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
    cli.start(QStringLiteral(QUOREL_CLI_PATH), {"--mode", "resize", dir.filePath("in")});
    ASSERT_TRUE(cli.waitForFinished(120000));
    ::close(writeEnd);

    EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit) << "killed by SIGPIPE";
    EXPECT_EQ(cli.exitCode(), 141) << cli.readAllStandardError().toStdString();
    EXPECT_EQ(workFoldersIn(temp.path()), QStringList());
    // The first image finished before its line could not be written; the second never started.
    EXPECT_EQ(QDir(dir.filePath("in")).entryList(QDir::Files | QDir::Hidden).size(), 3);
}
