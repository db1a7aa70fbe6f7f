/*
 * Checks the command-line resizer in two ways: parser, usage-text and escaping tests call their
 * functions directly in this process, while the rest start the built program at QUOREL_CLI_PATH
 * through QProcess. Those runs put their inputs in temporary folders and judge the program from
 * outside, by exit status, result lines, and the files and processes left afterwards. The statuses
 * expected here are 0 for success, 2 for a request refused before any work, 1 for failed items or
 * nothing to process, and 128 plus the signal number for an interrupted run. Some runs also get a
 * TMPDIR of their own, so that leftover work folders can be found by name.
 */
#include "cli/CommandLineOptions.h"
#include "cli/TerminalText.h"
#include "engine/PathNames.h"

#include "engine/DeclaredSizePng.h"
#include "codec/ImageHeader.h"
#include "engine/UpscaleModel.h"
#include "models/ResizerItem.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vips/vips8>

#include <csignal>
#include <cstring>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorel;

using quorel::test::writeFile;
using quorel::test::writeTestImage;

// Mixes both ways of giving a value (`--fit=800x600` and `--mode hybrid`), bare flags and two
// paths in one call, so an option that consumed too much or too little would shift what follows it
// and show up in the paths or a later field.
TEST(CommandLine, OptionsReachTheOptionsObject)
{
    ResizerOptions options;
    QString error;
    // Several words differ from the settings they produce: `--stretch` clears maintainAspectRatio,
    // `--format auto` becomes sameAsInput, and `--ai-engine cpu` becomes processor.
    const auto request = parseCommandLine({"--mode",        "hybrid",     "--model",       "realesr-animevideov3-x2",
                                           "--double",      "--tta",      "--fit=800x600", "--stretch",
                                           "--filter",      "catmullrom", "--format",      "auto",
                                           "--compression", "35",         "--output",      "/tmp/out",
                                           "--suffix",      "_big",       "--overwrite",   "--ai-engine",
                                           "cpu",           "a.png",      "folder"},
                                          options, error);
    // An ASSERT rather than an EXPECT, because the next line dereferences the result, which is
    // empty when parsing fails.
    ASSERT_TRUE(request) << error.toStdString();
    EXPECT_EQ(request->paths, QStringList({"a.png", "folder"}));
    const JobSettings &v = options.values();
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
    EXPECT_EQ(v.aiEngine, AIEngine::processor);
}

// Each row pairs a bad argument list with text the error must contain. Matching a fragment leaves
// the rest of the message free to be reworded, but the user must still be told which argument was
// wrong or which values are accepted.
TEST(CommandLine, UsageErrorsNameTheArgument)
{
    // Some rows mark where acceptance ends: a compression of 101, a blank output folder, `PNG` in
    // capitals, and `processor`, which is the setting's name while the option's word is `cpu`. The
    // two `--fit` values show that size options exclude one another even when the same one is
    // repeated, unlike `--scale`, whose last value wins in ArgumentForms.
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
            {{"--format", "tiff", "a.png"}, "png, jpg, webp or auto"},
            {{"--format", "PNG", "a.png"}, "--format"},
            {{"--filter", "lanczos", "a.png"}, "default, mitchell"},
            {{"--fit", "10x10", "--fit", "20x20", "a.png"}, "only one of --fit, --width and --percent"},
            {{"--output", " ", "a.png"}, "--output"},
            {{"-x", "a.png"}, "unknown option: -x"},
            {{"--metadata", "none", "a.png"}, "keep, no-location or strip"},
            {{"--ai-engine", "processor", "a.png"}, "auto, gpu or cpu"},
    };
    for (const auto &[arguments, expected] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        // A fresh object for each row, so settings applied before one row's error cannot influence
        // the next.
        ResizerOptions options;
        QString error;
        EXPECT_FALSE(parseCommandLine(arguments, options, error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(expected))) << error.toStdString();
    }
}

