#pragma once

#include <cstddef>

namespace quorel::resample::detail {

// Size arithmetic that reports overflow instead of wrapping.
inline bool checkedMul(std::size_t a, std::size_t b, std::size_t &out)
{
    return !__builtin_mul_overflow(a, b, &out);
}

inline bool checkedAdd(std::size_t a, std::size_t b, std::size_t &out)
{
    return !__builtin_add_overflow(a, b, &out);
}

} // namespace quorel::resample::detail
