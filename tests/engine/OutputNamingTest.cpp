/*
 * Checks how an output path is derived from a source path and the job settings.
 * computeDestinationURL runs against real files in a temporary folder, since its answer depends on
 * which names are taken; chooseDestination adds the rules for overwriting within a batch and can
 * refuse with a message. Rows of the first table start from default settings, so they also pin
 * those down: the suffix _enhanced, PNG output and the source's own folder.
 */
#include "engine/OutputNaming.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorel;

using quorel::test::writeFile;

TEST(OutputNaming, SanitizedSuffix)
{
    // Slash and colon each become an underscore; spaces, even at the ends, and non-ASCII letters
    // are kept.
    EXPECT_EQ(sanitizedSuffix("a/b:c"), "a_b_c");
    EXPECT_EQ(sanitizedSuffix(""), "");
    EXPECT_EQ(sanitizedSuffix(" ünï cödé "), " ünï cödé ");
}

TEST(OutputNaming, ComputeDestinationURL)
{
    QTemporaryDir dir;
    const QString pics = dir.filePath("pics");
    const QString custom = dir.filePath("out folder");
    QDir().mkpath(pics);
    QDir().mkpath(custom);
    // The source has to exist on disk: that is what makes its own name count as taken when the
    // suffix is empty.
    ASSERT_TRUE(writeFile(pics + "/cat.jpeg", "source"));
    ASSERT_TRUE(writeFile(pics + "/holiday.tar.gz", "x"));

    struct Case {
        const char *name;
        QStringList present; // relative to pics/, a trailing "/" makes a folder
        QString source;
        std::function<void(JobSettings &)> configure;
        QString expected;
    };
    const auto sameFormat = [](JobSettings &o) { o.outputFormat = OutputFormat::sameAsInput; };
    const Case cases[] = {
        {"nothing present", {}, "cat.jpeg", sameFormat, pics + "/cat_enhanced.jpeg"},
        {"two taken", {"cat_enhanced.jpeg", "cat_enhanced_1.jpeg"}, "cat.jpeg", sameFormat,
         pics + "/cat_enhanced_2.jpeg"},
        {"overwrite allowed",
         {"cat_enhanced.jpeg"},
         "cat.jpeg",
         [](JobSettings &o) {
             o.outputFormat = OutputFormat::sameAsInput;
             o.overwriteExisting = true;
         },
         pics + "/cat_enhanced.jpeg"},
        {"a folder blocks the name", {"cat_enhanced.jpeg/"}, "cat.jpeg", sameFormat, pics + "/cat_enhanced_1.jpeg"},
        {"empty suffix names the source itself",
         {},
         "cat.jpeg",
         [](JobSettings &o) {
             // Without a suffix and in the source's format the first candidate is cat.jpeg, the
             // source itself. It is taken, so the number follows the base name directly:
             // cat_1.jpeg.
             o.outputFormat = OutputFormat::sameAsInput;
             o.fileSuffix = "";
         },
         pics + "/cat_1.jpeg"},
        {"empty suffix with overwrite is the source",
         {},
         "cat.jpeg",
         [](JobSettings &o) {
             // Overwriting switches the numbering off, so the source's own path comes back. This
             // function does not refuse it; chooseDestination, tested below, does.
             o.outputFormat = OutputFormat::sameAsInput;
             o.fileSuffix = "";
             o.overwriteExisting = true;
         },
         pics + "/cat.jpeg"},
        {"custom folder without a path uses the source's",
         {},
         "cat.jpeg",
         [](JobSettings &o) { o.outputDestination = OutputDestination::customFolder; },
         pics + "/cat_enhanced.png"},
        {"custom folder",
         {},
         "cat.jpeg",
         [&](JobSettings &o) {
             o.outputDestination = OutputDestination::customFolder;
             o.customFolderPath = custom;
         },
         custom + "/cat_enhanced.png"},
        {"suffix cannot leave the folder",
         {},
         "cat.jpeg",
         [](JobSettings &o) { o.fileSuffix = "/../x:y"; },
         pics + "/cat_.._x_y.png"},
        {"last extension only", {}, "holiday.tar.gz", [](JobSettings &) {}, pics + "/holiday.tar_enhanced.png"},
        {"webp request in resize mode writes png",
         {},
         "cat.jpeg",
         [](JobSettings &o) {
             o.outputFormat = OutputFormat::webp;
             o.mode = ProcessingMode::precisionResize;
         },
         pics + "/cat_enhanced.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // What a row creates is removed at its end; a leftover cat_enhanced.jpeg would push the
        // next row on to another number.
        QStringList made;
        for (const QString &entry : c.present) {
            const QString path = pics + "/" + entry;
            if (entry.endsWith('/'))
                QDir().mkpath(path);
            else
                ASSERT_TRUE(writeFile(path, "taken"));
            // The trailing slash is kept, as it tells the cleanup below whether to remove a folder
            // or a file.
            made << path;
        }
        JobSettings options;
        c.configure(options);
        EXPECT_EQ(computeDestinationURL(pics + "/" + c.source, options), QUrl::fromLocalFile(c.expected));
        for (const QString &path : made) {
            if (path.endsWith('/'))
                QDir(path).removeRecursively();
            else
                QFile::remove(path);
        }
    }
}

TEST(OutputNaming, DanglingLinkIsNotReplaced)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("cat.jpg"), "x"));
    // The link's target does not exist, so an existence check that follows links would call the
    // name free. The link still occupies it, and the choice must move on to _1.
    ASSERT_TRUE(QFile::link(dir.filePath("gone.png"), dir.filePath("cat_enhanced.png")));
    EXPECT_EQ(computeDestinationURL(dir.filePath("cat.jpg"), JobSettings{}),
              QUrl::fromLocalFile(dir.filePath("cat_enhanced_1.png")));
}

