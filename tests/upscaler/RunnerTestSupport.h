#pragma once

#include "JobErrorPrinter.h"

#include "upscaler/JobToken.h"
#include "upscaler/UpscalerError.h"
#include "upscaler/AIPassRequest.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

namespace quorel::test {

struct ProgressReport {
    double fraction = 0.0;
    QString stage;
    bool onGuiThread = false;
};

struct PassOutcome {
    std::optional<UpscalerError> error; // none on success
    QList<ProgressReport> reports;
    // Live children of this process when the token was cancelled, and the confinement lines
    // (NoNewPrivs, Seccomp, Seccomp_filters) of their /proc status then, in the same order.
    std::vector<int> childrenAtCancel;
    std::vector<QStringList> confinementAtCancel;
};

// When the GUI thread cancels the token; never by default.
struct CancelPlan {
    bool onFirstReport = false;
    // As soon as the pass has a live child process.
    bool onChildStarted = false;
};

// Runs runSingleAIPass on a worker thread while this (GUI) thread delivers its progress and
// cancels as planned.
PassOutcome runPassOnWorker(const AIPassRequest &request, JobToken &token, CancelPlan cancel = {});

// The upscaler's id (its -g argument: the Vulkan loader's order) of the first CPU device, such as
// llvmpipe, so that a test runs the same on a machine with a GPU; empty when there is none.
QString vulkanCpuDeviceId();

// Pids of the live children of this test process (from /proc).
std::vector<int> childProcessIds();

} // namespace quorel::test
