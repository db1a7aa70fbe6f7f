/*
 * Turns a pass request into the upscaler's command line and checks that the model it names is on
 * disk. runSingleAIPass makes that check first, so a missing model ends the pass before any child
 * is started. Neither function keeps state between calls.
 */
#include "upscaler/AIPassArguments.h"

#include "upscaler/UpscalerError.h"

#include <QDir>
#include <QFileInfo>

namespace quorel {

QStringList aiPassArguments(const AIPassRequest &request)
{
    QStringList arguments{QStringLiteral("-i"), request.inputPath,
                          QStringLiteral("-o"), request.outputPath,
                          QStringLiteral("-m"), request.modelsPath,
                          QStringLiteral("-n"), request.modelId,
                          QStringLiteral("-z"), QString::number(request.modelScale)};
    // Just one of -s, -w and -r is passed, so a factor and a target size never compete.
    switch (request.resize) {
    case AIPassRequest::Resize::byFactor:
        arguments << QStringLiteral("-s") << QString::number(request.scaleFactor);
        break;
    case AIPassRequest::Resize::toWidth:
        // The + binds tighter than <<, so width, colon and filter form a single argument: width
        // 1920 gives "1920:" followed by the filter name.
        arguments << QStringLiteral("-w") << QString::number(request.targetWidth) + QLatin1Char(':') + request.resizeFilter;
        break;
    case AIPassRequest::Resize::toSize:
        arguments << QStringLiteral("-r")
                  << QString::number(request.targetWidth) + QLatin1Char('x') + QString::number(request.targetHeight)
                             + QLatin1Char(':') + request.resizeFilter;
        break;
    }
    arguments << QStringLiteral("-f") << request.formatFlag << QStringLiteral("-c")
              << QString::number(request.compression);
    if (request.enableTTA)
        arguments << QStringLiteral("-x");
    // "auto" is the request's default and is not passed on; without -g the upscaler picks the
    // device itself.
    if (request.gpuId != QLatin1String("auto"))
        arguments << QStringLiteral("-g") << request.gpuId;
    if (!request.threadConfig.isEmpty())
        arguments << QStringLiteral("-j") << request.threadConfig;
    return arguments;
}

void requireModelFiles(const QString &modelsPath, const QString &modelId)
{
    const QDir folder(modelsPath);
    const QString param = modelId + QStringLiteral(".param");
    const QString weights = modelId + QStringLiteral(".bin");
    // Both must be regular files or links to one; a folder of that name counts as missing.
    if (QFileInfo(folder.filePath(param)).isFile() && QFileInfo(folder.filePath(weights)).isFile())
        return;
    throw UpscalerError::failed(QStringLiteral("Model files for '%1' are missing: put %2 and %3 in %4.")
                                        .arg(modelId, param, weights, QDir::toNativeSeparators(modelsPath)));
}

} // namespace quorel
