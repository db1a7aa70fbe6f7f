#pragma once

#include <QString>

// The upscaler reads PNG, JPEG and WebP and ignores EXIF orientation. Returns `sourcePath` when
// it can be read as is (such an extension and orientation 1 or none); otherwise writes an
// upright, uncompressed `workDir/normalized_input.png` and returns that path.
// Throws UpscaylEngineError::processFailed when the source cannot be decoded or written.
QString prepareBinaryInputIfNeeded(const QString &sourcePath, const QString &workDir);
