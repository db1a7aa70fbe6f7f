#pragma once

// What the inference tests share: tiny models written as text and bytes, and a naive
// double-precision interpreter of a loaded graph to hold the engine against.

#include "inference/ModelGraph.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorel::test {

// A .bin under construction.
struct BinWriter {
    std::vector<std::byte> bytes;
    void raw(const std::vector<float> &values);
    void float32(const std::vector<float> &values); // behind the float32 tag
    void float16(const std::vector<float> &values); // behind the float16 tag, padded to four bytes
};

std::vector<std::byte> textBytes(const std::string &text);

// Seeded values in [-scale, scale] that half floats hold exactly.
std::vector<float> halfExactValues(std::size_t count, unsigned seed, float scale = 0.5f);

// A planar-free tensor: channels × height × width, stored height, width, channels (as the engine).
struct Tensor {
    int channels = 0;
    int height = 0;
    int width = 0;
    std::vector<double> values;
    double &at(int c, int y, int x) { return values[(static_cast<std::size_t>(y) * width + x) * channels + c]; }
    double at(int c, int y, int x) const { return values[(static_cast<std::size_t>(y) * width + x) * channels + c]; }
};

// The graph run by direct loops in double precision on an RGB tensor (no edge padding added).
Tensor referenceRun(const inference::ModelGraph &graph, const Tensor &input);

// Peak signal-to-noise ratio of two 8-bit buffers of one size, in dB.
double psnr(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b);

// A soft, grainy, photo-like 8-bit RGB image, made with libvips from a seed.
std::vector<std::uint8_t> photoLike(int width, int height, int seed);

} // namespace quorel::test
