#pragma once

#include "engine/JobToken.h"
#include "engine/ProgressReporter.h"
#include "resample/Resample.h"
#include "models/ResizerOptions.h"

#include <QString>

#include <functional>

class PreparedReduction;

// Our resampler's kernel for a filter choice.
quorel::resample::Filter resampleFilterFor(ResizeFilter filter);

// Lets a batch overlap its items: `prepared` may hold this item's reduction, made while the
// previous item was encoded, and `encodingStarts` runs once only the encoding is left.
struct PrecisionOverlap {
    PreparedReduction *prepared = nullptr;
    std::function<void()> encodingStarts;
};

// Decodes `inputPath` upright, resamples it to the target size of the options with their filter
// and writes `outputPath` encoded for `targetExtension`. Runs on a worker thread; throws
// JobError. The target is decided from the file header first, so an impossible target
// fails before any pixel is decoded.
void runNativePrecisionResize(const QString &inputPath, const QString &outputPath, const QString &targetExtension,
                              const ResizerOptionValues &options, const JobToken &jobToken,
                              const ProgressCallback &progressCallback, const PrecisionOverlap &overlap = {});
