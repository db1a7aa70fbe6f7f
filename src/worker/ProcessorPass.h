#pragma once

#include "engine/JobPlan.h"
#include "engine/PathNames.h"
#include "upscaler/ProgressReporter.h"

#include <QString>

namespace quorel::worker {

// Runs the processor engine once on a tiny model, before lock-down: its set-up reads the
// processor's description and starts its thread pool, which a confined worker could no longer do.
void warmUpProcessorEngine();

// Runs the plan's pass `index` with our own engine: its input, model files and output are the
// worker's confined files, named as the pass names them. The output is a PNG for the next step,
// or, when the pass writes the plan's result, that result in the plan's format with its metadata.
// `threads` 0: all this process may use. The model stays loaded for the next pass that uses the
// same files with the same options. Throws JobError. Returns the result's note.
QString runProcessorPass(const JobPlan &plan, int index, int threads, const PathNames::ConfinedFiles &files,
                         const ProgressCallback &progress);

} // namespace quorel::worker
