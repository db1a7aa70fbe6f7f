// AVX2 code for 16-bit samples; only called after a run-time CPU check. One pixel is one register
// of four doubles, so every kernel works a pixel per lane group and never shuffles channels.
#include "resample/RowOps.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

namespace quorel::resample::detail {

namespace {

// One straight-alpha pixel as premultiplied doubles, (c*a, a*65535).
QUOREL_TARGET_AVX2 inline __m256d premultipliedWide(const std::uint16_t *samples)
{
    // The load takes exactly eight bytes, one pixel, so the last pixel of a row reads nothing past
    // its end. Zero extension keeps samples above 32767 positive through the signed conversion to
    // double.
    const __m256d v =
            _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(samples))));
    // 0xFF repeats lane 3, the alpha, in every lane, and blend mask 0x8 then puts 65535 in lane 3
    // alone. A pixel with colour 1000 and alpha 32768 gives 32768000 and 2147450880. The largest
    // product, 65535 * 65535, is still exact in a double.
    const __m256d factor = _mm256_blend_pd(_mm256_permute4x64_pd(v, 0xFF), _mm256_set1_pd(65535.0), 0x8);
    return _mm256_mul_pd(v, factor);
}

QUOREL_TARGET_AVX2 inline __m256d widened(const float *weight)
{
    return _mm256_cvtps_pd(_mm_broadcast_ss(weight));
}

} // namespace

QUOREL_TARGET_AVX2 void premultiplyWideAvx2(const std::uint16_t *source, double *target, int pixels)
{
    for (int i = 0; i < pixels; ++i)
        _mm256_storeu_pd(target + 4 * std::size_t(i), premultipliedWide(source + 4 * std::size_t(i)));
}

namespace {

// Filters `Rows` rows at once, the weights widened once for all of them; sums per tap index
// modulo 4 as the portable pass keeps them.
template<int Rows>
QUOREL_TARGET_AVX2 void horizontalWideRows(const double *const *sources, double *const *targets, int targetPixels,
                                           const AxisCoefficients &axis)
{
    // Each target pixel owns a run of `stride` weights, of which only the first `count` of its
    // contributors entry are read.
    const std::size_t weightStride = std::size_t(axis.stride);
    const Contributors *contributors = axis.contributors.data();
    const float *weights = axis.weights.data();
    for (int x = 0; x < targetPixels; ++x) {
        const Contributors c = contributors[x];
        const float *w = weights + std::size_t(x) * weightStride;
        const double *p[Rows];
        __m256d acc[Rows][4];
        for (int r = 0; r < Rows; ++r) {
            // `first` counts source pixels, hence the factor of four doubles. Tap k of this target
            // pixel is then at p[r] + 4 * k.
            p[r] = sources[r] + std::size_t(c.first) * 4;
            for (int j = 0; j < 4; ++j)
                acc[r][j] = _mm256_setzero_pd();
        }
        int k = 0;
        // With a count of 6, this loop takes taps 0 to 3 and the next one taps 4 and 5, which go
        // to accumulators 0 and 1. Four weights are loaded only while four remain.
        for (; k + 4 <= c.count; k += 4) {
            const __m256d w4 = _mm256_cvtps_pd(_mm_loadu_ps(w + k));
            // The immediates 0x00, 0x55, 0xAA and 0xFF repeat weight 0, 1, 2 and 3 across a
            // register, so one load serves four taps.
            const __m256d wk[4] = {_mm256_permute4x64_pd(w4, 0x00), _mm256_permute4x64_pd(w4, 0x55),
                                   _mm256_permute4x64_pd(w4, 0xAA), _mm256_permute4x64_pd(w4, 0xFF)};
            for (int r = 0; r < Rows; ++r)
                for (int j = 0; j < 4; ++j)
                    acc[r][j] = _mm256_add_pd(acc[r][j], _mm256_mul_pd(wk[j], _mm256_loadu_pd(p[r] + 4 * (k + j))));
        }
        for (; k < c.count; ++k) {
            const __m256d wk = widened(w + k);
            for (int r = 0; r < Rows; ++r)
                acc[r][k & 3] = _mm256_add_pd(acc[r][k & 3], _mm256_mul_pd(wk, _mm256_loadu_pd(p[r] + 4 * k)));
        }
        // Floating-point addition is not associative: regrouping these four sums could change the
        // last bits of the result. A count of zero stores zeros.
        for (int r = 0; r < Rows; ++r)
            _mm256_storeu_pd(targets[r] + 4 * std::size_t(x),
                             _mm256_add_pd(_mm256_add_pd(acc[r][0], acc[r][1]), _mm256_add_pd(acc[r][2], acc[r][3])));
    }
}

} // namespace

QUOREL_TARGET_AVX2 void horizontalWideAvx2(const double *const *sources, double *const *targets, int rows,
                                           int targetPixels, const AxisCoefficients &axis)
{
    // Two rows' eight accumulators and the four spread weights fill the sixteen registers.
    for (; rows >= 2; rows -= 2, sources += 2, targets += 2)
        horizontalWideRows<2>(sources, targets, targetPixels, axis);
    // The loop has moved both pointer arrays past the finished pairs, so index 0 is the row left
    // over. Five rows run as 2, 2 and 1.
    if (rows == 1)
        horizontalWideRows<1>(sources, targets, targetPixels, axis);
}