// The forms a shell hands over: "--name=value", "--" before paths that look like options, a
// lone "-" as a path, the value's spellings the table accepts, and flags in any order.
TEST(CommandLine, ArgumentForms)
{
    // `check` receives the settings after a successful parse and holds the expectations particular
    // to that row; the paths are compared in the shared loop.
    struct Case {
        const char *name;
        QStringList arguments;
        QStringList paths;
        std::function<void(const JobSettings &)> check;
    };
    const Case cases[] = {
            {"value after =", {"--scale=3", "--suffix=", "a.png"}, {"a.png"},
             [](const JobSettings &v) {
                 // `--suffix=` has nothing after the equals sign, yet that counts as a given,
                 // empty value. It differs from a trailing `--output` with no value, which is a
                 // usage error.
                 EXPECT_EQ(v.scaleFactor, 3);
                 EXPECT_EQ(v.fileSuffix, "");
             }},
            {"-- ends the options", {"--tta", "--", "--double", "-h"}, {"--double", "-h"},
             [](const JobSettings &v) {
                 // `--tta` stands before the `--` and takes effect. `--double` stands after it, so
                 // it must end up among the paths and leave doubleUpscale off; likewise `-h` must
                 // not ask for help.
                 EXPECT_TRUE(v.enableTTA);
                 EXPECT_FALSE(v.doubleUpscale);
             }},
            {"a lone dash is a path", {"-"}, {"-"}, [](const JobSettings &) {}},
            {"options after paths", {"a.png", "--percent", "50", "b.png"}, {"a.png", "b.png"},
             [](const JobSettings &v) {
                 EXPECT_EQ(v.resizeDimensionMode, ResizeDimensionMode::percentage);
                 EXPECT_EQ(v.percentageScale, 50);
             }},
            {"--scale wins over the model's scale, before it", {"--scale", "3", "--model", "realesr-animevideov3-x2", "a"},
             {"a"},
             [](const JobSettings &v) {
                 // This model's own scale is 2, as OptionsReachTheOptionsObject shows, so a 3 here
                 // can only come from `--scale`. The next row reverses the order with 4, which
                 // catches a parser that lets whichever option comes last decide.
                 EXPECT_EQ(v.selectedModelId, "realesr-animevideov3-x2");
                 EXPECT_EQ(v.scaleFactor, 3);
             }},
            {"--scale wins over the model's scale, after it", {"--model", "realesr-animevideov3-x2", "--scale", "4", "a"},
             {"a"}, [](const JobSettings &v) { EXPECT_EQ(v.scaleFactor, 4); }},
            {"jpeg names JPEG", {"--format", "jpeg", "a"}, {"a"},
             [](const JobSettings &v) { EXPECT_EQ(v.outputFormat, OutputFormat::jpg); }},
            {"webp", {"--format=webp", "a"}, {"a"},
             [](const JobSettings &v) { EXPECT_EQ(v.outputFormat, OutputFormat::webp); }},
            {"metadata policy", {"--metadata=no-location", "a"}, {"a"},
             [](const JobSettings &v) { EXPECT_EQ(v.metadata, MetadataPolicy::noLocation); }},
            {"auto filter is the default one", {"--filter", "auto", "a"}, {"a"},
             [](const JobSettings &v) { EXPECT_EQ(v.resampleFilter, ResizeFilter::automatic); }},
            {"a repeated option takes its last value", {"--scale", "2", "--scale", "3", "a"}, {"a"},
             [](const JobSettings &v) { EXPECT_EQ(v.scaleFactor, 3); }},
            {"--width", {"--width", "640", "a"}, {"a"},
             [](const JobSettings &v) {
                 EXPECT_EQ(v.resizeDimensionMode, ResizeDimensionMode::targetWidth);
                 EXPECT_EQ(v.targetWidth, 640);
                 // No height was given; 1080 is the value expected to remain in a fresh
                 // ResizerOptions when `--width` is used by itself.
                 EXPECT_EQ(v.targetHeight, 1080);
             }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResizerOptions options;
        QString error;
        const auto request = parseCommandLine(c.arguments, options, error);
        ASSERT_TRUE(request) << error.toStdString();
        EXPECT_EQ(request->paths, c.paths);
        c.check(options.values());
    }
}

// Help names every flag the option table declares, once each, with its choices.
TEST(CommandLine, UsageListsEveryDeclaredFlag)
{
    // Walks the same table the options are declared in, so a newly declared flag is covered here
    // without editing this test.
    const QString usage = commandLineUsage();
    QSet<QString> names;
    for (const OptionDeclaration &option : kOptionDeclarations) {
        // An entry without a flag name offers nothing on the command line, so the help owes it no
        // line.
        if (!option.flag.name)
            continue;
        // Two entries sharing a name would make the flag ambiguous; the set catches the second
        // one.
        EXPECT_FALSE(names.contains(option.flag.name)) << option.flag.name;
        names.insert(option.flag.name);
        // The newline and two-space indent tie the match to the start of a help entry. A flag
        // merely mentioned in another option's description does not satisfy it.
        EXPECT_TRUE(usage.contains(QStringLiteral("\n  --%1").arg(option.flag.name))) << option.flag.name;
    }
    // Literal samples of what the loop above does not look at: the lists of choices, the help and
    // version options, and the exit status section.
    for (const char *text :
         {"--format png|jpg|webp|auto", "--mode ai|resize|hybrid", "catmullrom, cubicbspline",
          "--metadata keep|no-location|strip", "--ai-engine auto|gpu|cpu", "-h, --help", "--version", "Exit status"})
        EXPECT_TRUE(usage.contains(QString::fromUtf8(text))) << text << "\n" << usage.toStdString();
    // How Automatic chooses, its second line at the help column.
    EXPECT_TRUE(usage.contains(QStringLiteral("auto (default)\n") + QString(28, QLatin1Char(' '))
                               + QStringLiteral("takes cpu where upscayl-bin's device would be a CPU one")))
            << usage.toStdString();
}

TEST(CommandLine, ExitStatusAndResultLines)
{
    // Three folders give three outcomes: `in` holds two good images, `bad` a text file with an
    // image's extension, and `empty` a file whose extension is not an image's.
    QTemporaryDir dir;
    ASSERT_TRUE(writeTestImage(dir.filePath("in/one.png"), 40, 20));
    ASSERT_TRUE(writeTestImage(dir.filePath("in/two.jpg"), 40, 20));
    ASSERT_TRUE(writeFile(dir.filePath("bad/broken.png"), "not an image"));
    ASSERT_TRUE(writeFile(dir.filePath("empty/notes.txt"), "x"));

    // `stdoutHas` lists fragments that must appear in standard output. An empty list means that
    // the row is judged by its exit code alone.
    struct Case {
        const char *name;
        QStringList arguments;
        int exitCode;
        QStringList stdoutHas;
    };
    // The first row gives no `--format`, and two.jpg still becomes two_enhanced.png, so PNG is the
    // output format unless another is asked for. A scale of 9 is refused with 2 although the
    // folder holds good images, while a folder with nothing to take gives 1.
    const Case cases[] = {
            {"resize a folder",
             {"--mode", "resize", "--percent", "50", "--output", dir.filePath("out"), dir.filePath("in")},
             0,
             {"one.png -> " + dir.filePath("out/one_enhanced.png"),
              "two.jpg -> " + dir.filePath("out/two_enhanced.png")}},
            {"a file that is not an image",
             {"--mode", "resize", dir.filePath("bad")},
             1,
             {"broken.png: Could not read image 'broken.png'."}},
            {"nothing to take", {dir.filePath("empty")}, 1, {}},
            {"usage error", {"--scale", "9", dir.filePath("in")}, 2, {}},
            {"help", {"--help"}, 0, {"Usage: quorel-resizer-cli"}},
            // Answered by the job binary rather than the launcher: the same text.
            {"help among other options", {"--mode", "resize", "--help"}, 0, {"Usage: quorel-resizer-cli"}},
            {"version", {"--version"}, 0, {"quorel-resizer-cli " QUOREL_VERSION}},
            {"version among other options", {"--mode", "resize", "--version"}, 0, {"quorel-resizer-cli " QUOREL_VERSION}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess cli;
        cli.start(QStringLiteral(QUOREL_CLI_PATH), c.arguments);
        ASSERT_TRUE(cli.waitForFinished(120000));
        const QString out = QString::fromUtf8(cli.readAllStandardOutput());
        // QProcess also has an exit code for a crashed process, so the manner of ending is checked
        // apart from the number.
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
    // Looks one level deep and at directories alone. Other entries in the folder, and anything
    // inside a work folder, are not reported.
    return QDir(folder).entryList({"quorel_work_*"}, QDir::Dirs | QDir::Hidden);
}

// Live processes whose command line mentions `text` (the upscaler names its work folder).
QList<int> processesMentioning(const QString &text)
{
    // Scans /proc, where each live process has a directory named by its pid and a `cmdline` file
    // with its arguments separated by NUL bytes. The path searched for lies within a single
    // argument, so a plain byte search finds it without splitting. A process that has ended but is
    // not yet reaped has an empty `cmdline` and is not counted.
    QList<int> pids;
    const QByteArray needle = QFile::encodeName(text);
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        // /proc also has directories such as `sys` and `net`; toInt fails on those and `isPid`
        // keeps them out. A process that goes away between the listing and the open is skipped
        // because the open fails.
        const int pid = entry.toInt(&isPid);
        QFile cmdline("/proc/" + entry + "/cmdline");
        if (isPid && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle))
            pids << pid;
    }
    return pids;
}

// Starts from this process's environment, so the program still finds its libraries and display
// settings, and redirects the place for temporary files, which the tests can then inspect in
// isolation.
QProcessEnvironment environmentWithTemp(const QString &temp)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", temp);
    // libvips in this process has set VIPSHOME for itself; a user's shell has none, and the CLI
    // starts libvips otherwise when one is set.
    environment.remove("VIPSHOME");
    return environment;
}

} // namespace

