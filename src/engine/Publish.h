#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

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

// An item's result file, made without a name in its destination's folder (O_TMPFILE): written
// once, where it is to stay, and gone with its descriptor if the job fails, is cancelled or the
// process is killed before publish() names it.
class UnnamedOutput {
public:
    // Null where the folder's file system cannot make one (some network and FUSE file systems) or
    // /proc is not mounted: the caller writes elsewhere and moves the file. Throws
    // JobError::processFailed with folderWriteError() when the folder refuses.
    static std::unique_ptr<UnnamedOutput> create(const QString &destinationPath);
    ~UnnamedOutput();
    UnnamedOutput(const UnnamedOutput &) = delete;
    UnnamedOutput &operator=(const UnnamedOutput &) = delete;

    int descriptor() const { return m_fd; }
    // Empties the file for another attempt at writing it.
    void reset();
    // What a failed write most likely met: the file system has (next to) no room left.
    bool diskFull() const;
    // Names the file `destinationPath`, on the terms of moveIntoPlace(); the descriptor stays open.
    QString publish(const QString &destinationPath, bool overwrite, const std::function<QString()> &nextFreeDestination);

private:
    explicit UnnamedOutput(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

} // namespace quorel
