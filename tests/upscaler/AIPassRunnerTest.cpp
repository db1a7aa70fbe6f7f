// The runner against a scripted stand-in for upscayl-bin (see FakeUpscayl.cpp).

#include "RunnerTestSupport.h"

#include "engine/UpscaleModel.h"
#include "upscaler/AIPassArguments.h"
#include "upscaler/AIPassRunner.h"
#include "upscaler/UpscalerSandbox.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <unistd.h>

using namespace quorel;

namespace {

using quorel::test::childProcessIds;
using quorel::test::PassOutcome;
using quorel::test::runPassOnWorker;
using quorel::test::writeFile;

// One character in UTF-8, spelled as bytes. Verdicts puts it before and inside an error line to
// check that the reported text comes out without it.
const QByteArray kAlarm = "\xf0\x9f\x9a\xa8";

class AIPassRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeFile(dir.filePath("models/upscayl-standard-4x.param"), "p"));
        ASSERT_TRUE(writeFile(dir.filePath("models/upscayl-standard-4x.bin"), "b"));
        request.binaryPath = FAKE_UPSCAYL_PATH;
        request.modelsPath = dir.filePath("models");
        request.inputPath = dir.filePath("in.png");
        request.modelId = UpscaleModel::standard.id;
        request.outputPath = dir.filePath("out.png");
        request.progressPrefix = "Upscaling";
        qputenv("FAKE_UPSCAYL_RECORD", QFile::encodeName(recordPath));
        // Where the stand-in records what it got, whatever the output's folder.
        UpscalerSandbox::setExtraWritableFolder(dir.path());
    }
    void TearDown() override
    {
        UpscalerSandbox::setExtraWritableFolder({});
        qunsetenv("FAKE_UPSCAYL_SCRIPT");
        qunsetenv("FAKE_UPSCAYL_RECORD");
        EXPECT_EQ(childProcessIds(), std::vector<int>{}) << "a child was left behind";
    }

    // The token is new for each call, so a cancellation in one case can't carry over to the next.
    // With cancelOnFirstReport the script must print progress, or nothing triggers the cancel.
    PassOutcome run(const QByteArray &script, bool cancelOnFirstReport = false)
    {
        qputenv("FAKE_UPSCAYL_SCRIPT", script);
        JobToken token;
        return runPassOnWorker(request, token, {.onFirstReport = cancelOnFirstReport});
    }

    // "key\tvalue" lines the stand-in recorded, grouped by key.
    std::multimap<QString, QString> record() const
    {
        std::multimap<QString, QString> entries;
        QFile file(recordPath);
        if (!file.open(QIODevice::ReadOnly))
            return entries;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // Splits at the first tab only: "fd\t0\t/dev/null" becomes key "fd" and value
            // "0\t/dev/null". The empty piece after the last line break has no tab and is skipped.
            const qsizetype tab = line.indexOf('\t');
            if (tab > 0)
                entries.emplace(QString::fromUtf8(line.left(tab)), QString::fromUtf8(line.mid(tab + 1)));
        }
        return entries;
    }

    QTemporaryDir dir;
    // Must stay below dir, because members are initialized in declaration order and this one calls
    // dir.filePath().
    QString recordPath = dir.filePath("record.txt");
    AIPassRequest request;
};

