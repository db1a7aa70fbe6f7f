/*
 * Decides whether the upscaler can take a source file as it is and otherwise makes an upright PNG
 * copy for it. prepareBinaryInputIfNeeded joins the steps: extension and header are checked first,
 * and only a source that fails there is decoded in full.
 */
#include "upscaler/BinaryInput.h"

#include "engine/JobError.h"
#include "codec/ImageEncoder.h"
#include "codec/ImageFormat.h"
#include "codec/ImageHeader.h"
#include "codec/UprightDecoder.h"

#include <QDir>
#include <QFileInfo>

bool isDirectAIFormat(const QString &extension)
{
    return quorel::codec::upscalerHandlesDirectly(extension);
}

bool upscalerReadsDirectly(const QString &sourcePath)
{
    if (!quorel::codec::upscalerHandlesDirectly(QFileInfo(sourcePath).suffix()))
        return false;
    const std::optional<quorel::codec::ImageHeader> header = quorel::codec::readImageHeader(sourcePath);
    // A header that cannot be read does not force a copy, while orientation 6, say, does.
    return !header || header->orientation == 1;
}

QString normalizedInputPath(const QString &workDir)
{
    // The name is fixed, so two sources prepared in one work folder share this path.
    return QDir(workDir).filePath(QStringLiteral("normalized_input.png"));
}

void writeNormalizedInput(const QString &sourcePath, const QString &outputPath)
{
    const std::optional<quorel::codec::RgbaImage> image = quorel::codec::decodeUpright(sourcePath);
    if (!image) {
        throw JobError::processFailed(
                QStringLiteral("Could not decode input image '%1'.").arg(QFileInfo(sourcePath).fileName()));
    }
    const quorel::codec::EncodeResult written =
            quorel::codec::encodeImage(*image, outputPath, QStringLiteral("png"), 0.0);
    if (!written.ok)
        throw JobError::processFailed(written.message);
}

QString prepareBinaryInputIfNeeded(const QString &sourcePath, const QString &workDir)
{
    if (upscalerReadsDirectly(sourcePath))
        return sourcePath;
    // Made only when a copy is needed; a source read directly leaves no folder behind.
    QDir().mkpath(workDir);
    const QString normalized = normalizedInputPath(workDir);
    writeNormalizedInput(sourcePath, normalized);
    return normalized;
}
