/*
 * Checks how a batch of images is chosen, split between tasks, recorded and resumed. The first
 * tests call the library directly: shard specs are parsed against a faked environment, a batch is
 * prepared for each slice, list files are read, and several processes append to one manifest. The
 * later ones start the built command line program as a child process through runCli and judge it
 * by its exit code, its printed lines, the files it leaves and the manifest records. Tests that
 * touch the disk each make their own temporary folder, so they share no state. Within such a test
 * the order of the runs matters, because a rerun or a retry depends on the outputs and the
 * manifest left by the run before.
 */
#include "cli/Batch.h"
#include "cli/InputList.h"
#include "cli/Manifest.h"
#include "cli/Shard.h"
#include "engine/PathNames.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vips/vips8>

#include <csignal>
#include <filesystem>

#include <sys/stat.h>

using namespace quorel;

using quorel::test::writeFile;
using quorel::test::writeTestImage;

namespace {

// Stands in for the process environment, so that a case can pretend to run inside a job array
// without changing real variables.
std::function<QString(const char *)> environmentOf(const QMap<QString, QString> &variables)
{
    // The map is captured by value, so the lookup stays valid after the caller's map is gone, as
    // with environmentOf({}). A name that is not in the map gives an empty string, so an unset
    // variable and an empty one look the same to the code under test.
    return [variables](const char *name) { return variables.value(QString::fromLatin1(name)); };
}

struct CliResult {
    // Stays -1 for a process that did not exit normally, which matches none of the exit codes the
    // tests expect (0, 1 and 2).
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the program to its end and collects both output streams. The input is all written up front,
// and the working folder is only set when one is given, which matters for lists whose paths are
// relative to it.
CliResult runCli(const QStringList &arguments, const QByteArray &input = {}, const QString &workingFolder = {})
{
    QProcess cli;
    if (!workingFolder.isEmpty())
        cli.setWorkingDirectory(workingFolder);
    cli.start(QStringLiteral(QUOREL_CLI_PATH), arguments);
    cli.write(input);
    // Sends end of file once the input is written. Without it a run with "--files-from -" would
    // wait for more lines until the timeout.
    cli.closeWriteChannel();
    cli.waitForFinished(120000);
    return {cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1,
            QString::fromUtf8(cli.readAllStandardOutput()), QString::fromUtf8(cli.readAllStandardError())};
}

// The records of a manifest, by source.
QMap<QString, QJsonObject> manifestRecords(const QString &path)
{
    // Keyed by source, so a later record for the same source replaces the earlier one and the size
    // counts distinct sources, not lines. A file that cannot be opened gives an empty map, and a
    // line that does not parse lands under the empty key.
    QMap<QString, QJsonObject> records;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return records;
    while (!file.atEnd()) {
        const QJsonObject record = QJsonDocument::fromJson(file.readLine()).object();
        records.insert(record.value("source").toString(), record);
    }
    return records;
}

// Every file below `folder`, relative to it.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    // Hidden files are included so that leftovers whose names start with a dot show up too. Tests
    // that allow such files have to filter them out themselves.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    // The iterator promises no order, and callers compare the result with literal lists, so those
    // lists must be written in sorted order.
    files.sort();
    return files;
}

// Decodes every pixel; a truncated file throws.
bool decodesCompletely(const QString &path)
{
    // Opening an image in libvips reads little more than its header. Computing the average forces
    // each pixel through the decoder, and the "fail" option turns damaged data into an error
    // instead of a partly filled image.
    try {
        vips::VImage::new_from_file(QFile::encodeName(path).constData(), vips::VImage::option()->set("fail", true))
                .avg();
        return true;
    } catch (const vips::VError &) {
        return false;
    }
}

} // namespace

