#pragma once

#include "engine/JobSettings.h"
#include "gpu/GpuDetection.h"

#include <optional>

namespace quorel {

// The engine an AI job started with `options` runs on, GPU or processor: the user's choice, with
// Automatic resolved against the Vulkan devices the upscaler would see and the one its gpuId names.
// No devices (not listed yet, or a stand-in upscaler) keep Automatic on the upscaler. The job's plan
// and the window both decide here, so the side bar says what a job will do. Header-only: the
// engine's public types do not link the device detection, their users do.
inline AIEngine engineToRun(const JobSettings &options, const std::optional<gpu::VulkanDeviceList> &devices)
{
    return resolvedAIEngine(options.aiEngine,
                            devices && gpu::GpuDetection::upscalerComputesOnProcessor(*devices, options.gpuId));
}

} // namespace quorel
