#pragma once

#include <QString>

#include <optional>

struct archive_entry;

namespace quorel {

// Unpacks a release zip with libarchive into a folder, taking only regular files, folders and
// symlinks that stay inside it, no program with a set-id bit.
namespace PackageExtractor {

struct Limits {
    qint64 maxPackageBytes = qint64(1) << 30; // the downloaded package, whatever its server states
    qint64 maxTotalBytes = qint64(4) << 30;   // an honest bundle is a few hundred MB
    qint64 maxEntries = 100000;
};

// Reads the package from the open `packageFd` (from its start; the caller keeps the descriptor),
// so that what is unpacked is what was verified through the same descriptor.
// Empty on success, else what went wrong (it completes "Auto-update failed: ").
std::optional<QString> extractZip(int packageFd, const QString &destinationFolder, const Limits &limits = {});

// Why `entry`, as the archive reader hands it over, may not be unpacked: a path or a link that
// leads out, a hard link, anything but a file, folder or symlink, a set-id file. Empty when it may.
std::optional<QString> entryRefusal(archive_entry *entry);

// The first folder under `root`, in walk order, holding an executable regular file
// "bin/quorel-resizer"; empty when there is none.
QString findBundle(const QString &root);

} // namespace PackageExtractor

} // namespace quorel
