#pragma once

#include "engine/EngineJobToken.h"
#include "engine/ProgressReporter.h"
#include "models/ResizerOptions.h"

#include <QString>

// Decodes `inputPath` upright, resamples it to the target size of the options with their filter
// and writes `outputPath` encoded for `targetExtension`. Runs on a worker thread; throws
// UpscaylEngineError. The target is decided from the file header first, so an impossible target
// fails before any pixel is decoded.
void runNativePrecisionResize(const QString &inputPath, const QString &outputPath, const QString &targetExtension,
                              const ResizerOptionValues &options, const EngineJobToken &jobToken,
                              const ProgressCallback &progressCallback);
