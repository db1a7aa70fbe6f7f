#pragma once

#include <QString>

// Extensions (lower case) the upscaler both reads and writes: "png", "jpg", "jpeg", "webp".
bool isDirectAIFormat(const QString &extension);

// The upscaler reads PNG, JPEG and WebP and ignores EXIF orientation: true when `sourcePath` can
// be handed over as is (such an extension and orientation 1 or none). Reads the header only.
bool upscalerReadsDirectly(const QString &sourcePath);

// The name of the upright copy inside a work folder.
QString normalizedInputPath(const QString &workDir);

// Decodes `sourcePath` upright and writes it as uncompressed PNG to `outputPath`.
// Throws JobError::processFailed when the source cannot be decoded or written.
void writeNormalizedInput(const QString &sourcePath, const QString &outputPath);

// Returns `sourcePath` when the upscaler reads it directly; otherwise writes
// `normalizedInputPath(workDir)` and returns that path.
QString prepareBinaryInputIfNeeded(const QString &sourcePath, const QString &workDir);
