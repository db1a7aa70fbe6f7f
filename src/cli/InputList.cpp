/*
 * Turns the paths of a batch into entries that each know their source file and the folder it
 * counts as found under. readInputList() reads a list into absolute paths, and expandInputs()
 * replaces folders by the images below them. Names are carried as bytes through PathNames, since a
 * file name on disk need not be valid UTF-8. The root chosen for an entry decides its
 * relativePath(), which the batch uses for sharding and output folders.
 */
#include "cli/InputList.h"

#include "engine/PathNames.h"
#include "models/ResizerOptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace quorel {

QString InputEntry::relativePath() const
{
    // With root /data, /data/sub/p.jpg gives sub/p.jpg; with its own folder as root it gives just
    // p.jpg.
    return QDir(rootFolder).relativeFilePath(sourcePath);
}

std::optional<QStringList> readInputList(const QString &listPath, bool nulSeparated, QString &error)
{
    const bool fromStdin = listPath == QLatin1String("-");
    QFile file;
    bool opened = false;
    // A folder is ruled out before opening, so the message can say so instead of relying on an
    // error from the open.
    const std::optional<PathNames::FileStatus> status = fromStdin ? std::nullopt : PathNames::fileStatus(listPath);
    const bool isFolder = status && status->isDir;
    QString reason = QStringLiteral("is a folder");
    if (fromStdin)
        opened = file.open(stdin, QIODevice::ReadOnly);
    else if (!isFolder && !(opened = PathNames::openForReading(file, listPath)))
        reason = QString::fromLocal8Bit(std::strerror(errno));
    if (!opened) {
        error = QStringLiteral("cannot read the list %1: %2").arg(listPath, fromStdin ? file.errorString() : reason);
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns what it got before a failure, so without this check a cut-off list would
    // pass as a complete one.
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read the list %1: %2").arg(listPath, file.errorString());
        return std::nullopt;
    }
    const QDir base(listFolderOf(listPath));
    const char separator = nulSeparated ? '\0' : '\n';
    QStringList paths;
    qsizetype lineNumber = 0;
    // A separator at the end of the list yields one empty last piece, which the blank test below
    // drops.
    for (QByteArray line : bytes.split(separator)) {
        ++lineNumber;
        if (!nulSeparated) {
            if (line.endsWith('\r'))
                line.chop(1);
            // A NUL cannot be part of a path: the list was written for --null, or is not a list.
            if (line.contains('\0')) {
                error = QStringLiteral("%1 line %2 holds a NUL; NUL-separated lists need --null")
                                .arg(listPath)
                                .arg(lineNumber);
                return std::nullopt;
            }
        }
        // Trimming is only for the test; spaces at either end of a name are kept.
        if (line.trimmed().isEmpty())
            continue;
        // The bytes as they are: QFile::decodeName would make a stray byte U+FFFD, another name.
        paths << QDir::cleanPath(base.absoluteFilePath(PathNames::pathFromNative(line)));
    }
    return paths;
}

QString listFolderOf(const QString &listPath)
{
    return listPath == QLatin1String("-") ? workingFolder()
                                          : QFileInfo(QDir(workingFolder()).absoluteFilePath(listPath)).absolutePath();
}

QString workingFolder()
{
    // QDir::currentPath() decodes the bytes lossily when they are not UTF-8.
    char buffer[PATH_MAX];
    // getcwd() fails when the folder was removed or its path does not fit the buffer; Qt's answer
    // is then the fallback.
    if (::getcwd(buffer, sizeof buffer))
        return PathNames::pathFromNative(QByteArray(buffer));
    return QDir::currentPath();
}

std::vector<InputEntry> expandInputs(const QStringList &absolutePaths, const QString &listFolder)
{
    // The closing slash keeps /data/set from matching /data/settings/a.png.
    const QString listPrefix = listFolder.isEmpty() ? QString() : QDir::cleanPath(listFolder) + QLatin1Char('/');
    namespace fs = std::filesystem;
    std::vector<InputEntry> entries;
    for (const QString &path : absolutePaths) {
        // Names are bytes (PathNames): Qt's file classes would not find a name that is not UTF-8.
        // Anything that is not a folder, a missing path included, is an item; the job then says
        // why it could not be read, as for a path on the command line.
        const QFileInfo info(path);
        const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(path);
        if (!status || !status->isDir) {
            const bool listed = !listPrefix.isEmpty() && path.startsWith(listPrefix);
            entries.push_back({path, listed ? listPrefix.chopped(1) : info.absolutePath(), {}});
            continue;
        }
        // Collected and sorted per folder, so the named paths keep their given order among
        // themselves.
        QStringList found;
        std::error_code error;
        // The error_code overload reports a failure instead of throwing, and subfolders without
        // read permission are passed over.
        fs::recursive_directory_iterator it(fs::path(PathNames::nativePath(path).toStdString()),
                                            fs::directory_options::skip_permission_denied, error);
        if (error) {
            // The folder itself becomes the entry, so the failure shows up as an item and not as a
            // silently empty folder.
            entries.push_back({path, info.absolutePath(), QString::fromStdString(error.message())});
            continue;
        }
        // A walk that fails partway ends here, and the images found until then are kept.
        for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (error)
                break;
            const fs::directory_entry &entry = *it;
            if (entry.path().filename().native().starts_with('.')) {
                // Skipping a hidden folder's own entry is not enough: without this call the next
                // increment would descend into it.
                if (entry.is_directory(error) && !entry.is_symlink(error))
                    it.disable_recursion_pending();
                continue;
            }
            // is_regular_file() follows links, so a link to an image has to be ruled out
            // separately.
            if (!entry.is_regular_file(error) || entry.is_symlink(error))
                continue;
            const QString file = PathNames::pathFromNative(QByteArray::fromStdString(entry.path().native()));
            const QString extension = PathNames::pathExtension(QFileInfo(file).fileName()).toLower();
            if (ResizerOptions::supportedExtensions().contains(extension))
                found << file;
        }
        // Directory order is unspecified; sorting makes runs repeatable.
        std::sort(found.begin(), found.end());
        // The named folder is the root for files at any depth, so /data/set/x/a.png found under
        // /data/set has the relative path x/a.png.
        const QString root = QDir::cleanPath(path);
        for (const QString &file : found)
            entries.push_back({file, root, {}});
    }
    return entries;
}

} // namespace quorel