TEST_F(AIPassRunnerTest, Verdicts)
{
    struct Case {
        const char *name;
        QByteArray script;
        QString expectedError; // empty = success
    };
    const Case cases[] = {
            {"success", "out:50%\\n;write", ""},
            {"error lines do not matter when the output exists", "out:Error: noise\\n;write", ""},
            {"exit 0 without an output file", "out:50%\\n", "AI engine failed (exit code 0)."},
            {"exit status without error lines", "write;exit:3", "AI engine failed (exit code 3)."},
            {"last error line, alarms removed",
             "err:Error: first\\n;out:" + kAlarm + " Error: second " + kAlarm + " part\\n;out:done\\n;exit:1",
             "Error: second part"},
            {"failed in any case", "out:vkCreateDevice FAILED\\n;exit:1", "vkCreateDevice FAILED"},
            {"error line on stderr", "err:Error: on stderr\\n;exit:1", "Error: on stderr"},
            {"error without a line end", "out:Error: tail;exit:2", "Error: tail"},
            {"invalid UTF-8 error line ignored", "out:Error: bad \\xff\\n;exit:1", "AI engine failed (exit code 1)."},
            {"character split across writes", "out:Error: caf\\xc3;sleep:30;out:\\xa9 closed\\n;exit:1",
             "Error: caf\xc3\xa9 closed"},
            {"crash", "out:10%\\n;abort", "AI engine crashed (signal 6: Aborted)."},
            {"crash after writing", "write;abort", "AI engine crashed (signal 6: Aborted)."},
            {"output larger than the pipe", "flood:2000000;write", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A file from an earlier successful case would satisfy the existence check below. It would
        // also survive a failing case, since a failed pass keeps a file that was there before it.
        QFile::remove(request.outputPath);
        const PassOutcome outcome = run(c.script);
        if (c.expectedError.isEmpty()) {
            // The streamed text is evaluated only when the expectation fails, so the empty error
            // of a successful pass is not dereferenced.
            EXPECT_FALSE(outcome.error) << outcome.error->what();
            EXPECT_TRUE(QFileInfo::exists(request.outputPath));
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(*outcome.error, UpscalerError::failed(c.expectedError));
            EXPECT_FALSE(QFileInfo::exists(request.outputPath)) << "a failed pass left its file";
        }
    }
}

TEST_F(AIPassRunnerTest, FailureKeepsAFileThatWasThereBefore)
{
    // The script has no "write" step, so the pass itself never produces this file. Compare
    // "write;exit:3" in Verdicts, where the file came from the failed pass and has to go.
    ASSERT_TRUE(writeFile(request.outputPath, "older"));
    const PassOutcome outcome = run("exit:1");
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(QFileInfo::exists(request.outputPath));
}

TEST_F(AIPassRunnerTest, ProgressArrivesOnTheGuiThreadInOrder)
{
    request.progressBase = 0.5;
    request.progressSpan = 0.5;
    request.progressPrefix = "Pass 2/2";
    // Slow, in odd chunks, with a line of several numbers and one that is not UTF-8.
    const PassOutcome outcome = run("out:12.50%\\n;sleep:20;out:50%\\r75%\\r[0/2] 4;sleep:20;out:5.00%\\n\\xff 99%\\n;"
                                    "sleep:20;out:30%\\n100.00\\n;write");
    ASSERT_FALSE(outcome.error) << outcome.error->what();
    const QStringList expectedStages{"Pass 2/2: 12%", "Pass 2/2: 50%", "Pass 2/2: 75%",
                                     "Pass 2/2: 0%",  "Pass 2/2: 30%", "Pass 2/2: 100%"};
    // Base plus span times percent: 12.5% gives 0.5 + 0.5 * 0.125 = 0.5625. The fraction never
    // falls: "[0/2] 4" and "5.00%" join into one line whose first number is 0, so the stage says
    // 0% while the fraction stays at 0.875, and 30% (0.65) leaves it there too. The 99% line is
    // not UTF-8 and gives no report; "100.00" counts without a percent sign.
    const std::vector<double> expectedFractions{0.5625, 0.75, 0.875, 0.875, 0.875, 1.0};
    // Fatal, because the loop below indexes both expected lists by the report's position.
    ASSERT_EQ(outcome.reports.size(), expectedStages.size());
    for (qsizetype i = 0; i < outcome.reports.size(); ++i) {
        EXPECT_EQ(outcome.reports[i].stage, expectedStages[i]);
        EXPECT_DOUBLE_EQ(outcome.reports[i].fraction, expectedFractions[size_t(i)]);
        EXPECT_TRUE(outcome.reports[i].onGuiThread);
    }
}

TEST_F(AIPassRunnerTest, ChildGetsTheArgumentsOnePipeAndNothingElse)
{
    // Descriptors opened without close-on-exec, as other code in the process might.
    const int strayFile = ::open("/dev/null", O_RDONLY);
    int strayPipe[2];
    ASSERT_EQ(::pipe(strayPipe), 0);
    request.inputPath = dir.filePath("ünïcode folder/in put.png");
    request.outputPath = dir.filePath("ünïcode folder/out put.png");
    // The "write" step can't create folders, and a pass that leaves no output file counts as
    // failed.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("ünïcode folder")));

    const PassOutcome outcome = run("record;write");
    ::close(strayFile);
    ::close(strayPipe[0]);
    ::close(strayPipe[1]);

    ASSERT_FALSE(outcome.error) << outcome.error->what();
    const auto entries = record();
    QStringList arguments;
    std::map<int, QString> descriptors;
    for (const auto &[key, value] : entries) {
        if (key == "arg")
            arguments << value;
        // A value such as "1\tpipe:[123]" gives descriptor 1 with the target "pipe:[123]". The
        // number in a pipe's link identifies the pipe, so equal text for 1 and 2 means they share
        // one.
        if (key == "fd")
            descriptors[value.section('\t', 0, 0).toInt()] = value.section('\t', 1);
    }
    // std::multimap keeps insertion order among equal keys.
    EXPECT_EQ(arguments, aiPassArguments(request));
    ASSERT_EQ(descriptors.size(), 3u) << "leaked descriptors";
    EXPECT_EQ(descriptors[0], "/dev/null");
    EXPECT_TRUE(descriptors[1].startsWith("pipe:")) << descriptors[1].toStdString();
    EXPECT_EQ(descriptors[1], descriptors[2]) << "stdout and stderr must share one pipe";
}

TEST_F(AIPassRunnerTest, StartFailures)
{
    ASSERT_TRUE(writeFile(dir.filePath("not-executable"), "#!/bin/sh\n"));
    struct Case {
        const char *name;
        QString binary;
        QString expected;
    };
    // The end of each message is the system's text for the error that starting the program gave.
    const Case cases[] = {
            {"missing binary", dir.filePath("nowhere/upscayl-bin"),
             "Failed to start upscayl-bin: No such file or directory"},
            {"not executable", dir.filePath("not-executable"), "Failed to start upscayl-bin: Permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        request.binaryPath = c.binary;
        const PassOutcome outcome = run("write");
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(*outcome.error, UpscalerError::failed(c.expected));
    }
}

TEST_F(AIPassRunnerTest, MissingModelFilesStopBeforeStarting)
{
    // SetUp creates files for the standard model only, so this model's pair is missing.
    request.modelId = UpscaleModel::remacri.id;
    const PassOutcome outcome = run("record;write");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, UpscalerError::failed("Model files for 'remacri-4x' are missing: put "
                                                                "remacri-4x.param and remacri-4x.bin in "
                                                                + request.modelsPath + "."));
    EXPECT_FALSE(QFileInfo::exists(recordPath)) << "the upscaler was started";
}

TEST_F(AIPassRunnerTest, CancelledBeforeStartNeverStarts)
{
    // Sets the script itself because run() makes its own token, and this one has to be cancelled
    // before the pass begins.
    qputenv("FAKE_UPSCAYL_SCRIPT", "record;write");
    JobToken token;
    token.cancel();
    const PassOutcome outcome = runPassOnWorker(request, token);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->isCancellation());
    EXPECT_FALSE(QFileInfo::exists(recordPath));
}

