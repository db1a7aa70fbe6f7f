#include "engine/WorkFolder.h"

#include "engine/JobError.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace quorel {

QString WorkFolder::newPath()
{
    return QDir(QDir::tempPath())
            .filePath(QStringLiteral("quorel_work_") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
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
