/*
 * Works out where a job's result goes by joining a folder, a stem made of the source name and the
 * cleaned suffix, and the extension that resolvedExtension picks. It then probes the disk for a
 * free name, unless overwriting is allowed.
 */
#include "engine/OutputNaming.h"

#include "engine/PathNames.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace quorel {

namespace {

// A dangling link counts as taken too: replacing it would be replacing something of the user's.
bool somethingExistsAt(const QString &path)
{
    struct stat info {};
    // lstat looks at the link itself; stat would fail on a dangling one and make its name seem
    // free.
    return ::lstat(PathNames::nativePath(path).constData(), &info) == 0;
}

} // namespace

QString sanitizedSuffix(const QString &suffix)
{
    QString safe = suffix;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    safe.replace(QLatin1Char(':'), QLatin1Char('_'));
    return safe;
}

QString numberedDestinationPath(const QString &folder, const QString &stem, const QString &extension, qint64 n)
{
    return QDir(folder).filePath(stem + QLatin1Char('_') + QString::number(n) + QLatin1Char('.') + extension);
}

QUrl computeDestinationURL(const QString &sourcePath, const JobSettings &options)
{
    const QFileInfo source(sourcePath);
    const QString fileName = source.fileName();
    const QString extension =
        resolvedExtension(options.outputFormat, PathNames::pathExtension(fileName), options.mode);
    // A custom destination with an empty path falls back to the source's folder.
    const QString folder =
        options.outputDestination == OutputDestination::customFolder && !options.customFolderPath.isEmpty()
            ? options.customFolderPath
            : source.absolutePath();
    const QString stem = PathNames::deletingPathExtension(fileName) + sanitizedSuffix(options.fileSuffix);

    const QString first = QDir(folder).filePath(stem + QLatin1Char('.') + extension);
    if (options.overwriteExisting || !somethingExistsAt(first))
        return QUrl::fromLocalFile(first);
    // If photo_enhanced.png and photo_enhanced_1.png are taken, n = 1 fails and n = 2 returns
    // photo_enhanced_2.png. The loop has no upper limit.
    for (qint64 n = 1;; ++n) {
        const QString candidate = numberedDestinationPath(folder, stem, extension, n);
        if (!somethingExistsAt(candidate))
            return QUrl::fromLocalFile(candidate);
    }
}

} // namespace quorel
