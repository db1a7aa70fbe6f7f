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

// The same kernels for 16-bit samples, on pixels held as 4 doubles premultiplied as
// (r*a, g*a, b*a, a*65535): still exact integers, which floats could not hold. The weights are the
// same float tables, widened; the order of operations is that of RowOps, so both paths agree bit
// for bit here too.
struct WideRowOps {
    void (*premultiply)(const std::uint16_t *source, double *target, int pixels);
    void (*horizontal)(const double *const *sources, double *const *targets, int rows, int targetPixels,
                       const AxisCoefficients &axis);
    void (*vertical)(const double *const *rows, const float *weights, int count, double *target, int pixels);
    void (*verticalFromSamples)(const std::uint16_t *const *rows, const float *weights, int count, double *target,
                                int pixels);
    // Un-premultiplies, rounds and clamps to RGBA16; transparent pixels become 0,0,0,0.
    void (*finish)(const double *source, std::uint16_t *target, int pixels);
};

const WideRowOps &portableWideRowOps();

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

void premultiplyWideAvx2(const std::uint16_t *source, double *target, int pixels);
void horizontalWideAvx2(const double *const *sources, double *const *targets, int rows, int targetPixels,
                        const AxisCoefficients &axis);
void verticalWideAvx2(const double *const *rows, const float *weights, int count, double *target, int pixels);
void verticalFromSamplesWideAvx2(const std::uint16_t *const *rows, const float *weights, int count, double *target,
                                 int pixels);
void finishWideAvx2(const double *source, std::uint16_t *target, int pixels);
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

inline void finishWidePixel(const double *p, std::uint16_t *out)
{
    constexpr double inverse65535 = 1.0 / 65535.0;
    const double alpha = std::min(std::max(p[3] * inverse65535, 0.0), 65535.0);
    const int alphaLevel = int(alpha + 0.5);
    if (alphaLevel == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    const double unpremultiply = 65535.0 / p[3];
    for (int c = 0; c < 3; ++c) {
        const double v = std::min(std::max(p[c] * unpremultiply, 0.0), 65535.0);
        out[c] = std::uint16_t(int(v + 0.5));
    }
    out[3] = std::uint16_t(alphaLevel);
}

} // namespace quorel::resample::detail
