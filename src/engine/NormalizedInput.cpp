/*
 * Decodes a source image upright and re-encodes it as PNG at a path the caller picks, turning a
 * failure of either step into a JobError.
 */
#include "engine/NormalizedInput.h"

#include "codec/ImageEncoder.h"
#include "codec/UprightDecoder.h"
#include "engine/JobError.h"

#include <QDir>
#include <QFileInfo>

namespace quorel {

QString normalizedInputPath(const QString &workDir)
{
    return QDir(workDir).filePath(QStringLiteral("normalized_input.png"));
}

void writeNormalizedInput(const QString &sourcePath, const QString &outputPath)
{
    const std::optional<quorel::codec::RgbaImage> image = quorel::codec::decodeUpright(sourcePath);
    if (!image) {
        // This message names the file without its folder; an encoding failure passes on the
        // encoder's own message.
        throw JobError::processFailed(
                QStringLiteral("Could not decode input image '%1'.").arg(QFileInfo(sourcePath).fileName()));
    }
    const quorel::codec::EncodeResult written =
            quorel::codec::encodeImage(*image, outputPath, QStringLiteral("png"), 0.0);
    if (!written.ok)
        throw JobError::processFailed(written.message);
}

} // namespace quorel
