// AVX2 code; only called after a run-time CPU check.
#include "resample/RowOps.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

namespace quorel::resample::detail {

// Sums all taps for one block of columns before moving right, so the running sums stay in
// registers and each target float is written once. Blocks shrink from 32 floats to 8 to 4: 11
// pixels are 44 floats, done as 32 + 8 + 4. Rows and target need no alignment, and a count of 0
// writes zeros.
QUOREL_TARGET_AVX2 void verticalAvx2(const float *const *rows, const float *weights, int count, float *target, int pixels)
{
    const std::size_t n = std::size_t(pixels) * 4;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        for (int k = 0; k < count; ++k) {
            const __m256 w = _mm256_broadcast_ss(weights + k);
            const float *row = rows[k] + i;
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, _mm256_loadu_ps(row)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, _mm256_loadu_ps(row + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(w, _mm256_loadu_ps(row + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(w, _mm256_loadu_ps(row + 24)));
        }
        _mm256_storeu_ps(target + i, a0);
        _mm256_storeu_ps(target + i + 8, a1);
        _mm256_storeu_ps(target + i + 16, a2);
        _mm256_storeu_ps(target + i + 24, a3);
    }
    for (; i + 8 <= n; i += 8) {
        __m256 a = _mm256_setzero_ps();
        for (int k = 0; k < count; ++k)
            a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_broadcast_ss(weights + k), _mm256_loadu_ps(rows[k] + i)));
        _mm256_storeu_ps(target + i, a);
    }
    // The length is a multiple of 4, so at most one pixel is left here. A full 8-float load would
    // run past the end of the row.
    for (; i < n; i += 4) {
        __m128 a = _mm_setzero_ps();
        for (int k = 0; k < count; ++k)
            a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(weights[k]), _mm_loadu_ps(rows[k] + i)));
        _mm_storeu_ps(target + i, a);
    }
}

namespace {

// Two straight-alpha pixels as premultiplied floats, (c*a, a*255) per pixel.
QUOREL_TARGET_AVX2 inline __m256 premultipliedPair(const std::uint8_t *bytes)
{
    const __m256 alphaLaneIs255 = _mm256_setr_ps(0, 0, 0, 255.0f, 0, 0, 0, 255.0f);
    const __m256 v = _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes))));
    // 0xFF copies each pixel's alpha over its four lanes, then mask 0x88 puts 255 in lanes 3 and
    // 7, so alpha is not multiplied by itself. Bytes (200, 100, 50, 128) become (25600, 12800,
    // 6400, 32640).
    return _mm256_mul_ps(v, _mm256_blend_ps(_mm256_permute_ps(v, 0xFF), alphaLaneIs255, 0x88));
}

QUOREL_TARGET_AVX2 inline __m128 premultipliedPixel(const std::uint8_t *bytes)
{
    int packed;
    // Reads exactly four bytes at any alignment; the 8-byte load of the pair version would overrun
    // the row on its last pixel.
    std::memcpy(&packed, bytes, sizeof packed);
    const __m128 v = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(packed)));
    const __m128 factor = _mm_blend_ps(_mm_shuffle_ps(v, v, 0xFF), _mm_setr_ps(0, 0, 0, 255.0f), 0x8);
    return _mm_mul_ps(v, factor);
}

} // namespace

// Gives the same sums as premultiplying the rows first and filtering them afterwards, without a
// float copy of each row. The products are whole numbers up to 65025, which a float holds exactly,
// so converting inside the tap loop adds no rounding.
QUOREL_TARGET_AVX2 void verticalFromBytesAvx2(const std::uint8_t *const *rows, const float *weights, int count, float *target,
        int pixels)
{
    int x = 0;
    for (; x + 8 <= pixels; x += 8) {
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        for (int k = 0; k < count; ++k) {
            const __m256 w = _mm256_broadcast_ss(weights + k);
            const std::uint8_t *row = rows[k] + 4 * x;
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, premultipliedPair(row)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, premultipliedPair(row + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(w, premultipliedPair(row + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(w, premultipliedPair(row + 24)));
        }
        float *out = target + 4 * std::size_t(x);
        _mm256_storeu_ps(out, a0);
        _mm256_storeu_ps(out + 8, a1);
        _mm256_storeu_ps(out + 16, a2);
        _mm256_storeu_ps(out + 24, a3);
    }
    // Up to seven pixels remain, taken singly because an odd count would make the pair load read
    // beyond the row.
    for (; x < pixels; ++x) {
        __m128 a = _mm_setzero_ps();
        for (int k = 0; k < count; ++k)
            a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(weights[k]), premultipliedPixel(rows[k] + 4 * x)));
        _mm_storeu_ps(target + 4 * std::size_t(x), a);
    }
}