TEST_F(AIPassRunnerTest, CancellationWins)
{
    struct Case {
        const char *name;
        QByteArray script;
    };
    // Each script prints 5% first, since the cancel is sent on the first report. "blockterm" comes
    // before that output so that an early SIGTERM stays pending until "waitterm" takes it, instead
    // of ending the child. The last child ignores SIGTERM and hangs, so only a forced kill can end
    // it.
    const Case cases[] = {
            {"hanging child stopped", "out:5%\\n;hang"},
            // Takes the stop request, then finishes cleanly: still cancelled, and its file is removed.
            {"clean exit after the cancel", "blockterm;out:5%\\n;waitterm;write;exit:0"},
            {"failing exit after the cancel", "blockterm;out:5%\\n;waitterm;exit:1"},
            {"child ignoring the stop request is killed", "ignoreterm;out:5%\\n;hang"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PassOutcome outcome = run(c.script, true);
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->isCancellation()) << outcome.error->what();
        EXPECT_FALSE(QFileInfo::exists(request.outputPath));
        // TearDown checks this as well, but here a leftover child is reported under the case that
        // caused it.
        EXPECT_EQ(childProcessIds(), std::vector<int>{});
    }
}

TEST_F(AIPassRunnerTest, GrandchildHoldingThePipeDoesNotHoldTheJob)
{
    const QString grandchildPidPath = dir.filePath("grandchild.pid");
    qputenv("FAKE_UPSCAYL_GRANDCHILD", QFile::encodeName(grandchildPidPath));
    // The grandchild prints its line 300 ms after the upscaler exited, then keeps the pipe open
    // for a minute.
    const PassOutcome outcome = run("grandchild:Error: printed late\\n;exit:1");
    qunsetenv("FAKE_UPSCAYL_GRANDCHILD");

    QFile pidFile(grandchildPidPath);
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t grandchild = pid_t(pidFile.readAll().trimmed().toInt());
    // Needed before the kill() calls below: a pid of 0 would signal the test's own process group.
    ASSERT_GT(grandchild, 0);
    // Returned while the pipe was still open…
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild should still be holding the pipe";
    ::kill(grandchild, SIGKILL);
    // …after reading what arrived in the grace period.
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, UpscalerError::failed("Error: printed late"));
}