// With overwriting allowed, what a batch may replace: a file from before it, never its own
// outputs nor any of its sources, whichever path names them.
TEST(OutputNaming, ChooseDestinationInABatch)
{
    QTemporaryDir dir;
    const QString pics = dir.filePath("pics");
    ASSERT_TRUE(QDir().mkpath(pics));
    // Two paths now lead to the same folder, so one file can be named in two ways.
    ASSERT_TRUE(QFile::link(pics, dir.filePath("alias")));
    for (const char *name : {"cat.png", "cat.jpg", "old_enhanced.png", "out_enhanced.png", "out_enhanced_1.png"})
        ASSERT_TRUE(writeFile(pics + "/" + name, "x"));
    // Overwriting applies to files; a folder under the wanted name must still be stepped over.
    ASSERT_TRUE(QDir().mkpath(pics + "/dir_enhanced.png"));
    ASSERT_TRUE(writeFile(pics + "/dir.png", "x"));
    ASSERT_TRUE(writeFile(pics + "/out.png", "x"));

    struct Case {
        const char *name;
        QString source;
        QString suffix;
        QString folder; // custom output folder, or the source's
        // False passes a null batch, so the sources and outputs registered below play no part in
        // the choice.
        bool inBatch;
        QString expected; // empty: refused
        const char *refusal;
    };
    const Case cases[] = {
            {"a file from before the batch is replaced",
             "old.png",
             "_enhanced",
             {},
             true,
             pics + "/old_enhanced.png",
             ""},
            {"the batch's own outputs are numbered past",
             "out.png",
             "_enhanced",
             {},
             true,
             pics + "/out_enhanced_2.png",
             ""},
            {"outside a batch nothing is an output", "out.png", "_enhanced", {}, false, pics + "/out_enhanced.png", ""},
            {"a folder is numbered past", "dir.png", "_enhanced", {}, true, pics + "/dir_enhanced_1.png", ""},
            {"its own source", "cat.png", "", {}, false, {}, "would replace its own source \u201Ccat.png\u201D"},
            {"its own source through another path",
             "cat.png",
             "",
             dir.filePath("alias"),
             false,
             {},
             "would replace its own source \u201Ccat.png\u201D"},
            {"another source of the batch",
             "cat.jpg",
             "",
             {},
             true,
             {},
             "would replace \u201Ccat.png\u201D, the source of another image in this batch"},
    };
    BatchFiles batch({pics + "/cat.png", dir.filePath("alias/cat.jpg"), pics + "/out.png"});
    batch.addOutput(pics + "/out_enhanced.png");
    // Registered through alias but looked up through pics. For out.png both out_enhanced.png and
    // out_enhanced_1.png turn out to be outputs of this batch, so the choice is
    // out_enhanced_2.png; comparing path text alone would miss the second and replace it.
    batch.addOutput(dir.filePath("alias/out_enhanced_1.png"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JobSettings options;
        options.overwriteExisting = true;
        // PNG output is what makes the last row collide: with an empty suffix cat.jpg maps to
        // cat.png, another source, and that is refused rather than numbered.
        options.outputFormat = OutputFormat::png;
        options.fileSuffix = c.suffix;
        if (!c.folder.isEmpty()) {
            options.outputDestination = OutputDestination::customFolder;
            options.customFolderPath = c.folder;
        }
        const DestinationChoice choice =
                chooseDestination(pics + "/" + c.source, options, c.inBatch ? &batch : nullptr);
        EXPECT_EQ(choice.path, c.expected);
        EXPECT_TRUE(choice.refusal.contains(QString::fromUtf8(c.refusal))) << choice.refusal.toStdString();
        // A choice holds either a path or a refusal, never both and never neither.
        EXPECT_EQ(choice.refusal.isEmpty(), !c.expected.isEmpty());
    }
}
