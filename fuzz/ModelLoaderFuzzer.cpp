// A model pair is outside input: any .param text and .bin bytes must load or be refused with a
// ModelError, never crash; one that loads must also plan and run on a tiny image.
//
// Input: a four-byte little-endian length of the .param, the .param, then the .bin.
#include "inference/ModelError.h"
#include "inference/ModelGraph.h"
#include "inference/Network.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace quorel::inference;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    std::uint32_t paramSize = 0;
    std::memcpy(&paramSize, data, 4);
    const std::size_t rest = size - 4;
    const std::size_t split = std::min<std::size_t>(paramSize, rest);
    const auto *bytes = reinterpret_cast<const std::byte *>(data + 4);
    try {
        const ModelGraph graph = loadModel({bytes, split}, {bytes + split, rest - split});
        // Keep the plan small enough for the fuzzer's memory limit.
        if (Network::peakBytesPerInputPixel(graph, Precision::Float32) * 12 > 256.0 * (1 << 20))
            return 0;
        Network network(graph, Precision::Float32, 3, 4);
        std::vector<float> input(3 * 4 * 3, 0.5f);
        (void)network.run(input.data(), nullptr);
    } catch (const ModelError &) {
    }
    return 0;
}
