#pragma once

#include "codec/ImageHeader.h"
#include "engine/JobPlan.h"
#include "engine/OptionEnums.h"
#include "resample/Resample.h"
#include "upscaler/JobToken.h"
#include "upscaler/ProgressReporter.h"

#include <QString>

#include <functional>

namespace quorel {

class PreparedReduction;

// Our resampler's kernel for a filter choice.
quorel::resample::Filter resampleFilterFor(ResizeFilter filter);

// What the user is told when only the first frame or page of `header`'s source is written; empty
// for a still.
QString firstFrameNote(const quorel::codec::ImageHeader &header);

// Lets a batch overlap its items: `prepared` may hold this item's reduction, made while the
// previous item was encoded, and `encodingStarts` runs once only the encoding is left.
struct PrecisionOverlap {
    PreparedReduction *prepared = nullptr;
    std::function<void()> encodingStarts;
};

// Decodes the plan's source upright, resamples it to the plan's target with its filter and
// writes the plan's result file encoded for its extension, with the plan's metadata. Runs on a
// worker thread; throws JobError. Returns what the user should know of the metadata, if anything.
QString runPrecisionResize(const JobPlan &plan, const JobToken &jobToken, const ProgressCallback &progressCallback,
                           const PrecisionOverlap &overlap = {});

} // namespace quorel
