/*
 * Plain C++ versions of the row operations a resize is made of, handed out as one table of
 * function pointers. Bytes become floats with colour multiplied by alpha, are weighted along rows
 * and columns in either order, and finish() turns the result back into bytes. The functions keep
 * no state, so several threads can use the table at once on separate target rows.
 */
#include "resample/RowOps.h"

#include <cstddef>

namespace quorel::resample::detail {

namespace {

// Alpha is scaled by 255 so that it has the same range as colour times alpha. For example (200,
// 100, 0, 128) becomes (25600, 12800, 0, 32640), and 25600 / 32640 * 255 gives 200 again.
void premultiply(const std::uint8_t *source, float *target, int pixels)
{
    for (int i = 0; i < pixels; ++i) {
        const float a = float(source[4 * i + 3]);
        target[4 * i + 0] = float(source[4 * i + 0]) * a;
        target[4 * i + 1] = float(source[4 * i + 1]) * a;
        target[4 * i + 2] = float(source[4 * i + 2]) * a;
        target[4 * i + 3] = a * 255.0f;
    }
}

void horizontalRow(const float *source, float *target, int targetPixels, const AxisCoefficients &axis)
{
    const std::size_t weightStride = std::size_t(axis.stride);
    for (int x = 0; x < targetPixels; ++x) {
        const Contributors c = axis.contributors[std::size_t(x)];
        const float *w = axis.weights.data() + std::size_t(x) * weightStride;
        const float *p = source + std::size_t(c.first) * 4;
        // Four partial sums, one per k % 4, added up in the same grouping as the AVX2 pass. Float
        // addition depends on order, so a single running sum could round differently.
        float sums[4][4] = {};
        for (int k = 0; k < c.count; ++k) {
            float *s = sums[k & 3];
            for (int ch = 0; ch < 4; ++ch)
                s[ch] += w[k] * p[4 * k + ch];
        }
        for (int ch = 0; ch < 4; ++ch)
            target[4 * x + ch] = (sums[0][ch] + sums[1][ch]) + (sums[2][ch] + sums[3][ch]);
    }
}

void horizontal(const float *const *sources, float *const *targets, int rows, int targetPixels,
        const AxisCoefficients &axis)
{
    for (int r = 0; r < rows; ++r)
        horizontalRow(sources[r], targets[r], targetPixels, axis);
}

void vertical(const float *const *rows, const float *weights, int count, float *target, int pixels)
{
    const std::size_t n = std::size_t(pixels) * 4;
    for (std::size_t i = 0; i < n; ++i)
        target[i] = 0.0f;
    for (int k = 0; k < count; ++k) {
        const float w = weights[k];
        const float *row = rows[k];
        for (std::size_t i = 0; i < n; ++i)
            target[i] += w * row[i];
    }
}

// Does premultiply() and vertical() in one step, without storing float rows. The product of two
// bytes is exact in a float, so it is formed before the weight is applied.
void verticalFromBytes(const std::uint8_t *const *rows, const float *weights, int count, float *target, int pixels)
{
    const std::size_t n = std::size_t(pixels) * 4;
    for (std::size_t i = 0; i < n; ++i)
        target[i] = 0.0f;
    for (int k = 0; k < count; ++k) {
        const float w = weights[k];
        const std::uint8_t *row = rows[k];
        for (std::size_t i = 0; i < n; i += 4) {
            const float a = float(row[i + 3]);
            target[i + 0] += w * (float(row[i + 0]) * a);
            target[i + 1] += w * (float(row[i + 1]) * a);
            target[i + 2] += w * (float(row[i + 2]) * a);
            target[i + 3] += w * (a * 255.0f);
        }
    }
}

void finish(const float *source, std::uint8_t *target, int pixels)
{
    for (int i = 0; i < pixels; ++i)
        finishPixel(source + 4 * std::size_t(i), target + 4 * std::size_t(i));
}

} // namespace

const RowOps &portableRowOps()
{
    static const RowOps ops{premultiply, horizontal, vertical, verticalFromBytes, finish};
    return ops;
}

} // namespace quorel::resample::detail
