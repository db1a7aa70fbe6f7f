#include "upscaler/AIPassArguments.h"

#include "engine/TargetGeometry.h"
#include "engine/JobError.h"
#include "codec/ImageFormat.h"
#include "codec/ImageHeader.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace {

void appendResizeArguments(const AIPassRequest &request, QStringList &arguments)
{
    const ResizerOptionValues &options = request.options;
    const QString filter = rawValue(options.resampleFilter);
    if (options.resizeDimensionMode == ResizeDimensionMode::targetWidth) {
        arguments << QStringLiteral("-w")
                  << QString::number(std::max<qint64>(options.targetWidth, 1)) + QLatin1Char(':') + filter;
        return;
    }
    qint64 width = std::max<qint64>(options.targetWidth, 1);
    qint64 height = std::max<qint64>(options.targetHeight, 1);
    // The target follows the user's file, not a normalised or half-enlarged intermediate.
    if (const std::optional<QSizeF> size = quorel::codec::orientedPixelSize(request.originalSourcePath)) {
        const TargetDimensions target = computeTargetDimensions(size->width(), size->height(), options);
        width = target.width;
        height = target.height;
    }
    arguments << QStringLiteral("-r")
              << QString::number(width) + QLatin1Char('x') + QString::number(height) + QLatin1Char(':') + filter;
}

qint64 truncatedCompression(double value)
{
    if (!std::isfinite(value))
        return 0;
    return qint64(std::trunc(std::clamp(value, -1e9, 1e9)));
}

} // namespace

QStringList aiPassArguments(const AIPassRequest &request)
{
    const ResizerOptionValues &options = request.options;
    const UpscaleModel model = selectedModel(options);

    QStringList arguments{QStringLiteral("-i"), request.inputPath,
                          QStringLiteral("-o"), request.outputPath,
                          QStringLiteral("-m"), request.modelsPath,
                          QStringLiteral("-n"), model.id,
                          QStringLiteral("-z"), QString::number(model.baseScale)};

    if (request.applyHybridResize)
        appendResizeArguments(request, arguments);
    else
        arguments << QStringLiteral("-s") << QString::number(options.scaleFactor);

    if (request.isIntermediatePass) {
        arguments << QStringLiteral("-f") << QStringLiteral("png") << QStringLiteral("-c") << QStringLiteral("0");
    } else {
        arguments << QStringLiteral("-f") << quorel::codec::binaryFormatFlag(QFileInfo(request.outputPath).suffix())
                  << QStringLiteral("-c") << QString::number(truncatedCompression(options.compressionQuality));
    }

    if (options.enableTTA)
        arguments << QStringLiteral("-x");
    if (options.gpuId != QLatin1String("auto"))
        arguments << QStringLiteral("-g") << options.gpuId;
    if (!options.threadConfig.isEmpty())
        arguments << QStringLiteral("-j") << options.threadConfig;
    return arguments;
}

void requireModelFiles(const QString &modelsPath, const QString &modelId)
{
    const QDir folder(modelsPath);
    const QString param = modelId + QStringLiteral(".param");
    const QString weights = modelId + QStringLiteral(".bin");
    if (QFileInfo(folder.filePath(param)).isFile() && QFileInfo(folder.filePath(weights)).isFile())
        return;
    throw JobError::processFailed(
            QStringLiteral("Model files for '%1' are missing: put %2 and %3 in %4.")
                    .arg(modelId, param, weights, QDir::toNativeSeparators(modelsPath)));
}
