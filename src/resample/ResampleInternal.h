#pragma once

#include "resample/Resample.h"

namespace quorel::resample::detail {

enum class Path { automatic, portable, avx2 };
enum class Order { automatic, horizontalFirst, verticalFirst };

struct Options {
    int threads = 0;
    Path path = Path::automatic; // automatic honours QUOREL_RESAMPLE_NO_SIMD=1
    Order order = Order::automatic;
};

bool resizeWith(const ImageView &source, const MutableImageView &target, Filter filter, const Options &options);

// True when this build has the AVX2 path and the CPU runs it.
bool avx2Available();

} // namespace quorel::resample::detail
