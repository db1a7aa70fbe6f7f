#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace quorel {

// The one system call the move depends on that file systems differ in, so tests can play one
// that lacks it. Returns 0 or -1 with errno set, like the call itself.
struct PublishSystemCalls {
    // rename(2) that fails with EEXIST instead of replacing: renameat2(RENAME_NOREPLACE).
    std::function<int(const char *from, const char *to)> renameNoReplace;

    static const PublishSystemCalls &real();
};

// Like renameNoReplace, falling back to link() + unlink() where the file system does not know
// the flag (NFS, sshfs and other FUSE mounts answer EINVAL): link() refuses an existing name too.
int renameWithoutReplacing(const QByteArray &from, const QByteArray &to, const PublishSystemCalls &calls);

// What the user reads when a file cannot be made in the output folder `folder` (errno `error`): the
// folder and, for a permission, read-only or full-disk failure, what to do about it.
QString folderWriteError(const QString &folder, int error);

// Moves a finished file to its destination. With `overwrite` an existing file there is replaced;
// without it nothing is ever replaced: if the name was taken meanwhile, `nextFreeDestination`
// gives the name to try next. A partial file never appears under the final name, even across
// file systems, and a failed copy leaves no staged file behind. Returns the final path; throws
// JobError::processFailed with the system's description.
QString moveIntoPlace(const QString &resultPath, const QString &destinationPath, bool overwrite,
                      const std::function<QString()> &nextFreeDestination,
                      const PublishSystemCalls &calls = PublishSystemCalls::real());

} // namespace quorel
