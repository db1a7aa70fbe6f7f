// AVX2 code; only called after a run-time CPU check.
#include "resample/RowOps.h"

#include <immintrin.h>

#include <cstddef>

namespace quorel::resample::detail {

QUOREL_TARGET_AVX2 void premultiplyAvx2(const std::uint8_t *source, float *target, int pixels)
{
    const __m256 alphaLaneIs255 = _mm256_setr_ps(0, 0, 0, 255.0f, 0, 0, 0, 255.0f);
    const __m256 opaqueFactor = _mm256_set1_ps(255.0f);
    const __m256i alphaMask = _mm256_set1_epi32(int(0xFF000000u));
    int i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const std::uint8_t *in = source + 4 * i;
        float *out = target + 4 * i;
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        // Most rows of a photo are opaque: with alpha 255 the factor is a constant (255 in every
        // lane, the same value the general path builds), so skip spreading alpha.
        const bool opaque = _mm256_testc_si256(block, alphaMask);
        for (int j = 0; j < 8; j += 2) {
            const __m256 v = _mm256_cvtepi32_ps(
                    _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + 4 * j))));
            const __m256 factor
                    = opaque ? opaqueFactor : _mm256_blend_ps(_mm256_permute_ps(v, 0xFF), alphaLaneIs255, 0x88);
            _mm256_storeu_ps(out + 4 * j, _mm256_mul_ps(v, factor));
        }
    }
    for (; i + 2 <= pixels; i += 2) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(source + 4 * i));
        const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
        // (a, a, a, 255) per pixel: colour * a, and alpha * 255.
        const __m256 factor = _mm256_blend_ps(_mm256_permute_ps(v, 0xFF), alphaLaneIs255, 0x88);
        _mm256_storeu_ps(target + 4 * i, _mm256_mul_ps(v, factor));
    }
    for (; i < pixels; ++i) {
        const float a = float(source[4 * i + 3]);
        target[4 * i + 0] = float(source[4 * i + 0]) * a;
        target[4 * i + 1] = float(source[4 * i + 1]) * a;
        target[4 * i + 2] = float(source[4 * i + 2]) * a;
        target[4 * i + 3] = a * 255.0f;
    }
}

namespace {

// Filters `Rows` rows at once: the weights are loaded and spread once for all of them, and the
// rows give the adds independent chains to overlap. Each row's arithmetic is exactly the
// single-row sequence.
template<int Rows>
QUOREL_TARGET_AVX2 void horizontalRows(const float *const *sources, float *const *targets, int targetPixels, const AxisCoefficients &axis)
{
    const std::size_t weightStride = std::size_t(axis.stride);
    const Contributors *contributors = axis.contributors.data();
    const float *weights = axis.weights.data();
    // Spread weights k, k+1 (k+2, k+3) over the two 4-float halves, one per RGBA tap.
    const __m256i spread01 = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const __m256i spread23 = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
    for (int x = 0; x < targetPixels; ++x) {
        const Contributors c = contributors[x];
        const float *w = weights + std::size_t(x) * weightStride;
        const float *p[Rows];
        for (int r = 0; r < Rows; ++r)
            p[r] = sources[r] + std::size_t(c.first) * 4;
        // Lanes 0-3 of acc01 hold the partial sum of taps k%4 == 0, lanes 4-7 k%4 == 1;
        // acc23 likewise for 2 and 3.
        __m256 acc01[Rows];
        __m256 acc23[Rows];
        for (int r = 0; r < Rows; ++r)
            acc01[r] = acc23[r] = _mm256_setzero_ps();
        int k = 0;
        for (; k + 4 <= c.count; k += 4) {
            const __m256 w4 = _mm256_broadcast_ps(reinterpret_cast<const __m128 *>(w + k));
            const __m256 w01 = _mm256_permutevar_ps(w4, spread01);
            const __m256 w23 = _mm256_permutevar_ps(w4, spread23);
            for (int r = 0; r < Rows; ++r) {
                acc01[r] = _mm256_add_ps(acc01[r], _mm256_mul_ps(w01, _mm256_loadu_ps(p[r] + 4 * k)));
                acc23[r] = _mm256_add_ps(acc23[r], _mm256_mul_ps(w23, _mm256_loadu_ps(p[r] + 4 * k + 8)));
            }
        }
        if (k + 2 <= c.count) {
            // Reads two floats past this pixel's taps at most; the table is padded for that.
            const __m256 w01 = _mm256_permutevar_ps(_mm256_broadcast_ps(reinterpret_cast<const __m128 *>(w + k)), spread01);
            for (int r = 0; r < Rows; ++r)
                acc01[r] = _mm256_add_ps(acc01[r], _mm256_mul_ps(w01, _mm256_loadu_ps(p[r] + 4 * k)));
            k += 2;
        }
        const bool tail = k < c.count;
        const __m128 wTail = _mm_broadcast_ss(w + (tail ? k : 0));
        for (int r = 0; r < Rows; ++r) {
            __m128 s0 = _mm256_castps256_ps128(acc01[r]);
            const __m128 s1 = _mm256_extractf128_ps(acc01[r], 1);
            __m128 s2 = _mm256_castps256_ps128(acc23[r]);
            const __m128 s3 = _mm256_extractf128_ps(acc23[r], 1);
            if (tail) {
                const __m128 term = _mm_mul_ps(wTail, _mm_loadu_ps(p[r] + 4 * k));
                if ((k & 3) == 0)
                    s0 = _mm_add_ps(s0, term);
                else
                    s2 = _mm_add_ps(s2, term);
            }
            _mm_storeu_ps(targets[r] + 4 * x, _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3)));
        }
    }
}

} // namespace

QUOREL_TARGET_AVX2 void horizontalAvx2(const float *const *sources, float *const *targets, int rows, int targetPixels,
        const AxisCoefficients &axis)
{
    for (; rows >= 6; rows -= 6, sources += 6, targets += 6)
        horizontalRows<6>(sources, targets, targetPixels, axis);
    for (; rows >= 4; rows -= 4, sources += 4, targets += 4)
        horizontalRows<4>(sources, targets, targetPixels, axis);
    if (rows >= 2) {
        horizontalRows<2>(sources, targets, targetPixels, axis);
        rows -= 2, sources += 2, targets += 2;
    }
    if (rows == 1)
        horizontalRows<1>(sources, targets, targetPixels, axis);
}

} // namespace quorel::resample::detail
