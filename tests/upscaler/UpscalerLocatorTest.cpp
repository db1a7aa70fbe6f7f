/*
 * Checks where the upscaler program and its models are looked up, using throwaway folder trees.
 * The lookup has two steps: upscalerSearchBasesFor turns an executable's folder into search bases,
 * and resolveUpscalerResource tries a relative path under them and returns the first that exists,
 * or nothing. The first test builds the bases by hand, the second gets them from a marker file,
 * and the last looks for the real copy.
 */
#include "upscaler/UpscalerLocator.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorel;

namespace {

using quorel::test::writeFile;

TEST(UpscalerLocator, RowsInOrder)
{
    // Layout under one root: exe in "app/bin", an optional installed share next to it, a
    // bundle-style Resources above the exe folder and a source tree.
    struct Case {
        const char *name;
        // An entry ending in a slash becomes a folder, any other a small file.
        QStringList present; // files and folders to create, relative to the root
        QString relative;
        QString expected; // relative to the root; empty = nothing found
    };
    // For "bin/upscayl-bin" the order is app/share/quorel-resizer/bin/upscayl-bin, then
    // app/Resources/bin/upscayl-bin, then src/Resources/bin/upscayl-bin.
    const Case cases[] = {
            {"installed copy first",
             {"app/share/quorel-resizer/bin/upscayl-bin", "app/Resources/bin/upscayl-bin",
              "src/Resources/bin/upscayl-bin"},
             "bin/upscayl-bin",
             "app/share/quorel-resizer/bin/upscayl-bin"},
            {"share folder without the file falls through",
             {"app/share/quorel-resizer/", "app/Resources/models/"},
             "models",
             "app/Resources/models"},
            {"bundle Resources before the source tree",
             {"app/Resources/models/", "src/Resources/models/"},
             "models",
             "app/Resources/models"},
            {"source tree last", {"src/Resources/models/"}, "models", "src/Resources/models"},
            {"a folder counts as existing",
             {"src/Resources/bin/upscayl-bin/"},
             "bin/upscayl-bin",
             "src/Resources/bin/upscayl-bin"},
            {"nothing anywhere", {"app/share/quorel-resizer/"}, "models", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        QDir(root.path()).mkpath("app/bin");
        for (const QString &path : c.present) {
            if (path.endsWith('/')) {
                ASSERT_TRUE(QDir(root.path()).mkpath(path));
            } else {
                ASSERT_TRUE(writeFile(root.filePath(path), "x"));
            }
        }
        // The source tree is named in each row even where "src" was not created, so a base that
        // does not exist has to count as no match.
        const UpscalerSearchBases bases{root.filePath("app/bin"), root.filePath("src")};

        const std::optional<QString> found = resolveUpscalerResource(bases, c.relative);

        if (c.expected.isEmpty()) {
            // The message is built only when the check fails, and then found does hold a value.
            EXPECT_FALSE(found) << found->toStdString();
        } else {
            ASSERT_TRUE(found);
            // Paths are compared as text, so a result that still held a step such as
            // "app/bin/../Resources" would not match.
            EXPECT_EQ(*found, QDir::cleanPath(root.filePath(c.expected)));
        }
    }
}

TEST(UpscalerLocator, OnlyABuildTreeLooksInItsSourceTree)
{
    // A planted Resources folder in the current folder or anywhere else is never used: only the
    // marker beside the executable names a source tree.
    QTemporaryDir root;
    ASSERT_TRUE(writeFile(root.filePath("src/Resources/bin/upscayl-bin"), "x"));
    ASSERT_TRUE(writeFile(root.filePath("cwd/Resources/bin/upscayl-bin"), "x"));
    ASSERT_TRUE(QDir(root.path()).mkpath("installed/bin"));
    // The marker holds the path in file name encoding plus a line break, which must be gone from
    // the sourceDir compared below.
    ASSERT_TRUE(
            writeFile(root.filePath("build/bin/quorel-source-tree"), QFile::encodeName(root.filePath("src")) + "\n"));
    // "gone" is never created, so this marker has to yield an empty sourceDir.
    ASSERT_TRUE(writeFile(root.filePath("stale/bin/quorel-source-tree"), QFile::encodeName(root.filePath("gone"))));
    // The current folder belongs to the whole process, so it is put back at the end. After the
    // switch only EXPECT checks follow, which do not return early.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root.filePath("cwd")));

    EXPECT_EQ(upscalerSearchBasesFor(root.filePath("build/bin")).sourceDir, root.filePath("src"));
    EXPECT_EQ(resolveUpscalerResource(upscalerSearchBasesFor(root.filePath("build/bin")), "bin/upscayl-bin"),
              QDir::cleanPath(root.filePath("src/Resources/bin/upscayl-bin")));
    // There is no marker here, while the current folder does hold a matching file that must be
    // ignored.
    EXPECT_FALSE(resolveUpscalerResource(upscalerSearchBasesFor(root.filePath("installed/bin")), "bin/upscayl-bin"));
    EXPECT_TRUE(upscalerSearchBasesFor(root.filePath("stale/bin")).sourceDir.isEmpty());
    QDir::setCurrent(previous);
}

TEST(UpscalerLocator, FindsTheSetUpCopyOfThisTree)
{
    QUOREL_NEED_REAL_UPSCALER();
    const std::optional<QString> binary = resolveBinaryPath();
    const std::optional<QString> models = resolveModelsPath();
    ASSERT_TRUE(binary);
    ASSERT_TRUE(models);
    // The lookup accepts a folder in place of the program, so the kind of each result is checked
    // here.
    EXPECT_TRUE(QFileInfo(*binary).isExecutable());
    EXPECT_TRUE(QFileInfo(*models).isDir());
}

} // namespace
