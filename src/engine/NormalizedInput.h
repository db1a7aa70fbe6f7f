#pragma once

#include <QString>

namespace quorel {

// The name of the upright copy the upscaler reads inside a work folder, for sources it cannot read
// as they are (other formats, or stored turned: it ignores EXIF orientation).
QString normalizedInputPath(const QString &workDir);

// Decodes `sourcePath` upright and writes it as uncompressed PNG to `outputPath`.
// Throws JobError::processFailed when the source cannot be decoded or written.
void writeNormalizedInput(const QString &sourcePath, const QString &outputPath);

} // namespace quorel
