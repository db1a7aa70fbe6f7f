/*
 * Pins down how an output path is built from a source path and the job settings: folder, base
 * name, suffix, a number if the name is taken, and extension. The main test is a table whose cases
 * share one folder; each puts its obstacles in place, asks computeDestinationURL for a name, and
 * removes them again. Separate tests cover the cleaning of suffixes and a symbolic link whose
 * target does not exist.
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
    // Slash and colon are each replaced by one underscore; spaces, even at the ends, and non-ASCII
    // letters stay as they are.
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
    ASSERT_TRUE(writeFile(pics + "/cat.jpeg", "source"));
    ASSERT_TRUE(writeFile(pics + "/holiday.tar.gz", "x"));

    struct Case {
        const char *name;
        QStringList present; // relative to pics/, a trailing "/" makes a folder
        QString source;
        // Receives default settings and changes only what the case is about. Cases that leave the
        // format alone therefore expect .png, and those that leave the suffix alone expect
        // _enhanced.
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
             o.outputFormat = OutputFormat::sameAsInput;
             // Without a suffix the first candidate is cat.jpeg, the source itself. It exists, so
             // the name moves on to cat_1.jpeg.
             o.fileSuffix = "";
         },
         pics + "/cat_1.jpeg"},
        {"empty suffix with overwrite is the source",
         {},
         "cat.jpeg",
         [](JobSettings &o) {
             o.outputFormat = OutputFormat::sameAsInput;
             o.fileSuffix = "";
             // Overwriting lifts the check for taken names even when the name is the source's own.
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
             // Here the folder has a path, unlike in the case above that falls back to the
             // source's folder.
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
        QStringList made;
        for (const QString &entry : c.present) {
            const QString path = pics + "/" + entry;
            // The slash stays on the recorded path, so the cleanup below can tell folders from
            // files.
            if (entry.endsWith('/'))
                QDir().mkpath(path);
            else
                ASSERT_TRUE(writeFile(path, "taken"));
            made << path;
        }
        JobSettings options;
        c.configure(options);
        EXPECT_EQ(computeDestinationURL(pics + "/" + c.source, options), QUrl::fromLocalFile(c.expected));
        // Later cases rely on a clean folder: if cat_enhanced_1.jpeg stayed behind from "two
        // taken", the blocking folder case would get cat_enhanced_2.jpeg instead of the expected
        // _1. The source files are not in this list and remain for all cases.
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
    // The target gone.png is never created. QFile::exists follows links and reports false for such
    // a link, so that check alone would call the name free; the expected _1 shows that the link
    // itself counts as taken.
    ASSERT_TRUE(QFile::link(dir.filePath("gone.png"), dir.filePath("cat_enhanced.png")));
    EXPECT_EQ(computeDestinationURL(dir.filePath("cat.jpg"), JobSettings{}),
              QUrl::fromLocalFile(dir.filePath("cat_enhanced_1.png")));
}
