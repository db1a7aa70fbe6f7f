#pragma once

// A model graph planned for one input size and one precision: every blob's oneDNN memory, one
// buffer per live tensor (reused once a tensor is dead), the primitives with their weights already
// in the layout each primitive wants. Built once, then run on as many inputs of that size as wanted.

#include "inference/ModelGraph.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quorel::inference {

enum class Precision {
    Float32,
    // Tensors and weights in bfloat16, accumulation in float32; the output blob stays float32.
    BFloat16,
};

class Network {
public:
    // Throws ModelError when oneDNN cannot build a layer for this size (out of memory, say).
    Network(const ModelGraph &graph, Precision precision, int inputHeight, int inputWidth);
    ~Network();
    Network(const Network &) = delete;
    Network &operator=(const Network &) = delete;

    int inputHeight() const;
    int inputWidth() const;

    // Input: float RGB, interleaved, inputHeight × inputWidth. Returns the output (float RGB,
    // interleaved, the size times the model's scale), valid until the next run, or nullptr when
    // `cancel` was set; it is checked between layers.
    const float *run(const float *input, const std::atomic<bool> *cancel);

    // The implementation each step runs on, in order: oneDNN's names ("ref:any" is its slow
    // reference code), or ours.
    std::vector<std::string> kernels() const;

    // The bytes of tensors alive at once at the widest point of the graph, per input pixel.
    static double peakBytesPerInputPixel(const ModelGraph &graph, Precision precision);

private:
    struct Plan;
    std::unique_ptr<Plan> m_plan;
};

// Whether this processor runs bfloat16 convolutions natively.
bool bfloat16Supported();

} // namespace quorel::inference
