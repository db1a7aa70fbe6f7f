#pragma once

#include "resample/Resample.h"

#include <vector>

namespace quorel::resample::detail {

// Source pixels [first, first + count) feed one output pixel; always inside the source.
struct Contributors {
    int first = 0;
    int count = 0;
};

// One axis' weights, built once per resize and only read afterwards. Output pixel i uses
// weights[i * stride, i * stride + count). Kept compact (one float per tap) so a whole table
// stays in L2 while a row pass streams over it; vector loads may read up to `weightPadding`
// floats past the last weight.
struct AxisCoefficients {
    std::vector<Contributors> contributors;
    std::vector<float> weights;
    int stride = 0; // largest count, in taps
};

inline constexpr int weightPadding = 8;

double filterSupport(Filter filter);
double evaluateFilter(Filter filter, double t);

// Fills `axis` for resampling sourceSize pixels to targetSize pixels. Edge pixels are extended
// outwards (their weight is folded into the edge pixel) and each output's weights sum to 1.
// Returns false when the table's size would overflow. Not for Filter::nearest.
bool buildAxis(int sourceSize, int targetSize, Filter filter, AxisCoefficients &axis);

} // namespace quorel::resample::detail
