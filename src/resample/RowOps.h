#pragma once

#include "resample/Coefficients.h"

#include <algorithm>
#include <cstdint>

namespace quorel::resample::detail {

// Row kernels on RGBA pixels held as 4 floats, premultiplied as (r*a, g*a, b*a, a*255): exact
// integers, so colour and alpha keep full precision however small alpha is.
//
// Every implementation performs the same float operations in the same order (no FMA, the
// library is built with -ffp-contract=off), so the vectorised path is bit-exact with the
// portable one:
//  - horizontal: partial sums per tap index modulo 4, each `acc += w * p`, combined as
//    (s0 + s1) + (s2 + s3);
//  - vertical: one sum per float, `acc += w * p` over the taps in order, starting from 0.
struct RowOps {
    void (*premultiply)(const std::uint8_t *source, float *target, int pixels);
    // Filters `rows` independent rows (any number; batches share the weight loads).
    void (*horizontal)(const float *const *sources, float *const *targets, int rows, int targetPixels,
            const AxisCoefficients &axis);
    void (*vertical)(const float *const *rows, const float *weights, int count, float *target, int pixels);
    // Vertical pass straight from straight-alpha bytes, premultiplying on the fly.
    void (*verticalFromBytes)(const std::uint8_t *const *rows, const float *weights, int count, float *target,
            int pixels);
    // Un-premultiplies, rounds and clamps to RGBA8; transparent pixels become 0,0,0,0.
    void (*finish)(const float *source, std::uint8_t *target, int pixels);
};

const RowOps &portableRowOps();

#if QUOREL_RESAMPLE_AVX2
// AVX2 is enabled per function rather than per file, so inline and template code the AVX2
// files share with the rest (std::, the helpers below) is never compiled with AVX2 and then
// picked by the linker for the baseline path.
#define QUOREL_TARGET_AVX2 __attribute__((target("avx2")))

void premultiplyAvx2(const std::uint8_t *source, float *target, int pixels);
void horizontalAvx2(const float *const *sources, float *const *targets, int rows, int targetPixels,
        const AxisCoefficients &axis);
void verticalAvx2(const float *const *rows, const float *weights, int count, float *target, int pixels);
void verticalFromBytesAvx2(const std::uint8_t *const *rows, const float *weights, int count, float *target,
        int pixels);
void finishAvx2(const float *source, std::uint8_t *target, int pixels);
#endif

// The scalar rounding step both paths share for leftovers.
inline void finishPixel(const float *p, std::uint8_t *out)
{
    constexpr float inverse255 = 1.0f / 255.0f;
    const float alpha = std::min(std::max(p[3] * inverse255, 0.0f), 255.0f);
    const int alphaByte = int(alpha + 0.5f);
    if (alphaByte == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    const float unpremultiply = 255.0f / p[3];
    for (int c = 0; c < 3; ++c) {
        const float v = std::min(std::max(p[c] * unpremultiply, 0.0f), 255.0f);
        out[c] = std::uint8_t(int(v + 0.5f));
    }
    out[3] = std::uint8_t(alphaByte);
}

} // namespace quorel::resample::detail
