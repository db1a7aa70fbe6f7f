/*
 * Locates the upscaler binary and the models folder by listing candidate paths under the known
 * base folders and taking the first that exists. The bases are gathered afresh at each call and
 * nothing is cached, so a change of current folder can change the answer.
 */
#include "engine/upscaler/UpscalerLocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

std::optional<QString> resolveUpscalerResource(const UpscalerSearchBases &bases, const QString &relativePath)
{
    QStringList candidates;
    if (!bases.executableDir.isEmpty()) {
        const QString share = QDir(bases.executableDir).filePath(QStringLiteral("../share/quorel-resizer"));
        // Tests the folder, not the resource: if the folder exists but lacks the resource, the
        // search still moves on to the later candidates.
        if (QFileInfo(share).isDir())
            candidates << QDir(share).filePath(relativePath);
        candidates << QDir(bases.executableDir).filePath(QStringLiteral("../Resources/") + relativePath);
    }
    if (!bases.workingDir.isEmpty())
        candidates << QDir(bases.workingDir).filePath(QStringLiteral("Resources/") + relativePath);
    if (!bases.sourceDir.isEmpty())
        candidates << QDir(bases.sourceDir).filePath(QStringLiteral("Resources/") + relativePath);

    for (const QString &candidate : std::as_const(candidates)) {
        const QFileInfo info(candidate);
        // With executableDir /usr/bin, "/usr/bin/../share/quorel-resizer/models" comes back as
        // "/usr/share/quorel-resizer/models". Existence is the whole test; whether the binary can
        // be executed is not checked.
        if (info.exists())
            return QDir::cleanPath(info.absoluteFilePath());
    }
    return std::nullopt;
}

UpscalerSearchBases currentUpscalerSearchBases()
{
    UpscalerSearchBases bases;
    // No application object (some tools and tests): that row is simply skipped.
    if (QCoreApplication::instance())
        bases.executableDir = QCoreApplication::applicationDirPath();
    bases.workingDir = QDir::currentPath();
#ifdef QUOREL_SOURCE_DIR
    // The macro must expand to a string literal. Without it sourceDir stays empty and its
    // candidate is left out.
    bases.sourceDir = QStringLiteral(QUOREL_SOURCE_DIR);
#endif
    return bases;
}

std::optional<QString> resolveBinaryURL()
{
    return resolveUpscalerResource(currentUpscalerSearchBases(), QLatin1String(kUpscalerBinaryRelativePath));
}

std::optional<QString> resolveModelsURL()
{
    return resolveUpscalerResource(currentUpscalerSearchBases(), QLatin1String(kUpscalerModelsRelativePath));
}
