#include "engine/upscaler/BinaryInput.h"

#include "engine/UpscaylEngineError.h"
#include "engine/codec/ImageEncoder.h"
#include "engine/codec/ImageHeader.h"
#include "engine/codec/UprightDecoder.h"

#include <QDir>
#include <QFileInfo>

bool isDirectAIFormat(const QString &extension)
{
    return extension == QLatin1String("png") || extension == QLatin1String("jpg") || extension == QLatin1String("jpeg")
           || extension == QLatin1String("webp");
}

bool upscalerReadsDirectly(const QString &sourcePath)
{
    if (!isDirectAIFormat(QFileInfo(sourcePath).suffix().toLower()))
        return false;
    const std::optional<quorel::codec::ImageHeader> header = quorel::codec::readImageHeader(sourcePath);
    return !header || header->orientation == 1;
}

QString normalizedInputPath(const QString &workDir)
{
    return QDir(workDir).filePath(QStringLiteral("normalized_input.png"));
}

void writeNormalizedInput(const QString &sourcePath, const QString &outputPath)
{
    const std::optional<quorel::codec::RgbaImage> image = quorel::codec::decodeUpright(sourcePath);
    if (!image) {
        throw UpscaylEngineError::processFailed(
                QStringLiteral("Could not decode input image '%1'.").arg(QFileInfo(sourcePath).fileName()));
    }
    const quorel::codec::EncodeResult written =
            quorel::codec::encodeImage(*image, outputPath, QStringLiteral("png"), 0.0);
    if (!written.ok)
        throw UpscaylEngineError::processFailed(written.message);
}

QString prepareBinaryInputIfNeeded(const QString &sourcePath, const QString &workDir)
{
    if (upscalerReadsDirectly(sourcePath))
        return sourcePath;
    QDir().mkpath(workDir);
    const QString normalized = normalizedInputPath(workDir);
    writeNormalizedInput(sourcePath, normalized);
    return normalized;
}
