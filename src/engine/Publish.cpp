#include "engine/Publish.h"

#include "engine/JobError.h"
#include "engine/PathNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <vector>

namespace quorel {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Copies into a hidden file beside the destination, so the last step is a rename on one
// file system and no partial file ever carries the final name. Copied by hand rather than by
// std::filesystem::copy_file, which turns a short write (a full disk) into "Input/output error":
// the user must read what really happened, and where.
QString stageBeside(const QString &resultPath, const QString &destinationPath)
{
    const QFileInfo destination(destinationPath);
    const QString folder = destination.absolutePath();
    const QString staged = QDir(folder).filePath(
            QStringLiteral(".%1.%2.part").arg(destination.fileName(), QUuid::createUuid().toString(QUuid::Id128)));
    const auto failed = [&](int error) { return JobError::processFailed(folderWriteError(folder, error)); };

    const int in = ::open(PathNames::nativePath(resultPath).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw JobError::processFailed(systemError(errno));
    auto closeIn = qScopeGuard([in] { ::close(in); });
    const QByteArray stagedName = PathNames::nativePath(staged);
    const int out = ::open(stagedName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0)
        throw failed(errno);
    bool closed = false;
    auto removeStaged = qScopeGuard([&] {
        if (!closed)
            ::close(out);
        ::unlink(stagedName.constData());
    });
    std::vector<char> buffer(std::size_t(1) << 16);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw JobError::processFailed(systemError(errno));
        if (got == 0)
            break;
        // A short write is not an error yet: the next write of the rest says why it stopped.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, std::size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                throw failed(errno);
            done += put;
        }
    }
    // A network file system may report a full disk only now.
    if (::fsync(out) != 0 && errno != EINVAL && errno != EROFS)
        throw failed(errno);
    closed = true;
    if (::close(out) != 0)
        throw failed(errno);
    removeStaged.dismiss();
    return staged;
}

bool isFolderRefusal(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

} // namespace

QString folderWriteError(const QString &folder, int error)
{
    const QString start = QStringLiteral("Cannot write to the folder \u201C%1\u201D: ").arg(QDir::toNativeSeparators(folder));
    switch (error) {
    case EACCES:
    case EPERM:
        return start + QStringLiteral("you do not have permission. Choose another output folder in Output Settings, "
                                      "or change the folder's permissions.");
    case EROFS:
        return start + QStringLiteral("it is on a read-only disk. Choose another output folder in Output Settings.");
    case ENOSPC:
    case EDQUOT:
        return start + QStringLiteral("the disk is full. Free some space, or choose another output folder in Output "
                                      "Settings.");
    default:
        return start + systemError(error) + QLatin1Char('.');
    }
}

const PublishSystemCalls &PublishSystemCalls::real()
{
    static const PublishSystemCalls calls{[](const char *from, const char *to) {
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    }};
    return calls;
}

