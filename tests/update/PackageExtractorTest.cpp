#include "update/PackageExtractor.h"
#include "UpdateTestSupport.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace quorel;
using namespace quorel::test;

namespace {

using Type = ZipEntry::Type;

// Rewrites the type and permission bits the central directory stores for `name`, which is
// where a reader takes them from: libarchive's writer makes no zip with a device in it.
bool setStoredMode(const QString &zipPath, const QByteArray &name, quint32 mode)
{
    QFile file(zipPath);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    const auto field16 = [&](qsizetype at) { return quint32(quint8(bytes[at])) | quint32(quint8(bytes[at + 1])) << 8; };
    bool found = false;
    for (qsizetype at = bytes.indexOf("PK\x01\x02"); at >= 0; at = bytes.indexOf("PK\x01\x02", at + 4)) {
        const qsizetype nameLength = field16(at + 28);
        if (bytes.mid(at + 46, nameLength) != name)
            continue;
        const quint32 external = mode << 16;
        for (int i = 0; i < 4; ++i)
            bytes[at + 38 + i] = char((external >> (8 * i)) & 0xFF);
        found = true;
    }
    return found && file.seek(0) && file.write(bytes) == bytes.size();
}

class PackageExtractorTest : public ::testing::Test {
protected:
    // Unpacks `zipPath` into a fresh folder; empty on success, else the refusal.
    std::optional<QString> extract(const QString &zipPath)
    {
        m_out = QDir(m_dir.path()).filePath(QStringLiteral("out%1").arg(++m_runs));
        if (!QDir().mkpath(m_out))
            return QStringLiteral("<no folder>");
        const int fd = ::open(QFile::encodeName(zipPath).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return QStringLiteral("<no package>");
        const std::optional<QString> result = PackageExtractor::extractZip(fd, m_out);
        ::close(fd);
        return result;
    }

    QTemporaryDir m_dir;
    QString m_out;
    int m_runs = 0;
};

} // namespace

// Only regular files, folders and links that stay inside are unpacked; whatever else an entry
// is, or whichever privilege bit it carries, the package is refused rather than quietly changed.
TEST_F(PackageExtractorTest, RefusesEntriesThatAreNotPlainFilesFoldersOrLinks)
{
    struct Case {
        const char *name;
        quint32 storedMode; // 0: as written
        int permissions;
        QString refusal; // empty: unpacked
    };
    const Case cases[] = {
            {"plain file", 0, 0644, {}},
            {"executable", 0, 0755, {}},
            {"character device", S_IFCHR | 0644, 0644,
             QStringLiteral("the package holds a special file (QuorelResizer/entry); update not installed.")},
            {"block device", S_IFBLK | 0644, 0644,
             QStringLiteral("the package holds a special file (QuorelResizer/entry); update not installed.")},
            {"socket", S_IFSOCK | 0644, 0644,
             QStringLiteral("the package holds a special file (QuorelResizer/entry); update not installed.")},
            {"set-user-id", 0, 04755,
             QStringLiteral("the package holds a file with set-id bits (QuorelResizer/entry); update not installed.")},
            {"set-group-id", 0, 02755,
             QStringLiteral("the package holds a file with set-id bits (QuorelResizer/entry); update not installed.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString zip = QDir(m_dir.path()).filePath(QStringLiteral("case.zip"));
        ASSERT_TRUE(writeZip(zip, {{QStringLiteral("QuorelResizer/"), Type::folder, {}, 0, {}, 0755},
                                   {QStringLiteral("QuorelResizer/entry"), Type::file, "x", 0, {}, c.permissions}}));
        if (c.storedMode) {
            ASSERT_TRUE(setStoredMode(zip, "QuorelResizer/entry", c.storedMode));
        }
        EXPECT_EQ(extract(zip).value_or(QString()), c.refusal);
        const QFileInfo unpacked(QDir(m_out).filePath(QStringLiteral("QuorelResizer/entry")));
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(unpacked.permissions() & QFile::ExeOwner ? 0755 : 0644, c.permissions);
        } else {
            EXPECT_FALSE(unpacked.exists() && !unpacked.isFile());
        }
    }
}

// A zip cannot carry a hard link or a FIFO to libarchive's reader today (it reads a FIFO as a
// file), so those entries are checked as the reader would hand them over.
TEST(PackageEntryCheck, RefusesHardLinksFifosAndSetIdBits)
{
    struct Case {
        const char *name;
        mode_t type;
        mode_t permissions;
        const char *hardlink;
        const char *symlink;
        QString refusal;
    };
    const Case cases[] = {
            {"file", AE_IFREG, 0644, nullptr, nullptr, {}},
            {"folder", AE_IFDIR, 0755, nullptr, nullptr, {}},
            {"link down", AE_IFLNK, 0777, nullptr, "bin/x", {}},
            {"hard link", AE_IFREG, 0644, "QuorelResizer/other", nullptr,
             QStringLiteral("the package holds a hard link (QuorelResizer/e); update not installed.")},
            {"fifo", AE_IFIFO, 0644, nullptr, nullptr,
             QStringLiteral("the package holds a special file (QuorelResizer/e); update not installed.")},
            {"character device", AE_IFCHR, 0644, nullptr, nullptr,
             QStringLiteral("the package holds a special file (QuorelResizer/e); update not installed.")},
            {"set-user-id", AE_IFREG, 04755, nullptr, nullptr,
             QStringLiteral("the package holds a file with set-id bits (QuorelResizer/e); update not installed.")},
            {"set-group-id link", AE_IFLNK, 02777, nullptr, "bin/x",
             QStringLiteral("the package holds a file with set-id bits (QuorelResizer/e); update not installed.")},
            // Packed from a set-group-id folder; unpacked 0755 like every folder.
            {"set-group-id folder", AE_IFDIR, 02755, nullptr, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                  archive_entry_free);
        archive_entry_set_pathname(entry.get(), "QuorelResizer/e");
        archive_entry_set_filetype(entry.get(), c.type);
        archive_entry_set_perm(entry.get(), c.permissions);
        if (c.hardlink)
            archive_entry_set_hardlink(entry.get(), c.hardlink);
        if (c.symlink)
            archive_entry_set_symlink(entry.get(), c.symlink);
        EXPECT_EQ(PackageExtractor::entryRefusal(entry.get()).value_or(QString()), c.refusal);
    }
}

// The entry's name is given to libarchive as a full path before it is written, which frees the
// name it read; a write that then fails still names the entry as the package does.
TEST_F(PackageExtractorTest, AWriteThatFailsNamesTheEntry)
{
    const QString zip = QDir(m_dir.path()).filePath(QStringLiteral("blocked.zip"));
    const QString name = QStringLiteral("QuorelResizer/a-file-that-is-not-a-folder/inside-it-with-a-long-name");
    ASSERT_TRUE(
            writeZip(zip, {{QStringLiteral("QuorelResizer/"), Type::folder, {}, 0, {}, 0755},
                           {QStringLiteral("QuorelResizer/a-file-that-is-not-a-folder"), Type::file, "x", 0, {}, 0644},
                           {name, Type::file, "y", 0, {}, 0644}}));
    const QString refusal = extract(zip).value_or(QString());
    EXPECT_TRUE(refusal.startsWith(QStringLiteral("the package entry cannot be written: "))) << refusal.toStdString();
    EXPECT_TRUE(refusal.endsWith(QStringLiteral(" (") + name + QStringLiteral("); update not installed.")))
            << refusal.toStdString();
}
