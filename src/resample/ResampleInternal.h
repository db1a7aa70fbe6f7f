#pragma once

#include "resample/Resample.h"

namespace quorel::resample::detail {

// Which row operations run: the best the CPU supports, or one chosen so tests and benchmarks can
// compare the two. An AVX2 request falls back to portable where the CPU or build lacks it.
enum class Path { automatic, portable, avx2 };
enum class Order { automatic, horizontalFirst, verticalFirst };

struct Options {
    int threads = 0;
    Path path = Path::automatic;
    Order order = Order::automatic;
};

bool resizeWith(const ImageView &source, const MutableImageView &target, Filter filter, const Options &options);

// True when this build has the AVX2 path and the CPU runs it.
bool avx2Available();

} // namespace quorel::resample::detail