QUOREL_TARGET_AVX2 void verticalWideAvx2(const double *const *rows, const float *weights, int count, double *target,
                                         int pixels)
{
    int x = 0;
    // Four pixels stay in registers over all the rows, so the target is stored once per block
    // rather than once per row. Ten pixels run as two blocks, with pixels 8 and 9 left to the loop
    // below.
    for (; x + 4 <= pixels; x += 4) {
        const std::size_t i = 4 * std::size_t(x);
        __m256d a0 = _mm256_setzero_pd();
        __m256d a1 = _mm256_setzero_pd();
        __m256d a2 = _mm256_setzero_pd();
        __m256d a3 = _mm256_setzero_pd();
        for (int k = 0; k < count; ++k) {
            const __m256d w = widened(weights + k);
            const double *row = rows[k] + i;
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(w, _mm256_loadu_pd(row)));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(w, _mm256_loadu_pd(row + 4)));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(w, _mm256_loadu_pd(row + 8)));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(w, _mm256_loadu_pd(row + 12)));
        }
        _mm256_storeu_pd(target + i, a0);
        _mm256_storeu_pd(target + i + 4, a1);
        _mm256_storeu_pd(target + i + 8, a2);
        _mm256_storeu_pd(target + i + 12, a3);
    }
    // Rows are added in the same order as in the block loop, so a pixel's sum does not depend on
    // which loop handles it.
    for (; x < pixels; ++x) {
        const std::size_t i = 4 * std::size_t(x);
        __m256d a = _mm256_setzero_pd();
        for (int k = 0; k < count; ++k)
            a = _mm256_add_pd(a, _mm256_mul_pd(widened(weights + k), _mm256_loadu_pd(rows[k] + i)));
        _mm256_storeu_pd(target + i, a);
    }
}

// Works as verticalWideAvx2() does, but premultiplies each sample as it is read, so the rows need
// no earlier pass through premultiplyWideAvx2(). The sums have the same scale either way, as
// finishWideAvx2() expects.
QUOREL_TARGET_AVX2 void verticalFromSamplesWideAvx2(const std::uint16_t *const *rows, const float *weights, int count,
                                                    double *target, int pixels)
{
    int x = 0;
    for (; x + 4 <= pixels; x += 4) {
        const std::size_t i = 4 * std::size_t(x);
        __m256d a0 = _mm256_setzero_pd();
        __m256d a1 = _mm256_setzero_pd();
        __m256d a2 = _mm256_setzero_pd();
        __m256d a3 = _mm256_setzero_pd();
        for (int k = 0; k < count; ++k) {
            const __m256d w = widened(weights + k);
            // The offset `i` serves samples and doubles alike, as both hold four values per pixel.
            const std::uint16_t *row = rows[k] + i;
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(w, premultipliedWide(row)));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(w, premultipliedWide(row + 4)));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(w, premultipliedWide(row + 8)));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(w, premultipliedWide(row + 12)));
        }
        _mm256_storeu_pd(target + i, a0);
        _mm256_storeu_pd(target + i + 4, a1);
        _mm256_storeu_pd(target + i + 8, a2);
        _mm256_storeu_pd(target + i + 12, a3);
    }
    for (; x < pixels; ++x) {
        const std::size_t i = 4 * std::size_t(x);
        __m256d a = _mm256_setzero_pd();
        for (int k = 0; k < count; ++k)
            a = _mm256_add_pd(a, _mm256_mul_pd(widened(weights + k), premultipliedWide(rows[k] + i)));
        _mm256_storeu_pd(target + i, a);
    }
}

QUOREL_TARGET_AVX2 void finishWideAvx2(const double *source, std::uint16_t *target, int pixels)
{
    const __m256d max = _mm256_set1_pd(65535.0);
    const __m256d inverse = _mm256_set1_pd(1.0 / 65535.0);
    const __m256d half = _mm256_set1_pd(0.5);
    for (int i = 0; i < pixels; ++i) {
        const __m256d p = _mm256_loadu_pd(source + 4 * std::size_t(i));
        // The steps of finishWidePixel(): colour lanes times 65535 / alphaSum, the alpha lane
        // times 1 / 65535, clamped, rounded; transparent pixels come out all zero.
        const __m256d unpremultiply = _mm256_div_pd(max, _mm256_permute4x64_pd(p, 0xFF));
        // Colour 1000 at alpha 32768 arrives as 32768000 with an alpha sum of 2147450880. The
        // colour scale is then 1 / 32768, which gives back 1000, and the alpha lane returns to
        // 32768.
        const __m256d scale = _mm256_blend_pd(unpremultiply, inverse, 0x8);
        // Negative weights can push a sum below 0 or above 65535. A zero alpha sum makes 0 times
        // infinity, a NaN, in the colour lanes; the minimum returns its second operand for a NaN,
        // so they become 65535 until the mask below clears them.
        const __m256d v = _mm256_max_pd(_mm256_min_pd(_mm256_mul_pd(p, scale), max), _mm256_setzero_pd());
        // Truncation after adding a half rounds to nearest because the clamp has left nothing
        // negative: 1000.5 becomes 1001, and 65535.5 stays 65535.
        const __m128i rounded = _mm256_cvttpd_epi32(_mm256_add_pd(v, half));
        // The test is on the rounded alpha, so an alpha of 0.4 also counts as transparent and
        // clears its colour.
        const __m128i visible = _mm_cmpgt_epi32(_mm_shuffle_epi32(rounded, 0xFF), _mm_setzero_si128());
        const __m128i levels = _mm_and_si128(rounded, visible);
        // The unsigned pack keeps levels above 32767 intact. Only the low eight bytes are stored,
        // one pixel, so nothing after the last one is overwritten.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(target + 4 * std::size_t(i)), _mm_packus_epi32(levels, levels));
    }
}

} // namespace quorel::resample::detail