// True once `pid` has exited (gone, or a zombie waiting for whoever inherited it).
bool hasExited(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The state letter follows the name in parentheses, which may itself contain spaces or ")".
    // Searching for the last ")" copes with that: "42 (a) b) Z 1" gives "Z".
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

TEST_F(AIPassRunnerTest, TheUpscalerDiesWithItsParent)
{
    // A parent killed outright runs none of its clean-up; the kernel must stop the child.
    const QString logPath = dir.filePath("pids.log");
    QProcess parent;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The helper's child inherits these variables through the helper. It logs its pid and then
    // hangs, so it won't end by itself during the test.
    environment.insert("FAKE_UPSCAYL_SCRIPT", "logpid;hang");
    environment.insert("FAKE_UPSCAYL_LOG", logPath);
    parent.setProcessEnvironment(environment);
    parent.start(ORPHANED_CHILD_HELPER_PATH, {FAKE_UPSCAYL_PATH});
    ASSERT_TRUE(parent.waitForStarted());
    // The pid and its line break are appended in one write, so a log that is no longer empty can
    // be read at once. A new QFileInfo for each check avoids a cached size.
    ASSERT_TRUE(quorel::test::waitUntil([&] { return QFileInfo(logPath).size() > 0; }));
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const pid_t child = pid_t(log.readAll().trimmed().toInt());
    ASSERT_GT(child, 0);
    // Shows that the child was alive before the kill, so its exit afterwards can be put down to
    // the parent's death.
    EXPECT_FALSE(hasExited(child));

    ::kill(pid_t(parent.processId()), SIGKILL);
    ASSERT_TRUE(parent.waitForFinished());
    EXPECT_TRUE(quorel::test::waitUntil([&] { return hasExited(child); }));
}

} // namespace
