#pragma once

#include "engine/JobError.h"
#include "upscaler/UpscalerError.h"

#include <ostream>

namespace quorel {

// Failure messages show the error's kind and text instead of its bytes.
inline void PrintTo(const JobError &error, std::ostream *out)
{
    *out << "JobError(" << int(error.kind()) << ", \"" << error.what() << "\")";
}

inline void PrintTo(const UpscalerError &error, std::ostream *out)
{
    *out << "UpscalerError(" << (error.isCancellation() ? "cancelled" : "failed") << ", \"" << error.what() << "\")";
}

} // namespace quorel
