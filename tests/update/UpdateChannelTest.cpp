#include "update/UpdateChannel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorel;

// Only the marker a package puts beside the resources makes a copy the package manager's; a
// bundle's marker, a bare prefix or a folder of that name do not.
TEST(UpdateChannel, APackagedCopyIsKnownByItsMarker)
{
    struct Case {
        const char *name;
        const char *file; // made under the prefix, empty for none
        bool asFolder;
        bool packaged;
    };
    const Case cases[] = {
            {"installed from a package", "share/quorel-resizer/package-manager", false, true},
            {"a bundle", "share/quorel-resizer/bundle", false, false},
            {"a bare prefix", "", false, false},
            {"a folder of the marker's name", "share/quorel-resizer/package-manager", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir prefix;
        ASSERT_TRUE(QDir(prefix.path()).mkpath("bin"));
        const QString file = prefix.filePath(c.file);
        if (c.asFolder) {
            ASSERT_TRUE(QDir().mkpath(file));
        } else if (*c.file) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
            QFile marker(file);
            ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        }
        EXPECT_EQ(installedByPackageManager(prefix.filePath("bin")), c.packaged);
    }
}
