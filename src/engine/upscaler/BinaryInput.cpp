/*
 * Gives the upscaler a path it can read: the source itself when its suffix and orientation allow,
 * otherwise a decoded, upright PNG copy in the work folder.
 */
#include "engine/upscaler/BinaryInput.h"

#include "engine/UpscaylEngineError.h"
#include "engine/codec/ImageEncoder.h"
#include "engine/codec/ImageFormat.h"
#include "engine/codec/ImageHeader.h"
#include "engine/codec/UprightDecoder.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool upscalerReadsDirectly(const QString &sourcePath)
{
    // The suffix is tested first, so other formats go to decoding without a header read.
    if (!quorel::codec::upscalerHandlesDirectly(QFileInfo(sourcePath).suffix()))
        return false;
    const std::optional<quorel::codec::ImageHeader> header = quorel::codec::readImageHeader(sourcePath);
    // An unreadable header does not force a copy; the file is passed on unchanged. Orientation 6,
    // for example, does force one.
    return !header || header->orientation == 1;
}

} // namespace

QString prepareBinaryInputIfNeeded(const QString &sourcePath, const QString &workDir)
{
    if (upscalerReadsDirectly(sourcePath))
        return sourcePath;

    const std::optional<quorel::codec::RgbaImage> image = quorel::codec::decodeUpright(sourcePath);
    if (!image) {
        throw UpscaylEngineError::processFailed(
                QStringLiteral("Could not decode input image '%1'.").arg(QFileInfo(sourcePath).fileName()));
    }
    QDir().mkpath(workDir);
    // The name is fixed, so jobs running at the same time need separate work folders or they would
    // overwrite each other's input.
    const QString normalized = QDir(workDir).filePath(QStringLiteral("normalized_input.png"));
    const quorel::codec::EncodeResult written =
            quorel::codec::encodeImage(*image, normalized, QStringLiteral("png"), 0.0);
    if (!written.ok)
        throw UpscaylEngineError::processFailed(written.message);
    return normalized;
}
