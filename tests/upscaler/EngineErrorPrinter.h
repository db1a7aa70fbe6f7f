#pragma once

#include "engine/UpscaylEngineError.h"

#include <ostream>

// Failure messages show the error's kind and text instead of its bytes.
inline void PrintTo(const UpscaylEngineError &error, std::ostream *out)
{
    *out << "UpscaylEngineError(" << int(error.kind()) << ", \"" << error.what() << "\")";
}
