/*
 * Checks the order in which resolveUpscalerResource searches for the upscaler binary and its
 * models. Each table row builds a small folder tree under a fresh temporary root, passes its
 * folders in as search bases and compares the path found. Two further tests cover empty bases and
 * the lookup without arguments, which uses the real locations and is skipped when this source tree
 * has no binary.
 */
#include "engine/upscaler/UpscalerLocator.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using quorel::test::writeFile;

TEST(UpscalerLocator, RowsInOrder)
{
    // Layout under one root: exe in "app/bin", an optional installed share next to it, a
    // bundle-style Resources above the exe folder, a working folder and a source tree.
    struct Case {
        const char *name;
        // An entry ending in a slash becomes a folder and any other entry a file; the parents of a
        // file are not listed.
        QStringList present; // files and folders to create, relative to the root
        QString relative;
        QString expected; // relative to the root; empty = nothing found
    };
    // Each row leaves out or competes with one place, which pins the order: the share folder
    // beside the exe folder, Resources beside it, the working folder's Resources, then the source
    // tree's. A place counts only if the requested entry itself exists there, so an empty share
    // folder does not stop the search.
    const Case cases[] = {
            {"installed copy first",
             {"app/share/quorel-resizer/bin/upscayl-bin", "app/Resources/bin/upscayl-bin",
              "cwd/Resources/bin/upscayl-bin", "src/Resources/bin/upscayl-bin"},
             "bin/upscayl-bin",
             "app/share/quorel-resizer/bin/upscayl-bin"},
            {"share folder without the file falls through",
             {"app/share/quorel-resizer/", "app/Resources/models/"},
             "models",
             "app/Resources/models"},
            {"bundle Resources before the working folder",
             {"app/Resources/models/", "cwd/Resources/models/"},
             "models",
             "app/Resources/models"},
            {"working folder before the source tree",
             {"cwd/Resources/bin/upscayl-bin", "src/Resources/bin/upscayl-bin"},
             "bin/upscayl-bin",
             "cwd/Resources/bin/upscayl-bin"},
            {"source tree last", {"src/Resources/models/"}, "models", "src/Resources/models"},
            {"a folder counts as existing",
             {"cwd/Resources/bin/upscayl-bin/"},
             "bin/upscayl-bin",
             "cwd/Resources/bin/upscayl-bin"},
            {"nothing anywhere", {"app/share/quorel-resizer/"}, "models", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row keeps files of earlier rows from being found.
        QTemporaryDir root;
        QDir(root.path()).mkpath("app/bin");
        for (const QString &path : c.present) {
            if (path.endsWith('/')) {
                ASSERT_TRUE(QDir(root.path()).mkpath(path));
            } else {
                ASSERT_TRUE(writeFile(root.filePath(path), "x"));
            }
        }
        // The order of the fields matters: exe folder, working folder, source tree.
        const UpscalerSearchBases bases{root.filePath("app/bin"), root.filePath("cwd"), root.filePath("src")};

        const std::optional<QString> found = resolveUpscalerResource(bases, c.relative);

        if (c.expected.isEmpty()) {
            // The message is evaluated only when the expectation fails, that is when found holds a
            // value, so it does not read an empty optional.
            EXPECT_FALSE(found) << found->toStdString();
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, QDir::cleanPath(root.filePath(c.expected)));
        }
    }
}

TEST(UpscalerLocator, EmptyBasesAreSkipped)
{
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath("Resources/models"));
    // The first two bases are empty and must be passed over, so the answer comes from the third.
    // With all three empty there is nothing to search and no result.
    EXPECT_EQ(resolveUpscalerResource({QString(), QString(), root.path()}, "models"),
              QDir::cleanPath(root.filePath("Resources/models")));
    EXPECT_FALSE(resolveUpscalerResource({}, "models"));
}

TEST(UpscalerLocator, FindsTheSetUpCopyOfThisTree)
{
    if (!QFileInfo::exists(QStringLiteral(QUOREL_SOURCE_DIR "/Resources/bin/upscayl-bin")))
        GTEST_SKIP() << "upscayl-bin is not set up in this tree";
    const std::optional<QString> binary = resolveBinaryURL();
    const std::optional<QString> models = resolveModelsURL();
    ASSERT_TRUE(binary);
    ASSERT_TRUE(models);
    // Checks what was found but not where, because a copy in an earlier search place may win over
    // the one in this tree.
    EXPECT_TRUE(QFileInfo(*binary).isExecutable());
    EXPECT_TRUE(QFileInfo(*models).isDir());
}

} // namespace