TEST(CommandLine, SignalDuringAnAIPassCleansUpAndReportsIt)
{
    QUOREL_NEED_REAL_UPSCALER();
    // The statuses follow the shell's convention of 128 plus the signal number: SIGINT is 2 and
    // gives 130, SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
    const std::pair<int, int> cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto &[signalNumber, expectedStatus] : cases) {
        SCOPED_TRACE(::strsignal(signalNumber));
        QTemporaryDir dir;
        // Kept apart from `dir` on purpose. The photo's path is on the program's own command line,
        // so with one shared folder processesMentioning would match the program itself and the
        // signal could be sent before the upscaler runs.
        QTemporaryDir temp;
        ASSERT_TRUE(writeTestImage(dir.filePath("photo.png"), 64, 64));
        QProcess cli;
        cli.setProcessEnvironment(environmentWithTemp(temp.path()));
        // Its own process group, so the signal can go to the whole group as a terminal's Ctrl-C does.
        cli.setChildProcessModifier([] { ::setpgid(0, 0); });
        // upscayl-bin, whose process the test waits for, whatever Automatic would choose here.
        cli.start(QStringLiteral(QUOREL_CLI_PATH),
                  {"--model", "upscayl-lite-4x", "--ai-engine", "gpu", dir.filePath("photo.png")});
        // Once this returns, the child has run its modifier and started the program, so
        // processId() is valid and is also the id of its process group. The negative pid given to
        // kill below depends on both.
        ASSERT_TRUE(cli.waitForStarted());
        // Waits for a child that names the temporary folder before signalling, so the signal
        // arrives during the AI pass and not while the program is still starting.
        ASSERT_TRUE(quorel::test::waitUntil([&] { return !processesMentioning(temp.path()).isEmpty(); },
                                            std::chrono::minutes(2)))
                << "the upscaler never started";

        ::kill(-pid_t(cli.processId()), signalNumber);
        ASSERT_TRUE(cli.waitForFinished(60000));
        // The program has to handle the signal and exit by itself. Were it simply killed, this
        // would be CrashExit and the clean-up checked below would not have run.
        EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(cli.exitCode(), expectedStatus) << cli.readAllStandardError().toStdString();
        EXPECT_EQ(workFoldersIn(temp.path()), QStringList());
        EXPECT_EQ(processesMentioning(temp.path()), QList<int>());
        // Hidden files are listed too, so a half-written result under a dotted name would be
        // noticed as well as a finished one.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"photo.png"}));
    }
}

// The launcher starts the job's first worker before the job loads its libraries; the job takes it
// over, and it ends with the job however the job ends.
TEST(CommandLine, TheLaunchersWorkerServesTheJobAndEndsWithIt)
{
    // Twelve large photos give the second run enough work to still be busy when it is killed; the
    // first run uses just one of them.
    QTemporaryDir dir;
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(writeTestImage(dir.filePath(QStringLiteral("in/photo %1.jpg").arg(i)), 1600, 1200));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Turns on the debug messages of the quorel.worker logging category. The test learns from them
    // on standard error that the launcher started a worker, and with which pid.
    environment.insert("QT_LOGGING_RULES", "quorel.worker.debug=true");
    // Group 1 captures the worker's pid. The text required after the digits keeps a partly
    // received line from matching with a shortened number.
    const QRegularExpression started(QStringLiteral("worker (\\d+): started by the launcher"));

    // First the ordinary course: one photo, run to its end, must succeed with a worker that the
    // launcher started.
    QProcess whole;
    whole.setProcessEnvironment(environment);
    whole.start(QStringLiteral(QUOREL_CLI_PATH), {"--mode", "resize", "--percent", "50", "--output",
                                                  dir.filePath("out"), dir.filePath("in/photo 0.jpg")});
    ASSERT_TRUE(whole.waitForFinished(120000));
    const QString log = QString::fromUtf8(whole.readAllStandardError());
    EXPECT_EQ(whole.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(started.match(log).hasMatch()) << log.toStdString();
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("out/photo 0_enhanced.png")));

    // Killed outright in the middle of the batch: nothing of it may stay behind.
    QProcess killed;
    killed.setProcessEnvironment(environment);
    killed.start(QStringLiteral(QUOREL_CLI_PATH), {"--mode", "resize", "--percent", "50", "--format", "jpg", "--output",
                                                   dir.filePath("killed"), dir.filePath("in")});
    ASSERT_TRUE(killed.waitForStarted());
    QString killedLog;
    QRegularExpressionMatch match;
    // No event loop runs here, so waitForReadyRead is what lets QProcess collect output. Each read
    // empties the buffer and may end in the middle of a line, which is why the text is gathered in
    // `killedLog` and the whole of it is searched again each time.
    ASSERT_TRUE(quorel::test::waitUntil([&] {
        killed.waitForReadyRead(100);
        killedLog += QString::fromUtf8(killed.readAllStandardError());
        match = started.match(killedLog);
        return match.hasMatch();
    })) << killedLog.toStdString();
    // SIGKILL cannot be caught, so the job gets no chance to stop its worker. The signal goes to
    // this one pid and not to a group, which means that the worker has to end for another reason
    // than being hit by it.
    ASSERT_EQ(::kill(pid_t(killed.processId()), SIGKILL), 0);
    ASSERT_TRUE(killed.waitForFinished(60000));
    const QString worker = QStringLiteral("/proc/") + match.captured(1);
    // The process counts as gone when its `stat` file cannot be opened, or when its state is Z, a
    // zombie. The state follows the name in parentheses: "812 (name) Z 1" split at ')' gives " Z
    // 1" as the second part, which starts with Z once trimmed.
    const auto gone = [&] {
        QFile stat(worker + QStringLiteral("/stat"));
        // Ended, whether or not its new parent has reaped it yet.
        return !stat.open(QIODevice::ReadOnly) || stat.readAll().split(')').value(1).trimmed().startsWith('Z');
    };
    // The worker ends on its own schedule after the job has died, so it is polled for up to 30
    // seconds instead of being checked once.
    EXPECT_TRUE(quorel::test::waitUntil(gone, std::chrono::seconds(30)));
}