TEST(Shard, Specs)
{
    struct Case {
        const char *name;
        QString spec;
        // The count given separately from the spec. The Kubernetes cases need it, because their
        // environment holds only an index.
        std::optional<int> shardCount;
        QMap<QString, QString> environment;
        // Left empty when the spec must be refused, in which case an error message is required as
        // well.
        std::optional<std::pair<int, int>> expected; // index, count
    };
    // Indexes count from 0, so 3/4 is the last valid slice of four. For a Slurm array the minimum
    // is subtracted from the task id: id 3 with minimum 1 and count 4 gives slice 2 of 4, while id
    // 0 with minimum 1 would be negative and is refused. A missing minimum counts as 0. Kubernetes
    // index 4 fits a count of 5, but index 2 does not fit a count of 2.
    const Case cases[] = {
            {"first of four", "0/4", {}, {}, std::pair{0, 4}},
            {"last of four", "3/4", {}, {}, std::pair{3, 4}},
            {"index past the count", "3/2", {}, {}, {}},
            {"no slices", "0/0", {}, {}, {}},
            {"negative", "-1/4", {}, {}, {}},
            {"not numbers", "a/b", {}, {}, {}},
            {"no slash", "3", {}, {}, {}},
            {"three parts", "1/2/3", {}, {}, {}},
            {"blank inside", " 1/4", {}, {}, {}},
            {"slurm array from 1",
             "auto",
             {},
             {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
             std::pair{2, 4}},
            {"slurm array without a minimum",
             "auto",
             {},
             {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_COUNT", "2"}},
             std::pair{0, 2}},
            {"slurm id below its minimum",
             "auto",
             {},
             {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
             {}},
            {"kubernetes index", "auto", 5, {{"JOB_COMPLETION_INDEX", "4"}}, std::pair{4, 5}},
            {"kubernetes index without a count", "auto", {}, {{"JOB_COMPLETION_INDEX", "1"}}, {}},
            {"kubernetes index past the count", "auto", 2, {{"JOB_COMPLETION_INDEX", "2"}}, {}},
            {"auto outside an array", "auto", {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const std::optional<Shard> shard = parseShard(c.spec, c.shardCount, environmentOf(c.environment), error);
        // Stops the test on a mismatch, because the branch below dereferences the expected pair
        // whenever a shard was returned.
        ASSERT_EQ(shard.has_value(), c.expected.has_value()) << error.toStdString();
        if (shard) {
            EXPECT_EQ(shard->index, c.expected->first);
            EXPECT_EQ(shard->count, c.expected->second);
        } else {
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

TEST(Shard, SlicesPartitionTheInputWhereverItLies)
{
    // The same tree under two different mount points: the slices are decided by the path below
    // the folder given, so both machines agree, and every image is in exactly one slice.
    QTemporaryDir first;
    QTemporaryDir second;
    QStringList relatives;
    // Spreads 40 files over three folders; i = 7, for example, gives d1/sub/img7.png.
    for (int i = 0; i < 40; ++i)
        relatives << QStringLiteral("d%1/sub/img%2.png").arg(i % 3).arg(i);
    for (const QString &relative : relatives) {
        ASSERT_TRUE(writeFile(first.filePath("tree/" + relative), "x"));
        ASSERT_TRUE(writeFile(second.filePath("other/place/tree/" + relative), "x"));
    }
    constexpr int kCount = 4;
    // Collects the paths of all slices so far. A path found here twice means that two slices
    // overlap, and a path still absent after the loop means that no slice took it.
    QSet<QString> seen;
    for (int index = 0; index < kCount; ++index) {
        QStringList slices[2];
        const QString roots[2] = {first.filePath("tree"), second.filePath("other/place/tree")};
        for (int machine = 0; machine < 2; ++machine) {
            // Only the root differs between the two requests. If the absolute path took part in
            // the choice, the two slices would differ, since the temporary folders have different
            // names.
            BatchRequest request;
            request.paths = {roots[machine]};
            request.shardSpec = QStringLiteral("%1/%2").arg(index).arg(kCount);
            QString error;
            const auto batch = Batch::prepare(request, environmentOf({}), error);
            ASSERT_TRUE(batch) << error.toStdString();
            for (const InputEntry &entry : batch->entries())
                slices[machine] << entry.relativePath();
        }
        // Compares lists, not sets, so both machines must also see their entries in the same
        // order.
        EXPECT_EQ(slices[0], slices[1]);
        for (const QString &relative : slices[0]) {
            EXPECT_FALSE(seen.contains(relative)) << relative.toStdString();
            seen.insert(relative);
        }
    }
    EXPECT_EQ(seen, QSet<QString>(relatives.begin(), relatives.end()));
}

// An image's slice is FNV-1a (64-bit) of the bytes of its path below the folder, modulo the count:
// every task of an array, whatever build it runs, must agree. Values worked out by hand; a count
// of 2^31 - 1 shows 31 bits of the hash, so any other hash (or seed, or text encoding) shows.
TEST(Shard, SliceOfAKnownPathIsAKnownNumber)
{
    // With a count of 2^31 - 1 the remainder can be checked by adding the hash's 31-bit pieces,
    // since 2^31 leaves remainder 1. For "a" the pieces are 100789388, 1590147225 and 2, which add
    // up to 1690936615. With 16 tasks the slice is simply the lowest four bits of the hash.
    const struct {
        const char *name;
        // The accented path is written as two adjacent literals because the "c" of "code" is a
        // hexadecimal digit and would otherwise be read as part of the \xaf escape. The name that
        // is not UTF-8 goes through pathFromNative, since an ordinary decoding would lose its
        // bytes.
        QString relativePath;
        int count;
        int expected;
    } cases[] = {
            {"FNV-1a test vector \"a\" (0xaf63dc4c8601ec8c)", "a", 2147483647, 1690936615},
            {"FNV-1a test vector \"foobar\" (0x85944171f73967e8)", "foobar", 2147483647, 39971534},
            {"a nested photo", "photos/2024/IMG_0001.jpg", 2147483647, 1153641278},
            {"a nested photo, 16 tasks", "photos/2024/IMG_0001.jpg", 16, 4},
            {"accents, hashed as UTF-8",
             QString::fromUtf8("\xc3\xa9t\xc3\xa9/\xc3\x9cn\xc3\xaf"
                               "code.png"),
             2147483647, 226915132},
            {"a name that is not UTF-8, hashed as its bytes on disk", PathNames::pathFromNative("raw/\xff\xfe.png"),
             2147483647, 785190717},
            {"one task takes everything", "anything.png", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shardOf(c.relativePath, c.count), c.expected);
    }
}

// Adding files to the inputs moves no earlier file to another slice, through the whole batch path
// (the folder scan, the relative path, the slice), and the batch uses the known slice of a path.
TEST(Shard, AddingFilesMovesNoOtherFile)
{
    QTemporaryDir dir;
    const QString root = dir.filePath("tree");
    QStringList relatives;
    for (int i = 0; i < 30; ++i)
        relatives << QStringLiteral("d%1/img%2.png").arg(i % 3).arg(i);
    relatives << "photos/2024/IMG_0001.jpg";
    // Prepares the batch once for each of the 16 slices and returns which slice each path fell
    // into. It reads the folder afresh on each call, so calling it before and after files are
    // added compares two real scans.
    const auto slices = [&] {
        QMap<QString, int> sliceOf;
        for (int index = 0; index < 16; ++index) {
            BatchRequest request;
            request.paths = {root};
            request.shardSpec = QStringLiteral("%1/16").arg(index);
            QString error;
            const auto batch = Batch::prepare(request, environmentOf({}), error);
            // EXPECT is used here because ASSERT can only return from a function without a result.
            // On failure the incomplete map is returned, and the size checks in the test body then
            // fail too.
            EXPECT_TRUE(batch) << error.toStdString();
            if (!batch)
                return sliceOf;
            for (const InputEntry &entry : batch->entries()) {
                EXPECT_FALSE(sliceOf.contains(entry.relativePath())) << entry.relativePath().toStdString();
                sliceOf.insert(entry.relativePath(), index);
            }
        }
        return sliceOf;
    };
    for (const QString &relative : relatives)
        ASSERT_TRUE(writeFile(dir.filePath("tree/" + relative), "x"));
    const QMap<QString, int> before = slices();
    // A full map is needed first: a file lost in both scans would otherwise go unnoticed in the
    // comparison at the end.
    ASSERT_EQ(before.size(), relatives.size());
    // The same path and count as in the known-slice test above, which ties the slice chosen by the
    // batch to the one computed by shardOf.
    EXPECT_EQ(before.value("photos/2024/IMG_0001.jpg", -1), 4);

    // New files before, between and after the old ones in every order the scan might use.
    for (const char *added : {"a.png", "d0/img0a.png", "d1/zzz.png", "photos/2024/IMG_0000.jpg", "zz/new.png"})
        ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("tree/") + QLatin1String(added)), "x"));
    const QMap<QString, int> after = slices();
    EXPECT_EQ(after.size(), before.size() + 5);
    // The default of -1 is no valid slice, so a file that vanished from the second scan fails here
    // just like one that moved.
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_EQ(after.value(it.key(), -1), it.value()) << it.key().toStdString();
}

TEST(InputList, LinesAndSeparators)
{
    QTemporaryDir dir;
    struct Case {
        const char *name;
        QByteArray content;
        bool nulSeparated;
        // Left empty when the list must be refused. Absolute paths are expected back unchanged.
        std::optional<QStringList> expected; // relative to the list's folder
    };
    // Contents with a NUL inside are built with an explicit length, 14 and 12 bytes, because a
    // plain C string would end at the first NUL. In a NUL-separated list a newline is part of the
    // name, whereas a NUL in a newline-separated list is an error and not a separator.
    const Case cases[] = {
            {"plain lines", "a.png\nsub/b.png\n", false, QStringList{"a.png", "sub/b.png"}},
            {"CRLF endings and blank lines", "a.png\r\n\r\n  \nb.png", false, QStringList{"a.png", "b.png"}},
            {"absolute path kept", "/x/y.png\n", false, QStringList{"/x/y.png"}},
            {"NUL separated with a newline in a name", QByteArray("a\nb.png\0c.png\0", 14), true,
             QStringList{"a\nb.png", "c.png"}},
            {"a NUL in a newline list", QByteArray("a.png\0b.png\n", 12), false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The list lies in a subfolder, so paths resolved against the temporary folder or the
        // working folder would not match. Each case overwrites the same file.
        const QString list = dir.filePath("lists/list.txt");
        ASSERT_TRUE(writeFile(list, c.content));
        QString error;
        const std::optional<QStringList> paths = readInputList(list, c.nulSeparated, error);
        ASSERT_EQ(paths.has_value(), c.expected.has_value()) << error.toStdString();
        if (!paths) {
            // The message has to name the list, or the user could not tell which input was
            // refused.
            EXPECT_TRUE(error.contains(list)) << error.toStdString();
            continue;
        }
        // Builds the expected absolute paths from the list's own folder. absoluteFilePath leaves a
        // path that is already absolute as it is.
        QStringList expected;
        for (const QString &path : *c.expected)
            expected << QDir::cleanPath(QDir(dir.filePath("lists")).absoluteFilePath(path));
        EXPECT_EQ(*paths, expected);
    }
}

TEST(Manifest, ConcurrentWritersNeverInterleaveLines)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("manifest.jsonl");
    constexpr int kWriters = 4;
    constexpr int kLines = 300;
    QList<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        // Real processes are used, not threads, and each opens the manifest after the fork. The
        // writers therefore share no file object or lock in memory, as with separate tasks of an
        // array.
        const pid_t pid = ::fork();
        if (pid == 0) {
            QString error;
            const auto manifest = Manifest::open(path, std::nullopt, error);
            for (int i = 0; manifest && i < kLines; ++i) {
                QJsonObject record{{"source", QStringLiteral("/w%1/%2").arg(writer).arg(i)},
                                   {"status", "done"},
                                   {"error", QString(3000, QLatin1Char('x'))}};
                manifest->append(record);
            }
            // Ends the child at once without running destructors. A normal return would go on with
            // the remaining tests in the child, and its copy of the temporary folder object would
            // delete the folder while the others still write. A manifest that could not be opened
            // is reported as exit code 1.
            std::_Exit(manifest ? 0 : 1);
        }
        children << pid;
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 4 writers with 300 lines each must leave 1200 distinct sources.
    EXPECT_EQ(manifestRecords(path).size(), kWriters * kLines);
    QString error;
    // No record here has failed, so this only checks that the whole file can be read as a
    // manifest, not which sources come back.
    EXPECT_TRUE(failedSourcesIn(path, error)) << error.toStdString();
}

TEST(BatchCommandLine, BadInputs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeTestImage(dir.filePath("in/one.png"), 8, 6));
    ASSERT_TRUE(writeFile(dir.filePath("not-json.jsonl"), "{\"source\":\"/a.png\",\"status\":\"failed\"}\nhello\n"));
    const QString in = dir.filePath("in");
    const QString out = dir.filePath("out");
    struct Case {
        const char *name;
        QStringList arguments;
        int exitCode;
        // The part of the message that shows the user what to correct: the rejected value, the
        // file or the missing option.
        QString stderrHas;
    };
    // Exit code 2 stands for a command that could not be carried out as given, as opposed to 1,
    // which the tests below expect when single images fail. The manifest case uses /proc because
    // no file can be created there, even by root.
    const Case cases[] = {
            {"shard past the count", {"--shard", "3/2", in}, 2, "'3/2'"},
            {"shard of nothing", {"--shard", "0/0", in}, 2, "'0/0'"},
            {"negative shard", {"--shard", "-1/4", in}, 2, "'-1/4'"},
            {"shard that is not numbers", {"--shard", "a/b", in}, 2, "'a/b'"},
            {"auto shard outside an array", {"--shard", "auto", in}, 2, "SLURM_ARRAY_TASK_ID"},
            {"missing list", {"--files-from", dir.filePath("nope.txt")}, 2, dir.filePath("nope.txt")},
            {"list that is a folder", {"--files-from", in}, 2, in},
            {"keep-tree without an output folder", {"--keep-tree", in}, 2, "--keep-tree needs --output"},
            {"null without a list", {"--null", in}, 2, "--null needs --files-from"},
            {"manifest where nothing can be written", {"--manifest", "/proc/quorel.jsonl", in}, 2, "/proc/quorel.jsonl"},
            {"retry from a file that is not JSON lines",
             {"--retry-failed", dir.filePath("not-json.jsonl")},
             2,
             "not-json.jsonl line 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case but the one about --output writes there, so a stray output shows.
        const QStringList output = c.arguments.contains("--keep-tree") ? QStringList() : QStringList{"--output", out};
        const CliResult result = runCli(QStringList{"--mode", "resize"} + output + c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(c.stderrHas)) << result.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(out)) << "no work before a usage error";
    }
}

TEST(BatchCommandLine, ListTreeManifestResumeAndRetry)
{
    QTemporaryDir dir;
    // The folders a and b are given to the program as inputs of their own, so their names are not
    // part of the kept tree. a/x/one.png and b/x/one.png both become x/one.png, and the second
    // output gets the suffix _1.
    ASSERT_TRUE(writeTestImage(dir.filePath("in/a/x/one.png"), 8, 6));
    ASSERT_TRUE(writeTestImage(dir.filePath("in/a/x/two.png"), 8, 6));
    ASSERT_TRUE(writeTestImage(dir.filePath("in/a/y/one.png"), 8, 6));
    ASSERT_TRUE(writeTestImage(dir.filePath("in/b/x/one.png"), 8, 6)); // maps onto a/x/one.png's output
    ASSERT_TRUE(writeTestImage(dir.filePath("in/top.png"), 10, 4));
    ASSERT_TRUE(writeFile(dir.filePath("in/broken.png"), "not an image"));
    // A folder to scan, files relative to the list's folder, a missing entry, CRLF and blank lines.
    ASSERT_TRUE(writeTestImage(dir.filePath("in/c/d/three.png"), 8, 6));
    ASSERT_TRUE(writeFile(dir.filePath("in/list.txt"),
                          "a\r\n\nb\r\ntop.png\nbroken.png\nmissing.png\nc/d/three.png\n"));
    const QString out = dir.filePath("out");
    const QString manifest = dir.filePath("m.jsonl");
    // Shared by the first run and the rerun, so both use the same output folder and append to the
    // same manifest.
    const QStringList common{"--mode", "resize", "--percent", "200", "--output", out, "--keep-tree",
                             "--manifest", manifest};

    const CliResult first = runCli(common + QStringList{"--files-from", dir.filePath("in/list.txt")});
    // The broken and the missing image make the run end with 1, yet the other six are still
    // written.
    EXPECT_EQ(first.exitCode, 1) << first.out.toStdString() << first.err.toStdString();
    // A file the list names keeps its path below the list's folder.
    EXPECT_EQ(filesBelow(out), QStringList({"c/d/three_enhanced.png", "top_enhanced.png", "x/one_enhanced.png",
                                            "x/one_enhanced_1.png", "x/two_enhanced.png", "y/one_enhanced.png"}));
    QMap<QString, QJsonObject> records = manifestRecords(manifest);
    // One record for each source, failed ones included: three from a, one from b, then top,
    // broken, missing and c/d/three.
    ASSERT_EQ(records.size(), 8);
    const QJsonObject top = records.value(dir.filePath("in/top.png"));
    EXPECT_EQ(top.value("status").toString(), "done");
    EXPECT_EQ(top.value("output").toString(), dir.filePath("out/top_enhanced.png"));
    EXPECT_EQ(top.value("sourceWidth").toInt(), 10);
    EXPECT_EQ(top.value("sourceHeight").toInt(), 4);
    // The source is 10 by 4 pixels, so 200 percent gives 20 by 8.
    EXPECT_EQ(top.value("outputWidth").toInt(), 20);
    EXPECT_EQ(top.value("outputHeight").toInt(), 8);
    EXPECT_EQ(top.value("outputBytes").toInteger(), QFileInfo(dir.filePath("out/top_enhanced.png")).size());
    EXPECT_GT(top.value("sourceBytes").toInteger(), 0);
    EXPECT_TRUE(top.contains("ms"));
    // The run was not sharded. The key reads as null in that case.
    EXPECT_TRUE(top.value("shard").isNull());
    EXPECT_EQ(records.value(dir.filePath("in/broken.png")).value("status").toString(), "failed");
    EXPECT_FALSE(records.value(dir.filePath("in/broken.png")).value("error").toString().isEmpty());
    EXPECT_EQ(records.value(dir.filePath("in/missing.png")).value("status").toString(), "failed");

    // A rerun from standard input (paths relative to the working folder) redoes nothing.
    const CliResult again = runCli(common + QStringList{"--skip-existing", "--files-from", "-"},
                                   "a\ntop.png\n", dir.filePath("in"));
    // Skipped images do not count as failures, so the run ends with 0.
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    // Three images below a, plus top.png. The input names neither b nor the failing files.
    EXPECT_EQ(again.out.count(": skipped, "), 4) << again.out.toStdString();
    EXPECT_EQ(filesBelow(out).size(), 6);

    // The retry takes exactly the failed sources; the broken one is repaired meanwhile.
    ASSERT_TRUE(writeTestImage(dir.filePath("in/broken.png"), 8, 6));
    // No input paths are given: the sources come from the manifest alone, which by now holds the
    // records of both earlier runs. The output goes to a new folder so that only the retried
    // images appear in it.
    const CliResult retry = runCli({"--mode", "resize", "--output", dir.filePath("retry"), "--keep-tree",
                                    "--retry-failed", manifest});
    EXPECT_EQ(retry.exitCode, 1) << retry.err.toStdString(); // missing.png is still missing
    EXPECT_EQ(filesBelow(dir.filePath("retry")), QStringList({"broken_enhanced.png"}));
    // One printed line for each of the two failed sources. A third line would mean that a finished
    // image was taken again.
    EXPECT_EQ(retry.out.count('\n'), 2) << retry.out.toStdString();
}

TEST(BatchCommandLine, KilledTaskLeavesWholeFilesAndTheRerunCompletesTheSet)
{
    QTemporaryDir dir;
    constexpr int kImages = 12;
    // Enlarging 900 by 700 pixels to 300 percent makes each image take a while, which leaves time
    // to kill the program before all twelve are done.
    for (int i = 0; i < kImages; ++i)
        ASSERT_TRUE(writeTestImage(dir.filePath(QStringLiteral("in/d%1/img%2.png").arg(i % 3).arg(i)), 900, 700));
    const QString out = dir.filePath("out");
    // The rerun uses exactly these arguments, so --skip-existing decides what is left to do.
    const QStringList arguments{"--mode", "resize", "--percent", "300", "--output", out, "--keep-tree",
                                "--skip-existing", dir.filePath("in")};

    QProcess cli;
    cli.setProcessChannelMode(QProcess::SeparateChannels);
    cli.start(QStringLiteral(QUOREL_CLI_PATH), arguments);
    // Killed once the first image is published, while the next one is being written.
    ASSERT_TRUE(cli.waitForReadyRead(120000));
    ::kill(pid_t(cli.processId()), SIGKILL);
    ASSERT_TRUE(cli.waitForFinished(120000));
    // Proves that the signal ended the program. If the batch had finished first, the checks below
    // would show nothing about an interrupted run.
    ASSERT_EQ(cli.exitStatus(), QProcess::CrashExit);

    const QStringList afterKill = filesBelow(out);
    EXPECT_LT(afterKill.size(), kImages);
    for (const QString &file : afterKill) {
        // SIGKILL cannot be caught, so the program gets no chance to tidy up. A file whose name
        // starts with a dot may be left incomplete; a file under any other name must decode to its
        // last pixel.
        if (!QFileInfo(file).fileName().startsWith('.')) {
            EXPECT_TRUE(decodesCompletely(QDir(out).filePath(file))) << file.toStdString();
        }
    }

    const CliResult rerun = runCli(arguments);
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err.toStdString();
    QStringList outputs;
    for (const QString &file : filesBelow(out)) {
        if (QFileInfo(file).fileName().startsWith('.'))
            continue;
        outputs << file;
        EXPECT_TRUE(decodesCompletely(QDir(out).filePath(file))) << file.toStdString();
        // A numbered name such as img3_enhanced_1.png would mean that the rerun did an image again
        // beside its finished output.
        EXPECT_FALSE(file.contains("_enhanced_")) << "done twice: " << file.toStdString();
    }
    // The finished outputs of the killed run and those of the rerun together make exactly one for
    // each source.
    EXPECT_EQ(outputs.size(), kImages);
}

TEST(BatchCommandLine, VersionNamesTheLibrariesItRuns)
{
    const CliResult result = runCli({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    // The version macro is a string literal that is joined to its neighbours at compile time. The
    // check therefore fixes the whole first line and the start of the second, while upscayl-bin
    // may be named anywhere.
    EXPECT_TRUE(result.out.startsWith("quorel-resizer-cli " QUOREL_VERSION "\nlibvips ")) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains("upscayl-bin ")) << result.out.toStdString();
}

// Four sources that map onto one output name: with --overwrite each still gets its own file, a
// rerun replaces those same files, and a name that is a source is never written, even when it is
// reached through another path to its folder.
TEST(BatchCommandLine, OverwriteNeverLosesAnOutputNorReplacesASource)
{
    QTemporaryDir dir;
    const QString in = dir.filePath("in");
    // Kept in sorted order, because filesBelow is later compared with sources followed by outputs.
    // That works since "." sorts before "_".
    const QStringList sources{"good.jpg", "good.png", "good.tif", "good.webp"};
    QStringList paths;
    QMap<QString, QByteArray> original;
    for (const QString &name : sources) {
        ASSERT_TRUE(writeTestImage(in + "/" + name, 8, 6));
        paths << in + "/" + name;
        QFile file(in + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The bytes before any run, compared at the end to show that no source was rewritten.
        original.insert(name, file.readAll());
    }
    // A symbolic link to the input folder. Comparing paths as text would miss that both lead to
    // the same files.
    ASSERT_TRUE(QFile::link(in, dir.filePath("same folder")));
    const QStringList outputs{"good_enhanced.png", "good_enhanced_1.png", "good_enhanced_2.png", "good_enhanced_3.png"};
    const QStringList common{"--mode", "resize", "--percent", "50", "--format", "png", "--overwrite"};

    for (const char *run : {"first run", "a rerun replaces the same files"}) {
        SCOPED_TRACE(run);
        const CliResult result = runCli(common + paths);
        EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
        EXPECT_EQ(filesBelow(in), sources + outputs);
        // Gathers what each result line prints after its arrow. Four distinct names show that no
        // two sources were reported with the same output, even where the files on disk look right.
        QSet<QString> named;
        for (const QString &line : result.out.split('\n', Qt::SkipEmptyParts))
            named << line.section(" -> ", 1);
        EXPECT_EQ(named.size(), outputs.size()) << result.out.toStdString();
        for (const QString &output : outputs)
            EXPECT_TRUE(decodesCompletely(in + "/" + output)) << output.toStdString();
    }

    struct Refusal {
        const char *name;
        QStringList arguments;
        QString expected; // in every result line
    };
    // With an empty suffix and the format png, good.png maps onto itself. The second case reaches
    // the same file through the link.
    const Refusal refusals[] = {
            {"the output is the source itself", {"--suffix", ""}, "would replace its own source"},
            {"the same folder by another path",
             {"--suffix", "", "--output", dir.filePath("same folder")},
             "would replace its own source"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        const CliResult result = runCli(common + r.arguments + QStringList{paths[1]});
        EXPECT_EQ(result.exitCode, 1) << result.out.toStdString();
        EXPECT_TRUE(result.out.contains(r.expected)) << result.out.toStdString();
    }
    // The other sources map onto good.png too: each is refused, none replaces it.
    const CliResult all = runCli(common + QStringList{"--suffix", ""} + paths);
    EXPECT_EQ(all.exitCode, 1);
    // All four sources now aim at good.png. For good.png that is its own file, and for the jpg,
    // tif and webp it is the source of another image, which gives one refusal of the first kind
    // and three of the second.
    EXPECT_EQ(all.out.count("would replace its own source"), 1) << all.out.toStdString();
    EXPECT_EQ(all.out.count("the source of another image in this batch"), 3) << all.out.toStdString();
    // A refused image must not fall back to another name either, so the folder holds just the
    // files it held before.
    EXPECT_EQ(filesBelow(in), sources + outputs);
    for (const QString &name : sources) {
        QFile file(in + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll() == original.value(name)) << name.toStdString();
    }
}

// Under --skip-existing, a name another source of the same run has just written is not an earlier
// run's output: both sources get theirs, and only a rerun skips them.
TEST(BatchCommandLine, SkipExistingDoesNotTakeAnotherSourcesNewOutput)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeTestImage(dir.filePath("a.png"), 8, 6));
    ASSERT_TRUE(writeTestImage(dir.filePath("a.jpg"), 8, 6));
    // Without --output the results land beside the sources. Both sources map onto a_enhanced.png,
    // so the second must move on to a_enhanced_1.png and not treat the first one's fresh file as
    // its own finished work.
    const QStringList arguments{
            "--mode", "resize", "--format", "png", "--skip-existing", dir.filePath("a.png"), dir.filePath("a.jpg")};
    const CliResult first = runCli(arguments);
    EXPECT_EQ(first.exitCode, 0) << first.out.toStdString();
    EXPECT_EQ(first.out.count(": skipped, "), 0) << first.out.toStdString();
    EXPECT_EQ(filesBelow(dir.path()), QStringList({"a.jpg", "a.png", "a_enhanced.png", "a_enhanced_1.png"}));
    const CliResult again = runCli(arguments);
    // Now both names come from an earlier run, so each source has to find its own output again,
    // including the numbered one.
    EXPECT_EQ(again.out.count(": skipped, "), 2) << again.out.toStdString();
    EXPECT_EQ(filesBelow(dir.path()).size(), 4);
}

namespace {

// Hands the bytes of the name straight to the system, so no conversion to or from QString can
// change a name that is not UTF-8.
bool existsAsBytes(const QByteArray &path)
{
    // The word struct is needed because a function of the same name hides the type.
    struct stat info {};
    return ::stat(path.constData(), &info) == 0;
}

} // namespace

// A name that is not UTF-8 keeps its bytes from a list to the skip check, the manifest and a
// retry; every line printed for it, and for a missing entry with a control character, is escaped.
TEST(BatchCommandLine, NamesThatAreNotUtf8KeepTheirBytes)
{
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    // Qt's own removal cannot name these files.
    const auto removeAll = qScopeGuard([&] {
        // The guard is declared after the temporary folder and so runs before its destructor, also
        // when an ASSERT leaves the test early. It removes the entries by their raw names, which
        // leaves QTemporaryDir only an empty folder to delete.
        for (const auto &entry : std::filesystem::directory_iterator(root.toStdString()))
            std::filesystem::remove_all(entry.path());
    });
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so these names have no exact form as
    // ordinary text.
    const QByteArray bad = "bad\xff\xfe";
    const QByteArray broken = "broken\xff";
    // The helpers take a QString path and could not create these names. Each file is written under
    // a plain name first and then renamed byte for byte.
    for (const QByteArray &stem : {bad, broken}) {
        ASSERT_TRUE(stem == bad ? writeTestImage(dir.filePath("staging.png"), 8, 6)
                                : writeFile(dir.filePath("staging.png"), "not an image"));
        ASSERT_EQ(::rename(QFile::encodeName(dir.filePath("staging.png")).constData(),
                           (root + "/" + stem + ".png").constData()),
                  0);
    }
    ASSERT_TRUE(writeFile(dir.filePath("list.txt"), bad + ".png\n" + broken + ".png\ngone\x1b[31m.png\n"));
    const QString manifest = dir.filePath("m.jsonl");
    const QStringList arguments{"--mode", "resize",          "--percent",
                                "50",     "--skip-existing", "--manifest",
                                manifest, "--files-from",    dir.filePath("list.txt")};
    const QString printedRoot = dir.path() + "/";

    const CliResult first = runCli(arguments);
    // One source is not an image and one does not exist, so the run ends with 1 although the third
    // succeeds.
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_TRUE(
            first.out.contains(printedRoot + "bad\\xff\\xfe.png -> " + printedRoot + "bad\\xff\\xfe_enhanced.png\n"))
            << first.out.toStdString();
    EXPECT_TRUE(first.out.contains(printedRoot + "gone\\x1b[31m.png: ")) << first.out.toStdString();
    EXPECT_TRUE(existsAsBytes(root + "/" + bad + "_enhanced.png"));

    const CliResult again = runCli(arguments);
    EXPECT_TRUE(again.out.contains(printedRoot + "bad\\xff\\xfe.png: skipped, " + printedRoot
                                   + "bad\\xff\\xfe_enhanced.png exists\n"))
            << again.out.toStdString();
    // A second numbered output would mean that the skip check had looked for a differently encoded
    // name and missed the existing file.
    EXPECT_FALSE(existsAsBytes(root + "/" + bad + "_enhanced_1.png"));
    for (const CliResult *run : {&first, &again}) {
        // Neither a raw escape character, which a terminal would obey, nor the replacement
        // character, which hides the real byte, may reach the output. The bytes are printed as
        // text such as \xff.
        EXPECT_FALSE(run->out.contains(QChar(0x1b))) << run->out.toStdString();
        EXPECT_FALSE(run->out.contains(QChar(0xFFFD))) << run->out.toStdString();
    }

    // Every line is valid UTF-8 that any JSON reader takes; the exact bytes ride along in Base64.
    QFile file(manifest);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QList<QJsonObject> badRecords;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // Decoding replaces each invalid byte, so a line with any such byte would come back
        // different from what was read.
        EXPECT_EQ(QString::fromUtf8(line).toUtf8(), line);
        // Looks for the start of a surrogate escape. A lone surrogate in a JSON string is
        // something that readers treat differently.
        EXPECT_FALSE(line.contains("\\ud")) << line.toStdString();
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        // Picks the records by the decoded bytes, since the readable source field no longer tells
        // which bytes the name had.
        if (QByteArray::fromBase64(record.value("sourceBase64").toString().toLatin1()) == root + "/" + bad + ".png")
            badRecords << record;
    }
    // One record from each of the two runs, in the order they were appended, which the status
    // checks below rely on.
    ASSERT_EQ(badRecords.size(), 2);
    for (const QJsonObject &record : badRecords) {
        EXPECT_EQ(QByteArray::fromBase64(record.value("outputBase64").toString().toLatin1()),
                  root + "/" + bad + "_enhanced.png");
        // The readable field shows one replacement character for each of the two bad bytes, so it
        // serves people while the Base64 field serves programs.
        EXPECT_EQ(record.value("output").toString(), dir.path() + "/bad\uFFFD\uFFFD_enhanced.png");
        EXPECT_EQ(QByteArray::fromBase64(record.value("relativeBase64").toString().toLatin1()), bad + ".png");
        EXPECT_GT(record.value("sourceBytes").toInteger(), 0);
    }
    EXPECT_EQ(badRecords[0].value("status").toString(), "done");
    EXPECT_EQ(badRecords[1].value("status").toString(), "skipped");

    // The retry finds the failed source by its bytes.
    ASSERT_TRUE(writeTestImage(dir.filePath("staging.png"), 8, 6));
    // Puts a valid image in place of the broken one under the very same bytes. The retry can only
    // succeed if it rebuilds that exact name from the manifest.
    ASSERT_EQ(::rename(QFile::encodeName(dir.filePath("staging.png")).constData(),
                       (root + "/" + broken + ".png").constData()),
              0);
    const CliResult retry = runCli({"--mode", "resize", "--retry-failed", manifest});
    EXPECT_TRUE(retry.out.contains(printedRoot + "broken\\xff.png -> ")) << retry.out.toStdString();
    EXPECT_TRUE(existsAsBytes(root + "/" + broken + "_enhanced.png"));
}
