// What the upscaler can reach once started by the runner, shown by the scripted stand-in
// (FakeUpscayl.cpp), which is started the same way and tries what an exploited decoder would.

#include "RunnerTestSupport.h"

#include "engine/UpscaleModel.h"
#include "upscaler/UpscalerSandbox.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace quorel;

namespace {

using quorel::test::PassOutcome;
using quorel::test::runPassOnWorker;
using quorel::test::writeFile;

// Both texts come from strerror, so the expected reports follow the C library's wording instead of
// a copy of it. EACCES is what Landlock answers to a forbidden file access; EPERM is expected
// below for refused sockets and program starts.
const QString kDenied = QString::fromLocal8Bit(std::strerror(EACCES));
const QString kRefused = QString::fromLocal8Bit(std::strerror(EPERM));

// Each test gets its own tree: the request names the model folder, the input and an output in an
// empty folder, while "elsewhere" and the file beside the input are never mentioned in it. Those
// two are what the upscaler must not reach.
class UpscalerSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeFile(path("models/upscayl-standard-4x.param"), "p"));
        ASSERT_TRUE(writeFile(path("models/upscayl-standard-4x.bin"), "b"));
        ASSERT_TRUE(writeFile(path("in/in.png"), "input"));
        ASSERT_TRUE(writeFile(path("in/beside the input.txt"), "the user's"));
        ASSERT_TRUE(writeFile(path("elsewhere/secret.txt"), "the user's"));
        ASSERT_TRUE(QDir().mkpath(path("out")));
        request.binaryPath = FAKE_UPSCAYL_PATH;
        request.modelsPath = path("models");
        request.inputPath = path("in/in.png");
        request.outputPath = path("out/out.png");
        request.modelId = UpscaleModel::standard.id;
    }
    // The variable belongs to the whole process, so a script left set would reach children started
    // by later tests.
    void TearDown() override { qunsetenv("FAKE_UPSCAYL_SCRIPT"); }

    QString path(const QString &relative) const { return dir.filePath(relative); }

    // The stand-in's report, or the pass's error.
    QString run(const QByteArray &script)
    {
        // The child gets its script through the environment it inherits, so this must be set
        // before the pass starts.
        qputenv("FAKE_UPSCAYL_SCRIPT", script);
        JobToken token;
        const PassOutcome outcome = runPassOnWorker(request, token);
        if (outcome.error)
            return "error: " + outcome.error->message();
        QFile report(request.outputPath);
        return report.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(report.readAll()).trimmed() : "(no report)";
    }

    QTemporaryDir dir;
    AIPassRequest request;
};

TEST_F(UpscalerSandboxTest, TheUpscalerReachesOnlyItsOwnFiles)
{
    // Without Landlock the kernel would not refuse these file accesses, so there would be nothing
    // to check.
    if (!UpscalerSandbox(request).hasLandlock())
        GTEST_SKIP() << "this kernel has no Landlock";
    struct Case {
        const char *name;
        QByteArray step;
        QString expected;
    };
    // The script is made of bytes, so the paths are encoded as the file system calls expect them.
    // The semicolon separates steps, which lets a path contain spaces.
    const QByteArray input = QFile::encodeName(path("in/in.png"));
    const QByteArray model = QFile::encodeName(path("models/upscayl-standard-4x.bin"));
    const QByteArray beside = QFile::encodeName(path("in/beside the input.txt"));
    const QByteArray secret = QFile::encodeName(path("elsewhere/secret.txt"));
    const QByteArray output = QFile::encodeName(path("out/another.png"));
    const QByteArray outside = QFile::encodeName(path("elsewhere/dropped.txt"));
    const Case cases[] = {
            {"its input", "tryopen:" + input, "open " + input + ": ok"},
            {"its model", "tryopen:" + model, "open " + model + ": ok"},
            {"a file beside its input", "tryopen:" + beside, "open " + beside + ": " + kDenied},
            {"a file elsewhere", "tryopen:" + secret, "open " + secret + ": " + kDenied},
            {"the system's files", "tryopen:/etc/passwd", "open /etc/passwd: " + kDenied},
            {"a file in its output folder", "trycreate:" + output, "create " + output + ": ok"},
            {"a file outside its output folder", "trycreate:" + outside, "create " + outside + ": " + kDenied},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case expects a different text, so a report left in out.png by the case before
        // cannot pass for this one's.
        EXPECT_EQ(run(c.step + ";report"), c.expected);
    }
    // Looks at the disk as well, so the refusal does not rest on the child's own report alone.
    EXPECT_FALSE(QFile::exists(path("elsewhere/dropped.txt")));
}

TEST_F(UpscalerSandboxTest, TheUpscalerNeitherConnectsNorStartsNorTracesAnything)
{
    struct Case {
        const char *name;
        QByteArray script;
        QString expected;
    };
    // The first three calls fail with an error that the child survives and reports. Tracing
    // instead kills it with SIGSYS, so no report is read and the expected text is the pass's own
    // error. Even the binary that the runner itself started may not be started again from inside.
    const Case cases[] = {
            {"a socket", "trysocket;report", "socket: " + kRefused},
            {"another program", "tryexec:/bin/true;report", "exec /bin/true: " + kRefused},
            {"itself again", "tryexec:" FAKE_UPSCAYL_PATH ";report", "exec " FAKE_UPSCAYL_PATH ": " + kRefused},
            {"a tracer", "tryptrace;report", "error: AI engine crashed (signal 31: Bad system call)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.script), c.expected);
    }
}

// A program the guard cannot be loaded into would run with exec allowed: it is stopped, and what it
// wrote is not kept.
TEST_F(UpscalerSandboxTest, AnUpscalerTheGuardCannotReachFailsItsItem)
{
    // Only the binary differs from the other tests' request, so the failure comes from the program
    // and not from its files.
    request.binaryPath = FAKE_UPSCAYL_STATIC_PATH;
    EXPECT_EQ(run("write"), "error: The AI engine could not be confined (its guard did not start).");
    EXPECT_FALSE(QFile::exists(request.outputPath));
}

} // namespace
