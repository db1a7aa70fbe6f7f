#include "engine/Publish.h"

#include "engine/JobError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <unistd.h>

namespace quorel {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Copies into a hidden file beside the destination, so the last step is a rename on one
// file system and no partial file ever carries the final name.
QString stageBeside(const QString &resultPath, const QString &destinationPath)
{
    const QFileInfo destination(destinationPath);
    const QString staged = destination.absoluteDir().filePath(
            QStringLiteral(".%1.%2.part").arg(destination.fileName(), QUuid::createUuid().toString(QUuid::Id128)));
    std::error_code error;
    std::filesystem::copy_file(QFile::encodeName(resultPath).toStdString(), QFile::encodeName(staged).toStdString(),
                               std::filesystem::copy_options::none, error);
    if (error) {
        QFile::remove(staged);
        throw JobError::processFailed(QString::fromStdString(error.message()));
    }
    return staged;
}

} // namespace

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
            QFile::remove(staged);
    });

    for (int attempt = 0;; ++attempt) {
        const QByteArray from = QFile::encodeName(source);
        const QByteArray to = QFile::encodeName(destination);
        const int result =
                overwrite ? ::rename(from.constData(), to.constData()) : renameWithoutReplacing(from, to, calls);
        if (result == 0) {
            if (!staged.isEmpty() && QFileInfo::exists(staged) && staged != destination)
                QFile::remove(staged);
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
        throw JobError::processFailed(systemError(error));
    }
}

} // namespace quorel
