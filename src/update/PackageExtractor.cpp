#include "update/PackageExtractor.h"

#include <archive.h>
#include <archive_entry.h>

#include <QByteArray>

#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorel {

namespace fs = std::filesystem;

namespace PackageExtractor {

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A relative path that stays below its root once "." and ".." are applied; nothing absolute.
bool staysInside(const fs::path &relative)
{
    if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
        return false;
    // Depth below the root after each part: "a/../b" runs 1, 0, 1 and passes, while "a/../../b"
    // reaches -1 and is refused, even though it comes down again.
    int depth = 0;
    for (const fs::path &part : relative) {
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (part != "." && !part.empty()) {
            // An empty part comes from a trailing slash, as in "bin/", and adds no depth.
            ++depth;
        }
    }
    return true;
}

// A link may only lead down from its own folder. Checking ".." against the lexical path is not
// enough: "s -> .." then "t -> s/.." climbs out through a link made earlier, and the bundle needs
// no link upwards at all.
bool leadsDownward(const fs::path &target)
{
    if (target.empty() || target.is_absolute() || target.has_root_name() || target.has_root_directory())
        return false;
    // This refuses even "a/../b", since "a" may itself be a link and ".." would then start from
    // its target.
    for (const fs::path &part : target)
        if (part == "..")
            return false;
    return true;
}

QString entryError(const QString &what, const QByteArray &name)
{
    return what + QStringLiteral(" (") + QString::fromUtf8(name) + QStringLiteral("); update not installed.");
}

} // namespace

std::optional<QString> entryRefusal(archive_entry *entry)
{
    const QByteArray name(archive_entry_pathname(entry));
    if (!staysInside(fs::path(name.toStdString()).lexically_normal()))
        return entryError(QStringLiteral("the package holds a path outside its folder"), name);
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
        const char *target = archive_entry_symlink(entry);
        if (!target || !leadsDownward(fs::path(target)))
            return entryError(QStringLiteral("the package holds a link out of its folder"), name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        return entryError(QStringLiteral("the package holds a special file"), name);
    }
    if (archive_entry_hardlink(entry))
        return entryError(QStringLiteral("the package holds a hard link"), name);
    // Root unpacks the package: a set-id program, even one whose bits would be masked off on the
    // way, was not made by our packaging. (A folder's set-group-id bit only comes from the folder
    // it was packed in, and every folder is written 0755.)
    if (type != AE_IFDIR && (archive_entry_perm(entry) & (S_ISUID | S_ISGID)))
        return entryError(QStringLiteral("the package holds a file with set-id bits"), name);
    return std::nullopt;
}

// Security-critical: the archive is signed, but its entries are still checked one by one.
std::optional<QString> extractZip(int packageFd, const QString &destinationFolder, const Limits &limits)
{
    ReadArchive reader(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(reader.get());
    if (::lseek(packageFd, 0, SEEK_SET) != 0 || archive_read_open_fd(reader.get(), packageFd, 1 << 16) != ARCHIVE_OK)
        return QStringLiteral("the package is not a readable zip archive; update not installed.");

    WriteArchive writer(archive_write_disk_new(), archive_write_free);
    // No owners, no set-id bits, no ACLs or attributes; libarchive also refuses ".." and writing
    // through symlinks on its own, a second line behind the checks below. (Absolute paths are
    // refused below: each entry is written under the destination by its absolute name.)
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS
                                                         | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    const fs::path root = fs::path(destinationFolder.toStdString());
    qint64 totalBytes = 0;
    qint64 entries = 0;
    archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return QStringLiteral("the package is damaged (%1); update not installed.")
                    .arg(QString::fromUtf8(archive_error_string(reader.get())));
        if (++entries > limits.maxEntries)
            return QStringLiteral("the package holds too many files; update not installed.");

        if (const std::optional<QString> refusal = entryRefusal(entry))
            return refusal;
        // Copied: setting the full path below frees the text archive_entry_pathname() points to,
        // and the messages after it still name the entry.
        const QByteArray name = QByteArray(archive_entry_pathname(entry));
        const fs::path relative = fs::path(name.toStdString()).lexically_normal();
        const mode_t type = archive_entry_filetype(entry);

        archive_entry_set_pathname(entry, (root / relative).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (type == AE_IFDIR)
            archive_entry_set_perm(entry, 0755);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return entryError(QStringLiteral("the package entry cannot be written: %1")
                                      .arg(QString::fromUtf8(archive_error_string(writer.get()))),
                              name);
        if (type == AE_IFREG) {
            // Count what is really inflated, not what the header claims.
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF)
                    break;
                if (r != ARCHIVE_OK)
                    return QStringLiteral("the package is damaged (%1); update not installed.")
                            .arg(QString::fromUtf8(archive_error_string(reader.get())));
                totalBytes += qint64(size);
                if (totalBytes > limits.maxTotalBytes)
                    return QStringLiteral("the package unpacks to more than %1 bytes; update not installed.")
                            .arg(limits.maxTotalBytes);
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return entryError(QStringLiteral("the package entry cannot be written: %1")
                                              .arg(QString::fromUtf8(archive_error_string(writer.get()))),
                                      name);
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return entryError(QStringLiteral("the package entry cannot be written: %1")
                                      .arg(QString::fromUtf8(archive_error_string(writer.get()))),
                              name);
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return QStringLiteral("the package cannot be unpacked (%1); update not installed.")
                .arg(QString::fromUtf8(archive_error_string(writer.get())));
    return std::nullopt;
}

// Returns the first folder in the walk that holds bin/quorel-resizer, or an empty string if there
// is none or the walk fails. A folder is tested before its contents. The root itself is not a
// candidate: root/app/bin/quorel-resizer gives root/app, but root/bin/quorel-resizer alone gives
// nothing.
QString findBundle(const QString &rootText)
{
    std::error_code ec;
    const fs::path root(rootText.toStdString());
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec)
        return {};
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return {};
        // is_directory() follows links, so a link to a folder needs the second test to be skipped.
        if (!it->is_directory(ec) || it->is_symlink(ec))
            continue;
        const fs::path bin = it->path() / "bin";
        const fs::path executable = bin / "quorel-resizer";
        // symlink_status() describes a link itself, not its target, so a linked bin folder or
        // executable does not match. A missing path just yields a status that fails the tests
        // below.
        const fs::file_status binStatus = fs::symlink_status(bin, ec);
        const fs::file_status exeStatus = fs::symlink_status(executable, ec);
        if (fs::is_directory(binStatus) && fs::is_regular_file(exeStatus)
            && (exeStatus.permissions() & fs::perms::owner_exec) != fs::perms::none)
            return QString::fromStdString(it->path().string());
    }
    return {};
}

} // namespace PackageExtractor

} // namespace quorel