namespace {

// Two pixels' premultiplied floats to rounded straight-alpha integers, one per lane; the same
// steps as finishPixel(). `unpremultiply` holds 255 / alphaSum for each pixel's lanes.
QUOREL_TARGET_AVX2 inline __m256i finishPair(__m256 p, __m256 unpremultiply)
{
    // Colour lanes scale by 255 / alphaSum, the alpha lane by 1 / 255: one multiply for both.
    const __m256 scale = _mm256_blend_ps(unpremultiply, _mm256_set1_ps(1.0f / 255.0f), 0x88);
    // The constant must stay the second operand of min. For an alpha sum of 0 the scale is
    // infinite and 0 times infinity is NaN; min then returns its second operand, 255, and the mask
    // below clears it.
    const __m256 v = _mm256_max_ps(_mm256_min_ps(_mm256_mul_ps(p, scale), _mm256_set1_ps(255.0f)), _mm256_setzero_ps());
    // Truncation rounds to nearest here because the value is already clamped to 0 or more: 127.5 +
    // 0.5 gives 128.
    const __m256i rounded = _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
    // Transparent pixels (alpha rounds to 0) come out as all zero.
    const __m256i visible = _mm256_cmpgt_epi32(_mm256_shuffle_epi32(rounded, 0xFF), _mm256_setzero_si256());
    return _mm256_and_si256(rounded, visible);
}

// px0 px1 px2 px3 as 32-bit integers per channel, two pixels per register, to 16 bytes.
QUOREL_TARGET_AVX2 inline __m128i packFour(__m256i p01, __m256i p23)
{
    // packs work per 128-bit lane: bytes end up as px0 px2 .. | px1 px3 ..; reorder.
    const __m256i words = _mm256_packus_epi32(p01, p23);
    // Packing the register with itself leaves px0 px2 px0 px2 | px1 px3 px1 px3. Taking 32-bit
    // groups 0, 4, 1, 5 first puts px0 to px3 in the low half, the only half returned.
    const __m256i bytes = _mm256_packus_epi16(words, words);
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

} // namespace

// Handles eight pixels per round, and leaves up to seven to finishPixel(). Both must round alike,
// or a pixel's result would depend on its position in the row.
QUOREL_TARGET_AVX2 void finishAvx2(const float *source, std::uint8_t *target, int pixels)
{
    const __m256 max = _mm256_set1_ps(255.0f);
    int i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const float *p = source + 4 * std::size_t(i);
        const __m256 p01 = _mm256_loadu_ps(p);
        const __m256 p23 = _mm256_loadu_ps(p + 8);
        const __m256 p45 = _mm256_loadu_ps(p + 16);
        const __m256 p67 = _mm256_loadu_ps(p + 24);
        // One division for eight pixels: gather the alpha sums as (a0 a2 a4 a6 | a1 a3 a5 a7).
        const __m256 a0a2 = _mm256_shuffle_ps(p01, p23, 0xFF);
        const __m256 a4a6 = _mm256_shuffle_ps(p45, p67, 0xFF);
        // The shuffles above hold each alpha twice, as a0 a0 a2 a2 in the low lane, so slots 0 and
        // 2 of each input are taken.
        const __m256 inverse = _mm256_div_ps(max, _mm256_shuffle_ps(a0a2, a4a6, _MM_SHUFFLE(2, 0, 2, 0)));
        // Each permute spreads one quotient over its 128-bit lane. For p23, 0x55 takes slot 1: 255
        // / a2 in the low four floats and 255 / a3 in the high four.
        const __m256i q01 = finishPair(p01, _mm256_permute_ps(inverse, 0x00));
        const __m256i q23 = finishPair(p23, _mm256_permute_ps(inverse, 0x55));
        const __m256i q45 = finishPair(p45, _mm256_permute_ps(inverse, 0xAA));
        const __m256i q67 = finishPair(p67, _mm256_permute_ps(inverse, 0xFF));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(target + 4 * i), packFour(q01, q23));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(target + 4 * i + 16), packFour(q45, q67));
    }
    for (; i < pixels; ++i)
        finishPixel(source + 4 * std::size_t(i), target + 4 * std::size_t(i));
}

} // namespace quorel::resample::detail
