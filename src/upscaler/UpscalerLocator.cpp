/*
 * Builds a list of candidate paths from the executable's folder and, in a build tree, the source
 * folder, and returns the first that exists. Nothing is cached: a lookup reads the marker file and
 * tests the candidates afresh, so its answer follows changes on disk. Model lookups add the user's
 * folder in front and may return a folder that lacks the model.
 */
#include "upscaler/UpscalerLocator.h"

#include "engine/ModelFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quorel {

std::optional<QString> resolveUpscalerResource(const UpscalerSearchBases &bases, const QString &relativePath)
{
    QStringList candidates;
    if (!bases.executableDir.isEmpty()) {
        const QString share = QDir(bases.executableDir).filePath(QStringLiteral("../share/quorel-resizer"));
        if (QFileInfo(share).isDir())
            candidates << QDir(share).filePath(relativePath);
        candidates << QDir(bases.executableDir).filePath(QStringLiteral("../Resources/") + relativePath);
    }
    if (!bases.sourceDir.isEmpty())
        candidates << QDir(bases.sourceDir).filePath(QStringLiteral("Resources/") + relativePath);

    for (const QString &candidate : std::as_const(candidates)) {
        const QFileInfo info(candidate);
        // The path still holds ".." here; cleaning turns /usr/bin/../share/quorel-resizer/models
        // into /usr/share/quorel-resizer/models.
        if (info.exists())
            return QDir::cleanPath(info.absoluteFilePath());
    }
    return std::nullopt;
}

UpscalerSearchBases upscalerSearchBasesFor(const QString &executableDir)
{
    UpscalerSearchBases bases;
    bases.executableDir = executableDir;
    if (executableDir.isEmpty())
        return bases;
    QFile marker(QDir(executableDir).filePath(QLatin1String(kBuildTreeMarkerName)));
    if (!QFileInfo(marker.fileName()).isFile() || !marker.open(QIODevice::ReadOnly))
        return bases;
    // Only the first line counts, up to 4096 bytes. Its line end must be trimmed, or the folder
    // test below would fail.
    const QString sourceDir = QString::fromUtf8(marker.readLine(4096)).trimmed();
    // A relative path would depend on the current folder, so it is ignored.
    if (QDir::isAbsolutePath(sourceDir) && QFileInfo(sourceDir).isDir())
        bases.sourceDir = sourceDir;
    return bases;
}

UpscalerSearchBases currentUpscalerSearchBases()
{
    // No application object (some tools and tests): only the rows that need none are left, i.e. none.
    if (!QCoreApplication::instance())
        return {};
    return upscalerSearchBasesFor(QCoreApplication::applicationDirPath());
}

std::optional<QString> resolveBinaryPath()
{
    return resolveUpscalerResource(currentUpscalerSearchBases(), QLatin1String(kUpscalerBinaryRelativePath));
}

std::optional<QString> resolveModelsPath()
{
    return resolveUpscalerResource(currentUpscalerSearchBases(), QLatin1String(kUpscalerModelsRelativePath));
}

QStringList modelSearchFolders()
{
    QStringList folders{ModelFiles::userModelsPath()};
    if (const std::optional<QString> bundled = resolveModelsPath())
        folders << *bundled;
    return folders;
}

std::optional<QString> resolveModelsPathFor(const QString &modelId)
{
    const QStringList folders = modelSearchFolders();
    if (const std::optional<QString> holding = ModelFiles::folderHoldingModel(folders, modelId))
        return holding;
    // The bundled folder is added last and only when found, so with more than one entry the last
    // is the bundled one.
    if (folders.size() > 1)
        return folders.constLast();
    // The user's folder is listed without a check that it exists, so that is tested here.
    if (QFileInfo(folders.constFirst()).isDir())
        return folders.constFirst();
    return std::nullopt;
}

} // namespace quorel