int renameWithoutReplacing(const QByteArray &from, const QByteArray &to, const PublishSystemCalls &calls)
{
    if (calls.renameNoReplace(from.constData(), to.constData()) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        return -1;
    if (::link(from.constData(), to.constData()) != 0)
        return -1;
    // The result is in place; a source left behind sits in the work folder or is a staged copy
    // the caller removes.
    ::unlink(from.constData());
    return 0;
}

QString moveIntoPlace(const QString &resultPath, const QString &destinationPath, bool overwrite,
                      const std::function<QString()> &nextFreeDestination, const PublishSystemCalls &calls)
{
    QString source = resultPath;
    QString destination = destinationPath;
    QString staged;
    auto cleanUpStaged = qScopeGuard([&] {
        if (!staged.isEmpty())
            ::unlink(PathNames::nativePath(staged).constData());
    });

    for (int attempt = 0;; ++attempt) {
        const QByteArray from = PathNames::nativePath(source);
        const QByteArray to = PathNames::nativePath(destination);
        const int result =
                overwrite ? ::rename(from.constData(), to.constData()) : renameWithoutReplacing(from, to, calls);
        if (result == 0) {
            if (!staged.isEmpty() && staged != destination)
                ::unlink(PathNames::nativePath(staged).constData());
            staged.clear();
            return destination;
        }
        const int error = errno;
        if (error == EXDEV && staged.isEmpty()) {
            staged = stageBeside(resultPath, destination);
            source = staged;
            continue;
        }
        if (error == EEXIST && !overwrite && attempt < 10000) {
            // Someone took the name after we chose it: take the next free one, never theirs.
            destination = nextFreeDestination();
            continue;
        }
        if (isFolderRefusal(error))
            throw JobError::processFailed(folderWriteError(QFileInfo(destination).absolutePath(), error));
        throw JobError::processFailed(systemError(error));
    }
}

std::unique_ptr<UnnamedOutput> UnnamedOutput::create(const QString &destinationPath)
{
    // Naming the file later goes through its /proc link: linkat(AT_EMPTY_PATH) needs a privilege.
    static const bool procMounted = ::access("/proc/self/fd", X_OK) == 0;
    if (!procMounted)
        return nullptr;
    const QString folder = QFileInfo(destinationPath).absolutePath();
    const int fd = ::open(PathNames::nativePath(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0)
        return std::unique_ptr<UnnamedOutput>(new UnnamedOutput(fd));
    const int error = errno;
    if (isFolderRefusal(error) || error == ENOSPC || error == EDQUOT)
        throw JobError::processFailed(folderWriteError(folder, error));
    return nullptr; // EOPNOTSUPP, EISDIR (a kernel without it), EINVAL: the file system cannot
}

UnnamedOutput::~UnnamedOutput()
{
    ::close(m_fd);
}

void UnnamedOutput::reset()
{
    (void)::ftruncate(m_fd, 0);
    (void)::lseek(m_fd, 0, SEEK_SET);
}

bool UnnamedOutput::diskFull() const
{
    struct statvfs space {};
    constexpr unsigned long long kNextToNothing = 1 << 20;
    return ::fstatvfs(m_fd, &space) == 0
           && (unsigned long long)space.f_bavail * space.f_frsize < kNextToNothing;
}

QString UnnamedOutput::publish(const QString &destinationPath, bool overwrite,
                               const std::function<QString()> &nextFreeDestination)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
    const auto link = [&](const QString &name) {
        return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, PathNames::nativePath(name).constData(),
                        AT_SYMLINK_FOLLOW);
    };
    const auto failure = [](const QString &name, int error) {
        if (isFolderRefusal(error) || error == ENOSPC || error == EDQUOT)
            return JobError::processFailed(folderWriteError(QFileInfo(name).absolutePath(), error));
        return JobError::processFailed(systemError(error));
    };
    QString destination = destinationPath;
    for (int attempt = 0;; ++attempt) {
        if (link(destination) == 0)
            return destination;
        const int error = errno;
        if (error != EEXIST)
            throw failure(destination, error);
        if (!overwrite) {
            if (attempt >= 10000)
                throw failure(destination, error);
            // Someone took the name after we chose it: take the next free one, never theirs.
            destination = nextFreeDestination();
            continue;
        }
        // Replacing: a link cannot, a rename can. The hidden name lives only between the two calls.
        const QFileInfo info(destination);
        const QString staged = QDir(info.absolutePath())
                                       .filePath(QStringLiteral(".%1.%2.part")
                                                         .arg(info.fileName(), QUuid::createUuid().toString(QUuid::Id128)));
        if (link(staged) != 0)
            throw failure(staged, errno);
        const QByteArray stagedName = PathNames::nativePath(staged);
        if (::rename(stagedName.constData(), PathNames::nativePath(destination).constData()) != 0) {
            const int renameError = errno;
            ::unlink(stagedName.constData());
            throw failure(destination, renameError);
        }
        return destination;
    }
}

} // namespace quorel
