#pragma once

namespace quorel {

// The guard library's file name, looked for in the running program's library search path.
inline constexpr char kUpscalerGuardLibrary[] = "libquorel-upscaler-guard.so";
// What the guard writes on the upscaler's stderr before anything else the child can write: armed,
// or the start of a line saying why it could not be, after which the child exits with the status.
inline constexpr char kUpscalerGuardArmedLine[] = "quorel-upscaler-guard: armed\n";
inline constexpr char kUpscalerGuardFailedLine[] = "quorel-upscaler-guard: failed: ";
inline constexpr int kUpscalerGuardFailedStatus = 125;

} // namespace quorel
