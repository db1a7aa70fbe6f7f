/*
 * Builds the weight table for resampling along one axis from a set of filter kernels. The kernels
 * are plain functions of distance, looked up by filter value in a constant table that pairs each
 * with its support. buildAxis() samples the chosen kernel around each target pixel's centre,
 * folds, trims and normalizes the weights in double, then packs them as floats once the largest
 * tap count is known.
 */
#include "resample/Coefficients.h"

#include "resample/Checked.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

namespace quorel::resample::detail {

namespace {

double sinc(double x)
{
    // Avoids 0 / 0; the limit there is 1.
    if (x == 0.0)
        return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// Piecewise cubic shaped by b and c, even in t and zero from 2 on. With b = 0, c = 0.5 it is 1 at
// t = 0 and 0 at t = 1, so samples pass through unchanged at scale 1. With b = 1, c = 0 it gives
// 2/3 and 1/6 there, which blurs even at scale 1.
double cubic(double b, double c, double t)
{
    t = std::fabs(t);
    if (t < 1.0)
        return ((12.0 - 9.0 * b - 6.0 * c) * t * t * t + (-18.0 + 12.0 * b + 6.0 * c) * t * t + (6.0 - 2.0 * b)) / 6.0;
    if (t < 2.0)
        return ((-b - 6.0 * c) * t * t * t + (6.0 * b + 30.0 * c) * t * t + (-12.0 * b - 48.0 * c) * t
                       + (8.0 * b + 24.0 * c))
                / 6.0;
    return 0.0;
}

} // namespace

namespace {

double lanczos3(double t)
{
    return std::fabs(t) < 3.0 ? sinc(t) * sinc(t / 3.0) : 0.0;
}

double mitchell(double t)
{
    return cubic(1.0 / 3.0, 1.0 / 3.0, t);
}

double catmullRom(double t)
{
    return cubic(0.0, 0.5, t);
}

double cubicBSpline(double t)
{
    return cubic(1.0, 0.0, t);
}

double triangle(double t)
{
    return std::max(0.0, 1.0 - std::fabs(t));
}

// Half-open so that, when enlarging, exactly one source pixel covers each output pixel.
double box(double t)
{
    return t >= -0.5 && t < 0.5 ? 1.0 : 0.0;
}

struct Kernel {
    Filter filter;
    double (*weight)(double t);
    double support; // the kernel is zero beyond ±support at scale 1
};

// One row per filter, in the order of the Filter enumeration.
constexpr Kernel kKernels[] = {
        {Filter::lanczos3, lanczos3, 3.0},     {Filter::mitchell, mitchell, 2.0},
        {Filter::catmullRom, catmullRom, 2.0}, {Filter::cubicBSpline, cubicBSpline, 2.0},
        {Filter::triangle, triangle, 1.0},     {Filter::box, box, 0.5},
        {Filter::nearest, box, 0.5},
};

constexpr bool rowsInEnumOrder()
{
    for (std::size_t i = 0; i < std::size(kKernels); ++i) {
        if (std::size_t(kKernels[i].filter) != i)
            return false;
    }
    return true;
}
// kernel() indexes the table by enum value, so a missing or misplaced row must fail the build.
static_assert(rowsInEnumOrder() && std::size(kKernels) == std::size_t(Filter::nearest) + 1);

const Kernel &kernel(Filter filter)
{
    // A value outside the enumeration falls back to the first row, lanczos3.
    const auto index = std::size_t(filter);
    return index < std::size(kKernels) ? kKernels[index] : kKernels[0];
}

} // namespace

double filterSupport(Filter filter)
{
    return kernel(filter).support;
}

double evaluateFilter(Filter filter, double t)
{
    return kernel(filter).weight(t);
}

// Both sizes must be at least 1: the scale divides by them and the clamps need a last index that
// is not negative.
bool buildAxis(int sourceSize, int targetSize, Filter filter, AxisCoefficients &axis)
{
    const double scale = double(targetSize) / double(sourceSize);
    const double kernelScale = std::min(1.0, scale); // shrinking widens the kernel (antialiasing)
    // Shrinking 4000 pixels to 1000 with lanczos3 gives scale 0.25, radius 3 / 0.25 = 12 and a
    // window of 24 + 2 = 26 taps.
    const double radius = filterSupport(filter) / kernelScale;
    // Every output looks at the same number of candidate taps; +2 covers floor/ceil rounding.
    const double window = std::ceil(2.0 * radius) + 2.0;
    // Checked while still a double, since converting a value too large for int is undefined.
    if (window > double(1 << 30))
        return false;
    const int windowTaps = int(window);

    axis.contributors.assign(std::size_t(targetSize), Contributors{});
    std::vector<double> folded(std::size_t(windowTaps) + 1);

    // First pass: positions and weights in double, to learn the stride; the second stores floats.
    std::vector<double> all;
    std::size_t allSize = 0;
    if (!checkedMul(std::size_t(targetSize), std::size_t(windowTaps), allSize))
        return false;
    all.resize(allSize);

    int stride = 1;
    for (int i = 0; i < targetSize; ++i) {
        // Pixel centres lie half a pixel in, hence the two 0.5 shifts. At scale 0.25, output 0 is
        // centred on 0.5 / 0.25 - 0.5 = 1.5, so with radius 12 its taps run from -11 to 14.
        const double centre = (i + 0.5) / scale - 0.5;
        const long long lo = (long long)std::floor(centre - radius);
        const long long hi = (long long)std::ceil(centre + radius);
        // Clamped indices are contiguous and non-decreasing, so fold edge taps into the edge pixel.
        const long long firstIndex = std::clamp<long long>(lo, 0, sourceSize - 1);
        const long long lastIndex = std::clamp<long long>(hi, 0, sourceSize - 1);
        const int span = int(lastIndex - firstIndex + 1);
        std::fill_n(folded.begin(), span, 0.0);
        for (long long s = lo; s <= hi; ++s) {
            const double w = evaluateFilter(filter, (double(s) - centre) * kernelScale);
            // In that example taps -11 to -1 all add to index 0, so 26 taps fold into a span of
            // 15.
            const long long index = std::clamp<long long>(s, 0, sourceSize - 1);
            folded[std::size_t(index - firstIndex)] += w;
        }
        // Drop negligible taps at both ends (sinc zeros come out as ~1e-17, not 0).
        int begin = 0;
        int end = span;
        while (begin < end && std::fabs(folded[std::size_t(begin)]) < 1e-12)
            ++begin;
        while (end > begin && std::fabs(folded[std::size_t(end - 1)]) < 1e-12)
            --end;
        double sum = 0.0;
        for (int k = begin; k < end; ++k)
            sum += folded[std::size_t(k)];
        double *out = all.data() + std::size_t(i) * std::size_t(windowTaps);
        Contributors &c = axis.contributors[std::size_t(i)];
        if (end == begin || std::fabs(sum) < 1e-9) {
            // Cannot happen for the kernels above; keep a sane result anyway.
            c.first = int(std::clamp<long long>((long long)std::floor(centre + 0.5), 0, sourceSize - 1));
            c.count = 1;
            out[0] = 1.0;
        } else {
            c.first = int(firstIndex) + begin;
            c.count = end - begin;
            // Dividing by the sum keeps the brightness of flat areas, also after folding and
            // trimming.
            for (int k = begin; k < end; ++k)
                out[k - begin] = folded[std::size_t(k)] / sum;
        }
        stride = std::max(stride, c.count);
    }

    std::size_t weightCount = 0;
    if (!checkedMul(std::size_t(targetSize), std::size_t(stride), weightCount)
            || !checkedAdd(weightCount, std::size_t(weightPadding), weightCount))
        return false;
    axis.stride = stride;
    // The padding floats stay zero; they only keep vector loads at the last weights inside the
    // buffer.
    axis.weights.assign(weightCount, 0.0f);
    for (int i = 0; i < targetSize; ++i) {
        const double *in = all.data() + std::size_t(i) * std::size_t(windowTaps);
        float *out = axis.weights.data() + std::size_t(i) * std::size_t(stride);
        for (int k = 0; k < axis.contributors[std::size_t(i)].count; ++k)
            out[k] = float(in[k]);
    }
    return true;
}

} // namespace quorel::resample::detail
