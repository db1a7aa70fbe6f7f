#pragma once

#include "codec/ImageEncoder.h"
#include "upscaler/JobToken.h"
#include "engine/JobPlan.h"
#include "engine/PrecisionResize.h"
#include "upscaler/ProgressReporter.h"

#include <QString>

namespace quorel {

// The stages of one job, run in order on its worker inside the plan's work folder. Each throws
// JobError; none reports progress beyond the texts and values it always reported. A step that
// returns text returns what the user should know of the result's metadata, if anything.

// Precision mode: decode, resample and encode into the plan's result file, with its metadata.
QString runPrecisionStep(const JobPlan &plan, const JobToken &token, const ProgressCallback &progress,
                      const PrecisionOverlap &overlap = {});

// AI modes: the upright input copy when needed, then every pass in order. Passes for the
// processor engine run only in a worker: here they fail the item.
void runAIPassesStep(const JobPlan &plan, JobToken &token, const ProgressCallback &progress);

// What the bar says as pass `index` of the plan starts.
void reportPassStart(const JobPlan &plan, qsizetype index, const ProgressCallback &progress);

// AI modes: the last pass's PNG converted to the target format, when the plan asks for it, with
// the plan's metadata; otherwise the metadata merged into the last pass's own file, in place when
// that file is the plan's result, else written to the result.
QString runTranscodeStep(const JobPlan &plan);

// Decodes a finished AI result upright and encodes it for another extension, with `metadata`.
quorel::codec::EncodeResult transcodeImage(const QString &fromPath, const QString &toPath,
                                           const QString &targetExtension, double compression,
                                           const quorel::codec::MetadataBlocks *metadata = nullptr);

} // namespace quorel
