#pragma once

#include "upscaler/JobToken.h"
#include "upscaler/ProgressReporter.h"
#include "upscaler/AIPassRequest.h"

#include <chrono>

namespace quorel {

// How long output is still read after the upscaler exits: a grandchild that kept the pipe
// open must not hold the job.
inline constexpr std::chrono::milliseconds kOutputDrainLimit{2000};
// How long a cancelled upscaler may take to stop on SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kTerminateGrace{5000};

// Runs the upscaler once, blocking the calling worker thread until it has exited and been
// reaped. Progress goes to `progress` on the GUI thread. Throws UpscalerError:
// cancelled when the token was cancelled (whatever the exit status), a failure with the
// upscaler's last error line, "AI engine failed (exit code N)." or, for a crash, "AI engine
// crashed (signal N: name)." On any failure a file this pass created at the output path is removed.
// A cancelled upscaler is killed once it has ignored SIGTERM for `terminateGrace`.
void runSingleAIPass(const AIPassRequest &request, JobToken &token, const ProgressCallback &progress,
                     std::chrono::milliseconds terminateGrace = kTerminateGrace);

} // namespace quorel
