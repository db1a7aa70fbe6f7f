#include "engine/WorkFolder.h"

#include "engine/JobError.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorel {

namespace {

constexpr char kPrefix[] = "quorel_work_";

// A process as the name records it: its pid, when it started (clock ticks since boot, so a reused
// pid is told apart) and its pid namespace (a pid means nothing in another one).
struct Owner {
    qint64 pid = 0;
    qint64 startTicks = 0;
    qint64 pidNamespace = 0;

    QByteArray tag() const
    {
        return QByteArray::number(pid) + '-' + QByteArray::number(startTicks) + '-' + QByteArray::number(pidNamespace);
    }
};

std::optional<qint64> ownPidNamespace()
{
    struct stat info {};
    if (::stat("/proc/self/ns/pid", &info) != 0)
        return std::nullopt;
    return qint64(info.st_ino);
}

// Field 22 of /proc/<pid>/stat, counted after the command name, which may hold anything.
std::optional<qint64> startTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    const qsizetype end = text.lastIndexOf(')');
    if (end < 0)
        return std::nullopt;
    const QList<QByteArray> fields = text.mid(end + 2).split(' ');
    bool ok = false;
    const qint64 ticks = fields.value(19).toLongLong(&ok); // fields[0] is field 3, the state
    return ok ? std::optional(ticks) : std::nullopt;
}

std::optional<Owner> runningOwner(qint64 pid)
{
    const std::optional<qint64> ticks = startTicks(pid);
    const std::optional<qint64> pidNamespace = ownPidNamespace();
    if (!ticks || !pidNamespace)
        return std::nullopt;
    return Owner{pid, *ticks, *pidNamespace};
}

// The owner a name of ours records; nothing for any other name.
std::optional<Owner> ownerInName(const char *name)
{
    const QByteArray text(name);
    if (!text.startsWith(kPrefix))
        return std::nullopt;
    const QByteArray rest = text.mid(qsizetype(sizeof kPrefix) - 1);
    const qsizetype underscore = rest.indexOf('_');
    if (underscore < 0 || QUuid::fromString(QLatin1StringView(rest.mid(underscore + 1))).isNull())
        return std::nullopt;
    const QList<QByteArray> parts = rest.left(underscore).split('-');
    if (parts.size() != 3)
        return std::nullopt;
    Owner owner;
    bool ok[3] = {};
    owner.pid = parts[0].toLongLong(&ok[0]);
    owner.startTicks = parts[1].toLongLong(&ok[1]);
    owner.pidNamespace = parts[2].toLongLong(&ok[2]);
    if (!ok[0] || !ok[1] || !ok[2] || owner.pid <= 0)
        return std::nullopt;
    return owner;
}

// Whether the recorded owner may still run. Owners in another pid namespace cannot be seen from
// here and are taken to run.
bool mayRun(const Owner &owner)
{
    const std::optional<qint64> pidNamespace = ownPidNamespace();
    if (!pidNamespace || *pidNamespace != owner.pidNamespace)
        return true;
    if (::kill(pid_t(owner.pid), 0) != 0 && errno == ESRCH)
        return false;
    const std::optional<qint64> ticks = startTicks(owner.pid);
    return !ticks || *ticks == owner.startTicks;
}

// Removes everything in the open folder `fd` (which it closes), never following a link: links
// are removed as names, folders are opened without following and emptied in turn.
bool emptyFolder(int fd)
{
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool emptied = true;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            const int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            emptied = child >= 0 && emptyFolder(child) && ::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) == 0 && emptied;
        } else {
            emptied = ::unlinkat(::dirfd(dir), name, 0) == 0 && emptied;
        }
    }
    ::closedir(dir);
    return emptied;
}

} // namespace

QString WorkFolder::newPath()
{
    // A process killed during a job leaves its folder behind; the next one to start a job clears
    // such folders away, once. (Every job names a work folder, even one that makes none.)
    static std::once_flag swept;
    std::call_once(swept, [] { removeStale(QDir::tempPath()); });
    const QString path = newPath(qint64(::getpid()));
    // Without /proc the owner cannot be told: such a folder is never taken for a stale one.
    return !path.isEmpty() ? path
                           : QDir(QDir::tempPath())
                                     .filePath(QLatin1StringView(kPrefix)
                                               + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

QString WorkFolder::newPath(qint64 ownerPid)
{
    const std::optional<Owner> owner = runningOwner(ownerPid);
    if (!owner)
        return {};
    return QDir(QDir::tempPath())
            .filePath(QLatin1StringView(kPrefix) + QString::fromLatin1(owner->tag()) + u'_'
                      + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

// Security-critical: the temporary folder is shared with every local user, any of whom may put
// entries of our name there. Only a real folder of this user is removed, checked through the
// descriptor that is then emptied, so no link and nobody else's folder is ever followed.
int WorkFolder::removeStale(const QString &folder)
{
    const int parent = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return 0;
    DIR *dir = ::fdopendir(parent);
    if (!dir) {
        ::close(parent);
        return 0;
    }
    int removed = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::optional<Owner> owner = ownerInName(entry->d_name);
        if (!owner || mayRun(*owner))
            continue;
        struct stat named {};
        if (::fstatat(::dirfd(dir), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode)
            || named.st_uid != ::geteuid())
            continue;
        const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        if (emptyFolder(fd) && ::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

WorkFolder::WorkFolder(const QString &path)
    : m_path(path)
{
    // Security-critical: the temporary folder is shared with every local user. mkdir() never
    // follows or reuses an existing entry, and 0700 keeps the user's pictures private.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        const int error = errno;
        throw JobError::processFailed(QStringLiteral("Cannot create work folder: ")
                                                + QString::fromLocal8Bit(std::strerror(error)));
    }
    m_created = true;
}

WorkFolder::~WorkFolder()
{
    remove();
}

void WorkFolder::remove()
{
    // Mostly the result has been moved out and the folder is empty: one rmdir, no listing.
    if (m_created && ::rmdir(QFile::encodeName(m_path).constData()) != 0)
        QDir(m_path).removeRecursively();
    m_created = false;
}

} // namespace quorel
