/*
 * Filters 16-bit RGBA rows in plain scalar code, with each pixel held as four doubles while it is
 * summed. Samples enter through premultiply or verticalFromSamples, which both weight colour by
 * alpha, and leave through finish, which divides it out again. The kernels keep no state between
 * calls and are reached through the table returned at the end.
 */
#include "resample/RowOps.h"

#include <cstddef>

namespace quorel::resample::detail {

namespace {

// Converting before multiplying matters: 65535 * 65535 = 4294836225 overflows int but is exact in
// a double.
void premultiply(const std::uint16_t *source, double *target, int pixels)
{
    for (int i = 0; i < pixels; ++i) {
        const double a = double(source[4 * i + 3]);
        target[4 * i + 0] = double(source[4 * i + 0]) * a;
        target[4 * i + 1] = double(source[4 * i + 1]) * a;
        target[4 * i + 2] = double(source[4 * i + 2]) * a;
        target[4 * i + 3] = a * 65535.0;
    }
}

void horizontalRow(const double *source, double *target, int targetPixels, const AxisCoefficients &axis)
{
    const std::size_t weightStride = std::size_t(axis.stride);
    for (int x = 0; x < targetPixels; ++x) {
        const Contributors c = axis.contributors[std::size_t(x)];
        const float *w = axis.weights.data() + std::size_t(x) * weightStride;
        const double *p = source + std::size_t(c.first) * 4;
        double sums[4][4] = {};
        // With six taps, sums[0] takes taps 0 and 4, sums[1] takes 1 and 5, and sums[2] and
        // sums[3] take one each; unused sums stay zero.
        for (int k = 0; k < c.count; ++k) {
            double *s = sums[k & 3];
            const double weight = w[k];
            for (int ch = 0; ch < 4; ++ch)
                s[ch] += weight * p[4 * k + ch];
        }
        for (int ch = 0; ch < 4; ++ch)
            target[4 * x + ch] = (sums[0][ch] + sums[1][ch]) + (sums[2][ch] + sums[3][ch]);
    }
}

void horizontal(const double *const *sources, double *const *targets, int rows, int targetPixels,
                const AxisCoefficients &axis)
{
    for (int r = 0; r < rows; ++r)
        horizontalRow(sources[r], targets[r], targetPixels, axis);
}

void vertical(const double *const *rows, const float *weights, int count, double *target, int pixels)
{
    const std::size_t n = std::size_t(pixels) * 4;
    for (std::size_t i = 0; i < n; ++i)
        target[i] = 0.0;
    // Taps are the outer loop, so target holds the running sums and must not overlap any input
    // row.
    for (int k = 0; k < count; ++k) {
        const double w = weights[k];
        const double *row = rows[k];
        for (std::size_t i = 0; i < n; ++i)
            target[i] += w * row[i];
    }
}

void verticalFromSamples(const std::uint16_t *const *rows, const float *weights, int count, double *target, int pixels)
{
    const std::size_t n = std::size_t(pixels) * 4;
    for (std::size_t i = 0; i < n; ++i)
        target[i] = 0.0;
    for (int k = 0; k < count; ++k) {
        const double w = weights[k];
        const std::uint16_t *row = rows[k];
        for (std::size_t i = 0; i < n; i += 4) {
            const double a = double(row[i + 3]);
            // The bracketed product is exact, so only weighting and adding round, giving the same
            // bits as premultiply followed by vertical.
            target[i + 0] += w * (double(row[i + 0]) * a);
            target[i + 1] += w * (double(row[i + 1]) * a);
            target[i + 2] += w * (double(row[i + 2]) * a);
            target[i + 3] += w * (a * 65535.0);
        }
    }
}

// Colour 1000 at alpha 32768 arrives as 32768000 and is scaled by 1/32768 back to 1000.
void finish(const double *source, std::uint16_t *target, int pixels)
{
    for (int i = 0; i < pixels; ++i)
        finishWidePixel(source + 4 * std::size_t(i), target + 4 * std::size_t(i));
}

} // namespace

const WideRowOps &portableWideRowOps()
{
    static const WideRowOps ops{premultiply, horizontal, vertical, verticalFromSamples, finish};
    return ops;
}

} // namespace quorel::resample::detail