TEST(CommandLine, ClosedOutputEndsTheBatchCleanly)
{
    // `quorel-resizer-cli … | head -1` once head has gone: the next result line finds no reader.
    QTemporaryDir dir;
    // A separate folder for temporary files, so the check for work folders below is not mixed up
    // with the images.
    QTemporaryDir temp;
    ASSERT_TRUE(writeTestImage(dir.filePath("in/one.png"), 400, 300));
    ASSERT_TRUE(writeTestImage(dir.filePath("in/two.png"), 400, 300));
    // The read end is closed before the program starts, so its very first result line already
    // meets a pipe without a reader and the outcome does not depend on timing.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Copied to a plain int so that the lambda below captures the descriptor's value.
    const int writeEnd = fds[1];
    QProcess cli;
    cli.setProcessEnvironment(environmentWithTemp(temp.path()));
    // Runs in the child after QProcess has connected its own pipes, so dup2 replaces the standard
    // output that QProcess would have read. Nothing can be read from `cli` as standard output in
    // this test.
    cli.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
    cli.start(QStringLiteral(QUOREL_CLI_PATH), {"--mode", "resize", dir.filePath("in")});
    ASSERT_TRUE(cli.waitForFinished(120000));
    ::close(writeEnd);

    EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit) << "killed by SIGPIPE";
    // 141 is 128 plus 13, the number of SIGPIPE: the status a shell would show for a program
    // killed by that signal, here returned by a normal exit.
    EXPECT_EQ(cli.exitCode(), 141) << cli.readAllStandardError().toStdString();
    EXPECT_EQ(workFoldersIn(temp.path()), QStringList());
    // The first image finished before its line could not be written; the second never started.
    EXPECT_EQ(QDir(dir.filePath("in")).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

namespace {

// Writes `image` with a libvips saver chosen by the name's extension and `options`.
bool save(const vips::VImage &image, const QString &path, vips::VOption *options = nullptr)
{
    // A libvips error arrives as an exception; turned into false, it lets the caller's ASSERT_TRUE
    // report which input could not be made.
    try {
        image.write_to_file(QFile::encodeName(path).constData(), options);
        return true;
    } catch (const vips::VError &) {
        return false;
    }
}

// Builds a test picture with three bands: red is the column number, green is 64 and blue is 128,
// so the pixel in column 10 is (10, 64, 128). The cast to 8 bits limits red to 255 in wider
// pictures. The final copy marks the bands as sRGB, without changing pixels, so that savers and
// colour conversions treat them as colour.
vips::VImage rgb(int width, int height)
{
    return vips::VImage::xyz(width, height)
            .extract_band(0)
            .bandjoin(vips::VImage::black(width, height).linear(1, 64))
            .bandjoin(vips::VImage::black(width, height).linear(1, 128))
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Three frames of `width` × `height` stacked as libvips presents a multi-page file.
vips::VImage frames(int width, int height)
{
    // For 40 × 20 frames this is one 40 × 60 image with a page height of 20. A saver that supports
    // several pages cuts it back into three by that value.
    vips::VImage stacked = rgb(width, height * 3);
    stacked.set("page-height", height);
    return stacked;
}

vips::VImage withOrientation(vips::VImage image, int orientation)
{
    // A VImage is a handle to a shared image, so even a parameter passed by value refers to the
    // caller's one. The copy gives the tag an image of its own to be set on.
    image = image.copy();
    image.set(VIPS_META_ORIENTATION, orientation);
    return image;
}

} // namespace

// Puts every odd input into one folder and runs a single batch over it, so the test also shows
// that a broken file does not stop the files after it or spoil their results.
TEST(CommandLine, UnusualAndBrokenInputs)
{
    QTemporaryDir dir;
    QTemporaryDir temp;
    const QString in = dir.filePath("in/");
    QDir().mkpath(in);
    // A real JPEG whose bytes serve two cases: cut in half for truncated.jpg, and whole under a
    // PNG's extension for "jpeg data.png", which must be read by its content.
    ASSERT_TRUE(save(rgb(40, 20), in + "reference.jpg"));
    QFile reference(in + "reference.jpg");
    ASSERT_TRUE(reference.open(QIODevice::ReadOnly));
    const QByteArray jpeg = reference.readAll();

    // `make` writes the input at the path it is given and returns whether that worked.
    struct Case {
        QString name;
        std::function<bool(const QString &)> make;
        QString expected; // "WxH" of the half-size result, or the error line's text
    };
    // Good inputs are 40 × 20 and halve to 20x10. Multi-page files must give that too, not 20x30,
    // so just one frame is taken. The orientation values 0, 9 and 65535 lie outside the valid 1 to
    // 8 and must not turn the picture into 10x20. The declared PNG claims 100000 × 100000, or
    // 10000 megapixels, far above the limit of 1073.
    const Case cases[] = {
            {"zero.png", [](const QString &p) { return writeFile(p, {}); }, "Could not read image 'zero.png'."},
            {"truncated.jpg", [&](const QString &p) { return writeFile(p, jpeg.left(jpeg.size() / 2)); },
             "Could not read image 'truncated.jpg'."},
            {"jpeg data.png", [&](const QString &p) { return writeFile(p, jpeg); }, "20x10"},
            {"declared.png", [](const QString &p) { return quorel::test::writePngDeclaring(p, 100000, 100000); },
             "Image 'declared.png' is too large to decode (100000×100000 pixels; at most 1073 megapixels)."},
            {"cmyk.jpg", [](const QString &p) { return save(rgb(40, 20).colourspace(VIPS_INTERPRETATION_CMYK), p); },
             "20x10"},
            {"grey.jpg", [](const QString &p) { return save(rgb(40, 20).colourspace(VIPS_INTERPRETATION_B_W), p); },
             "20x10"},
            {"sixteen.png",
             [](const QString &p) { return save(rgb(40, 20).colourspace(VIPS_INTERPRETATION_RGB16), p); }, "20x10"},
            {"palette.png",
             [](const QString &p) { return save(rgb(40, 20), p, vips::VImage::option()->set("palette", true)); },
             "20x10"},
            {"grey alpha.png",
             [](const QString &p) {
                 // The added band is a constant 255, a fully opaque alpha channel beside the
                 // single grey one.
                 return save(rgb(40, 20).colourspace(VIPS_INTERPRETATION_B_W).bandjoin_const({255}), p);
             },
             "20x10"},
            {"animated.gif", [](const QString &p) { return save(frames(40, 20), p); }, "20x10"},
            {"animated.webp", [](const QString &p) { return save(frames(40, 20), p); }, "20x10"},
            {"pages.tiff", [](const QString &p) { return save(frames(40, 20), p); }, "20x10"},
            {"orientation 0.jpg", [](const QString &p) { return save(withOrientation(rgb(40, 20), 0), p); }, "20x10"},
            {"orientation 9.jpg", [](const QString &p) { return save(withOrientation(rgb(40, 20), 9), p); }, "20x10"},
            {"orientation 65535.jpg", [](const QString &p) { return save(withOrientation(rgb(40, 20), 65535), p); },
             "20x10"},
            // Formats of libvips' modules, which this process loads only once a file needs them.
            {"photo.heic", [](const QString &p) { return save(rgb(40, 20), p); }, "20x10"},
            {"bitmap.bmp",
             [](const QString &p) { return save(rgb(40, 20), p, vips::VImage::option()->set("format", "bmp")); },
             "20x10"},
    };
    // Removed before the batch, as it lies in the input folder and would otherwise be processed as
    // one more source.
    QFile::remove(in + "reference.jpg");
    for (const Case &c : cases)
        ASSERT_TRUE(c.make(in + c.name)) << c.name.toStdString();

    QProcess cli;
    cli.setProcessEnvironment(environmentWithTemp(temp.path()));
    cli.setStandardErrorFile(QProcess::nullDevice());
    cli.start(QStringLiteral(QUOREL_CLI_PATH),
              {"--mode", "resize", "--percent", "50", "--output", dir.filePath("out"), dir.filePath("in")});
    ASSERT_TRUE(cli.waitForFinished(120000));
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
    // Three of the inputs cannot be read, and that alone makes the status 1, although the others
    // succeed.
    EXPECT_EQ(cli.exitCode(), 1);
    // One line per source: "<source> -> <output>" or "<source>: <error>".
    QMap<QString, QString> outputs, errors;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
        const qsizetype arrow = line.indexOf(" -> ");
        // A note on the result follows the output's path in parentheses.
        const qsizetype note = line.endsWith(')') ? line.lastIndexOf(" (") : -1;
        // Both kinds of line are taken apart by position. In "a.gif -> b.png (note)" the arrow is
        // at 5 and the note at 14, so the output starts at 9 and is 14 - 5 - 4 = 5 characters
        // long; without a note, -1 takes the rest. For errors the colon is looked for past the
        // input folder's path, so a colon inside that path cannot split the line early.
        if (arrow > 0)
            outputs.insert(line.left(arrow), line.mid(arrow + 4, note > arrow ? note - arrow - 4 : -1));
        else if (const qsizetype colon = line.indexOf(": ", in.size()); colon > 0)
            errors.insert(line.left(colon), line.mid(colon + 2));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString source = in + c.name;
        // A space tells the two kinds of expectation apart: error sentences contain spaces, while
        // a size such as "20x10" has none.
        if (c.expected.contains(' ')) {
            EXPECT_EQ(errors.value(source), c.expected) << out.toStdString();
            EXPECT_FALSE(outputs.contains(source));
            continue;
        }
        ASSERT_TRUE(outputs.contains(source)) << out.toStdString();
        // Reads the size from the written file, so the result line is not taken at its word.
        const std::optional<QSizeF> size = quorel::codec::orientedPixelSize(outputs.value(source));
        ASSERT_TRUE(size);
        EXPECT_EQ(QString("%1x%2").arg(size->width()).arg(size->height()), c.expected);
    }
    // Two sources that map to one name in one batch: the second gets the next free name.
    EXPECT_EQ(QSet<QString>({outputs.value(in + "animated.gif"), outputs.value(in + "animated.webp")}),
              QSet<QString>({dir.filePath("out/animated_enhanced.png"), dir.filePath("out/animated_enhanced_1.png")}));
    EXPECT_EQ(workFoldersIn(temp.path()), QStringList());
    // A name that starts with a dot in the output folder would be a leftover of an unfinished
    // write.
    EXPECT_EQ(QDir(dir.filePath("out")).entryList({".*"}, QDir::Files | QDir::Hidden), QStringList());
}

// HEIF and BMP are read and written by libvips' modules, which the CLI loads only once a file or a
// saver needs them; each case is a process of its own, so no format rides on another's loading.
TEST(CommandLine, ReadsAndWritesTheFormatsOfLibvipsModules)
{
    QTemporaryDir dir;
    ASSERT_TRUE(save(rgb(120, 80), dir.filePath("photo.heic")));
    ASSERT_TRUE(save(rgb(120, 80), dir.filePath("bitmap.bmp"), vips::VImage::option()->set("format", "bmp")));
    QFile bitmap(dir.filePath("bitmap.bmp"));
    ASSERT_TRUE(bitmap.open(QIODevice::ReadOnly));
    // Thirty bytes reach just past the bit count, which is stored low byte first at offsets 28 and
    // 29: bytes 24 and 0 combine to 24 | 0 << 8 = 24. Checking it confirms that the saver really
    // produced a 24-bit BMP before the program is tested with it.
    const QByteArray bitmapHeader = bitmap.read(30);
    ASSERT_EQ(bitmapHeader.size(), 30);
    ASSERT_EQ(bitmapHeader.mid(0, 2), "BM");
    ASSERT_EQ(quint8(bitmapHeader[28]) | quint8(bitmapHeader[29]) << 8, 24); // bits a pixel, as most BMPs have

    struct Case {
        const char *source;
        const char *format;
        const char *output;
    };
    // Two rows test reading alone, with PNG as output. With `auto` the source's format is kept, so
    // the same module has to write as well as read.
    const Case cases[] = {
            {"photo.heic", "png", "photo_enhanced.png"},
            {"bitmap.bmp", "png", "bitmap_enhanced.png"},
            {"photo.heic", "auto", "photo_enhanced.heic"},
            {"bitmap.bmp", "auto", "bitmap_enhanced.bmp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " as " + c.format);
        // The requested format is part of the folder's name, which gives out-png and out-auto. The
        // test does not create these folders; the program has to.
        const QString output = dir.filePath(QString("out-%1/%2").arg(c.format, c.output));
        QProcess cli;
        cli.setProcessEnvironment(environmentWithTemp(dir.path()));
        cli.setStandardErrorFile(QProcess::nullDevice());
        cli.start(QStringLiteral(QUOREL_CLI_PATH), {"--mode", "resize", "--percent", "50", "--format", c.format,
                                                    "--output", QFileInfo(output).path(), dir.filePath(c.source)});
        ASSERT_TRUE(cli.waitForFinished(120000));
        EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardOutput().toStdString();
        const std::optional<QSizeF> size = quorel::codec::orientedPixelSize(output);
        ASSERT_TRUE(size);
        // Half of the 120 × 80 source.
        EXPECT_EQ(*size, QSizeF(60, 40));
    }
}

TEST(CommandLine, TerminalSafeEscapesWhatCouldBreakALine)
{
    // Printable UTF-8 passes unchanged. Newline, return and tab get their short escapes, other
    // control bytes and invalid UTF-8 become \xNN, and a backslash is doubled so that a real one
    // cannot be mistaken for an escape. Two rows are valid UTF-8 and still escaped: c2 9b encodes
    // the control character U+009B, and e2 80 ae encodes U+202E, which reverses the direction of
    // the text after it and is shown by its code point.
    const std::pair<QByteArray, QByteArray> cases[] = {
            {"plain name ü ✓.png", "plain name ü ✓.png"},
            {"two\nlines.png", "two\\nlines.png"},
            {"cr\rtab\t.png", "cr\\rtab\\t.png"},
            {"colour\x1b[31m.png", "colour\\x1b[31m.png"},
            {"back\\slash.png", "back\\\\slash.png"},
            {"del\x7f.png", "del\\x7f.png"},
            {"c1 \xc2\x9b.png", "c1 \\xc2\\x9b.png"},
            {"latin1 \xff\xfe.png", "latin1 \\xff\\xfe.png"},
            {"cut \xe2\x9c.png", "cut \\xe2\\x9c.png"},
            {"surrogate \xed\xb2\x80.png", "surrogate \\xed\\xb2\\x80.png"},
            {"reversed \xe2\x80\xaegnp.exe", "reversed \\u202egnp.exe"},
    };
    for (const auto &[raw, escaped] : cases) {
        // Uses the escaped form, since the raw one would send its control bytes to the terminal
        // running the tests.
        SCOPED_TRACE(escaped.toStdString());
        EXPECT_EQ(terminalSafe(raw), escaped);
        // A path's bytes survive the trip through QString and come out the same.
        EXPECT_EQ(PathNames::nativePath(PathNames::pathFromNative(raw)), raw);
        // Escaping a path held as a QString must give the same text as escaping its original
        // bytes, including those that are not UTF-8.
        EXPECT_EQ(terminalSafePath(PathNames::pathFromNative(raw)), escaped);
    }
}

// A log line may relay what a dying worker printed: the message is escaped, the line stays one.
TEST(CommandLine, LogLinesRelayChildTextEscaped)
{
    const QMessageLogContext context;
    // The literal is split before "2J" because a hex escape in C++ takes as many hex digits as
    // follow it: written together, \x9b2 would be read as one escape.
    const QByteArray line = terminalSafeLogLine(QtWarningMsg, context,
                                                QString::fromUtf8("worker 12: \x1b]0;owned\x07 \xc2\x9b"
                                                                  "2J\nsecond line \x7f"));
    // The newline inside the message is escaped, and the sole real one is the line end added after
    // it.
    EXPECT_EQ(line, "worker 12: \\x1b]0;owned\\x07 \\xc2\\x9b2J\\nsecond line \\x7f\n");
}

namespace {

// Runs the CLI through the shell so that arguments can be any bytes (QProcess takes text).
// `script` follows "exec CLI"; it may use printf to make bytes.
struct RawRun {
    // Stays -1 when the shell times out or crashes, a value that a normal exit cannot produce, so
    // such a run fails the caller's status check.
    int exitCode = -1;
    QByteArray out;
};
RawRun runCliRaw(const QString &script, const QString &temp)
{
    QProcess shell;
    shell.setProcessEnvironment(environmentWithTemp(temp));
    shell.setStandardErrorFile(QProcess::nullDevice());
    // The argument after the script becomes `$0`, so the program's path needs no quoting inside
    // it. `exec` replaces the shell with the program, so the status and output read afterwards are
    // the program's own. The script is inserted as shell text, which leaves the quoting of its
    // arguments to the caller.
    shell.start("/bin/sh", {"-c", QString("exec \"$0\" %1").arg(script), QStringLiteral(QUOREL_CLI_PATH)});
    if (!shell.waitForFinished(120000) || shell.exitStatus() != QProcess::NormalExit)
        return {};
    return {shell.exitCode(), shell.readAllStandardOutput()};
}

// Passes the raw bytes straight to stat, so the answer does not depend on how Qt converts file
// names.
bool existsAsBytes(const QByteArray &path)
{
    struct stat info {};
    return ::stat(path.constData(), &info) == 0;
}

} // namespace

// Names are bytes: one that is not UTF-8, given directly or found in a folder, is read and its
// result written beside it under the same bytes; a control character in a name is printed
// escaped, so every result stays one line. A path that is missing or cannot be opened is a
// failed item that says why, and the batch exits 1.
TEST(CommandLine, NamesAreBytesAndEveryInputIsAccountedFor)
{
    QTemporaryDir dir;
    QTemporaryDir temp;
    const QByteArray root = QFile::encodeName(dir.path());
    struct Source {
        QByteArray name; // inside root
        QByteArray printed; // the source as the result line shows it
        QByteArray output;  // inside root, the bytes of the result's name
    };
    // `printed` is already escaped, while `output` holds the real bytes of the name and is escaped
    // at the comparison below. The first three are found through their folder; the last is given
    // directly as an argument.
    const Source sources[] = {
            {"folder/bad \xff name.png", "folder/bad \\xff name.png", "folder/bad \xff name_enhanced.png"},
            {"folder/two\nlines.png", "folder/two\\nlines.png", "folder/two\nlines_enhanced.png"},
            {"folder/colour\x1b[31m.png", "folder/colour\\x1b[31m.png", "folder/colour\x1b[31m_enhanced.png"},
            {"direct \xfe.png", "direct \\xfe.png", "direct \xfe_enhanced.png"},
    };
    ASSERT_TRUE(QDir().mkpath(dir.filePath("folder")));
    for (const Source &s : sources) {
        // Written under a plain name, then given its bytes.
        ASSERT_TRUE(writeTestImage(dir.filePath("staging.png"), 40, 20));
        ASSERT_EQ(::rename(QFile::encodeName(dir.filePath("staging.png")).constData(), (root + '/' + s.name).constData()),
                  0);
    }
    // Not an input itself: it exists so that plain.png/inside.png treats a regular file as a
    // folder.
    ASSERT_TRUE(writeTestImage(dir.filePath("plain.png"), 40, 20));
    // One link points to a file that does not exist and the next points to itself, which gives two
    // different reasons for a failed open.
    ASSERT_EQ(::symlink("nowhere.png", (root + "/dangling.png").constData()), 0);
    ASSERT_EQ(::symlink("loop.png", (root + "/loop.png").constData()), 0);

    // printf turns the octal escape \376, which is 3 × 64 + 7 × 8 + 6 = 254, into the byte 0xfe
    // and so produces the name of the "direct" source. The double quotes around the substitution
    // keep that name one argument despite its space.
    const QString script = QString("--mode resize --percent 50 '%1/folder' \"$(printf '%1/direct \\376.png')\" "
                                   "'%1/missing.png' '%1/dangling.png' '%1/loop.png' '%1/plain.png/inside.png'")
                                   .arg(dir.path());
    const RawRun run = runCliRaw(script, temp.path());
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString();
    const QList<QByteArray> lines = run.out.split('\n');
    // Compares whole lines, so extra text before or after an expected result counts as a mismatch.
    const auto hasLine = [&](const QByteArray &line) { return lines.contains(line); };
    for (const Source &s : sources) {
        SCOPED_TRACE(s.printed.toStdString());
        EXPECT_TRUE(hasLine(root + '/' + s.printed + " -> " + terminalSafe(root + '/' + s.output)))
                << run.out.toStdString();
        EXPECT_TRUE(existsAsBytes(root + '/' + s.output));
    }
    // The reasons are the system's own English messages for the failed open.
    const std::pair<const char *, const char *> failures[] = {
            {"missing.png", "No such file or directory"},
            {"dangling.png", "No such file or directory"},
            {"loop.png", "Too many levels of symbolic links"},
            {"plain.png/inside.png", "Not a directory"},
    };
    for (const auto &[name, reason] : failures) {
        SCOPED_TRACE(name);
        const QByteArray path = root + '/' + name;
        // The line begins with the full path, but the quoted name is just the last part: for
        // plain.png/inside.png it is 'inside.png'.
        EXPECT_TRUE(hasLine(path + ": Could not open '" + QFileInfo(QString(name)).fileName().toUtf8() + "': " + reason + "."))
                << run.out.toStdString();
    }
    // Four sources and four failures make eight lines, and splitting after the final newline adds
    // one empty piece, hence nine. A name that broke its line, or an input reported twice, would
    // change the count.
    EXPECT_EQ(lines.size(), qsizetype(std::size(sources) + std::size(failures) + 1)) << run.out.toStdString();
}

// The catalog with where each model was found; the user's own folder counts, and a batch whose
// model is in neither place is refused before any image is touched.
TEST(CommandLine, ListsModelsAndRefusesABatchWithAMissingOne)
{
    // XDG_DATA_HOME is pointed into this folder, so the user's model folder is one the test fills,
    // whatever the person running it has installed there.
    QTemporaryDir dir;
    const QString userModels = dir.filePath("data/quorel-resizer/models");
    ASSERT_TRUE(writeFile(userModels + "/remacri-4x.param", "7767517\n1 1\n"));
    // Filler bytes are enough here, since listing reports that a model is present without running
    // it. ultrasharp-4x gets no such file and must therefore be listed as missing.
    ASSERT_TRUE(writeFile(userModels + "/remacri-4x.bin", QByteArray(2048, 'w')));
    ASSERT_TRUE(writeFile(userModels + "/ultrasharp-4x.param", "7767517\n1 1\n")); // no weights
    ASSERT_TRUE(writeTestImage(dir.filePath("photo.png"), 16, 16));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", dir.filePath("data"));

    QProcess list;
    list.setProcessEnvironment(environment);
    list.start(QStringLiteral(QUOREL_CLI_PATH), {"--list-models"});
    ASSERT_TRUE(list.waitForFinished(60000));
    EXPECT_EQ(list.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(list.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // One line for each model in the catalog, in a fixed order. The positions used below, 0, 1, 3
    // and 8, have to be adjusted if models are added before them or moved.
    ASSERT_EQ(lines.size(), UpscaleModel::allModels().size());
    // Five fields separated by tabs: id, title, scale, whether it is installed, and the folder it
    // was found in, or "-" when it was not.
    EXPECT_EQ(lines.at(3), "remacri-4x\tRemacri 4x\t4x\tyes\t" + QDir::cleanPath(userModels));
    EXPECT_EQ(lines.at(1), "ultrasharp-4x\tUltraSharp 4x\t4x\tno\t-");
    EXPECT_EQ(lines.at(8), "realesr-animevideov3-x3\tAnime Video V3 (3x)\t3x\tno\t-");
    // Whether this model is present depends on the machine, so its line is checked just where the
    // real upscaler is installed.
    if (quorel::test::realUpscalerInstalled()) {
        EXPECT_TRUE(lines.at(0).startsWith("upscayl-standard-4x\tStandard 4x\t4x\tyes\t")) << lines.at(0).toStdString();
    }

    QProcess refused;
    refused.setProcessEnvironment(environment);
    refused.start(QStringLiteral(QUOREL_CLI_PATH), {"--model", "ultrasharp-4x", dir.filePath("photo.png")});
    ASSERT_TRUE(refused.waitForFinished(60000));
    // The same status as for a usage error, not the 1 of a failed item, because the batch is
    // turned down as a whole.
    EXPECT_EQ(refused.exitCode(), 2);
    const QString error = QString::fromUtf8(refused.readAllStandardError());
    EXPECT_TRUE(error.contains("the AI model ultrasharp-4x (UltraSharp 4x) is not installed: put ultrasharp-4x.param "
                               "and ultrasharp-4x.bin in " + userModels))
            << error.toStdString();
    EXPECT_EQ(refused.readAllStandardOutput(), QByteArray()) << "an item ran";
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("photo_enhanced.png")));
}

// A model the user installed runs from the user's folder while the bundled ones stay where they are.
TEST(CommandLine, UserInstalledModelRunsFromTheUsersFolder)
{
    QUOREL_NEED_REAL_UPSCALER();
    QTemporaryDir dir;
    const QString userModels = dir.filePath("data/quorel-resizer/models");
    ASSERT_TRUE(QDir().mkpath(userModels));
    // The files of upscayl-lite-4x are copied under another model's name, which gives a working
    // model in the user's folder without needing the real remacri-4x weights.
    const QString bundled = QStringLiteral(QUOREL_SOURCE_DIR "/Resources/models/upscayl-lite-4x");
    ASSERT_TRUE(QFile::copy(bundled + ".param", userModels + "/remacri-4x.param"));
    ASSERT_TRUE(QFile::copy(bundled + ".bin", userModels + "/remacri-4x.bin"));
    ASSERT_TRUE(writeTestImage(dir.filePath("photo.png"), 16, 16));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", dir.filePath("data"));

    QProcess cli;
    cli.setProcessEnvironment(environment);
    cli.start(QStringLiteral(QUOREL_CLI_PATH), {"--model", "remacri-4x", dir.filePath("photo.png")});
    ASSERT_TRUE(cli.waitForFinished(300000));
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardOutput().toStdString();
    // 16 pixels a side at the model's scale of 4.
    EXPECT_EQ(quorel::codec::orientedPixelSize(dir.filePath("photo_enhanced.png")), QSizeF(64, 64));
}

// A folder the user may not write to is named, with what to do. Root writes anywhere, so when the
// tests run as root the CLI runs as "nobody" to meet the folder's permissions as a user would.
TEST(CommandLine, ReadOnlyOutputFolderIsNamedWithWhatToDo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeTestImage(dir.filePath("photo.png"), 16, 16));
    const QString locked = dir.filePath("locked");
    ASSERT_TRUE(QDir().mkpath(locked));
    // Mode 0555 allows listing and entering the folder but not creating files in it.
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
    // "nobody" must reach the source and the folder.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath("photo.png")).constData(), 0644), 0);

    QProcess cli;
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        cli.setChildProcessModifier([] {
            constexpr uid_t kNobody = 65534;
            // The order matters: the groups have to go while the process is still root, because
            // after setuid it no longer has the right to change them. On failure `_exit` leaves
            // the forked child at once, without running the test program's exit handlers.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(121);
        });
    }
    cli.start(QStringLiteral(QUOREL_CLI_PATH), {"--mode", "resize", "--output", locked, dir.filePath("photo.png")});
    ASSERT_TRUE(cli.waitForFinished(60000));
    // 121 is the modifier's own signal that it could not change user. The program was not started
    // in that case, so there is nothing to judge.
    if (asRoot && cli.exitCode() == 121)
        GTEST_SKIP() << "running as root without the right to become another user: a folder that root may not "
                        "write to cannot be made here";
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    EXPECT_EQ(cli.exitCode(), 1) << out.toStdString() << cli.readAllStandardError().toStdString();
    // Compares the entire output, so the failure has to be reported once, on a single line, with
    // the folder's path and the advice.
    EXPECT_EQ(out, dir.filePath("photo.png") + ": Cannot write to the folder \u201C" + locked
                           + "\u201D: you do not have permission. Choose another output folder in Output Settings, "
                             "or change the folder's permissions.\n");
    ::chmod(QFile::encodeName(locked).constData(), 0755);
}
