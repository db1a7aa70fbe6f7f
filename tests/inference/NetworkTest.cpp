// Each layer, and the ways the planner stores and fuses them, against direct loops in double
// precision on tiny tensors, in both precisions.

#include "InferenceSupport.h"

#include "inference/ModelGraph.h"
#include "inference/Network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <tuple>

using namespace quorel::inference;
using namespace quorel::test;

namespace {

// Runs small graphs through Network and compares the output with referenceRun(), which computes
// the same graph by direct loops in double precision. A LayerCase pairs a .param text with a
// function that writes its weights; loadModel() joins the two, and the one resulting graph feeds
// both the engine and the reference. The table is run in float32 and, where the processor supports
// it, in bfloat16 with a wider tolerance. A second test reuses one table entry by its index to
// check repeated runs and cancellation, so the order of the table matters.
struct LayerCase {
    const char *name;
    const char *param;
    // Must append tensors in the order of the layers in param, weights before bias. A tensor too
    // many or too few makes loadModel() refuse the pair.
    std::function<void(BinWriter &)> weights;
};

// Keeps the default scale of 0.5. The tensors within a case use different seeds, so reading one in
// place of another changes the result.
std::vector<float> values(std::size_t n, unsigned seed)
{
    return halfExactValues(n, seed);
}

// New cases belong at the end, because the test of repeated runs picks entry 7, the dense block,
// by position. The 6= values follow from kernel area × input channels × output channels: 3 × 3 × 3
// × 3 = 81 in the first case.
const LayerCase kLayerCases[] = {
        {"convolution 3x3 with bias, float32 weights",
         "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data output 0=3 1=3 4=1 5=1 6=81\n",
         [](BinWriter &b) {
             b.float32(values(81, 1));
             b.raw(values(3, 2));
         }},
        {"convolution 3x3, leaky ReLU, half-float weights",
         "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data output 0=3 1=3 4=1 5=1 6=81 9=2 -23310=1,1.0e-01\n",
         [](BinWriter &b) {
             // 81 half floats take 162 bytes, which float16() pads to 164, so the bias behind them
             // starts on a multiple of four.
             b.float16(values(81, 3));
             b.raw(values(3, 4));
         }},
        {"convolution without bias, ReLU",
         "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data output 0=3 1=3 4=1 6=81 9=1\n",
         [](BinWriter &b) { b.float16(values(81, 5)); }},
        {"convolution 1x1, clip",
         "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data output 0=3 1=1 5=1 6=9 9=3 "
         "-23310=2,-1.0e-01,3.0e-01\n",
         [](BinWriter &b) {
             // A 1×1 kernel from 3 to 3 channels has 9 weights. Here too the odd count makes the
             // writer pad, from 18 bytes to 20.
             b.float16(values(9, 6));
             b.raw(values(3, 7));
         }},
        {"convolution 3x1 with uneven padding, sigmoid",
         "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data output 0=3 1=3 11=1 4=2 15=0 14=0 6=27 9=4\n",
         [](BinWriter &b) { b.float16(values(27, 8)); }},
        {"convolution then per-channel PReLU (in place)",
         "7767517\n4 4\nInput in 0 1 data\nConvolution c 1 1 data a 0=8 1=3 4=1 5=1 6=216\nPReLU p 1 1 a b 0=8\n"
         "Convolution d 1 1 b output 0=3 1=1 5=1 6=24\n",
         [](BinWriter &b) {
             // Weights and bias of the first convolution, then the eight slopes, then weights and
             // bias of the second. The slopes sit between the convolutions because the PReLU does
             // in the text.
             b.float16(values(216, 9));
             b.raw(values(8, 10));
             b.raw(values(8, 11));
             b.float16(values(24, 12));
             b.raw(values(3, 13));
         }},
        {"single-slope PReLU on a split blob, added back",
         "7767517\n4 5\nInput in 0 1 data\nSplit s 1 2 data a b\nPReLU p 1 1 a c 0=1\nBinaryOp add 2 1 c b output "
         "0=0\n",
         [](BinWriter &b) { b.raw({-0.375f}); }},
        {"dense block: split, concatenation, scaled residual sum",
         "7767517\n6 8\nInput in 0 1 data\nSplit s 1 3 data x1 x2 x3\n"
         "Convolution c1 1 1 x1 y 0=2 1=3 4=1 5=1 6=54 9=2 -23310=1,2.0e-01\nConcat cat 2 1 x2 y z\n"
         "Convolution c2 1 1 z w 0=3 1=3 4=1 5=1 6=135\nEltwise e 2 1 w x3 output 0=1 -23301=2,2.0e-01,1.0e+00\n",
         [](BinWriter &b) {
             // The first convolution makes 2 channels, 9 × 3 × 2 = 54 weights. Joined to the 3
             // input channels that gives 5, so the second one needs 9 × 5 × 3 = 135.
             b.float16(values(54, 14));
             b.raw(values(2, 15));
             b.float16(values(135, 16));
             b.raw(values(3, 17));
         }},
        {"eltwise without coefficients, three inputs",
         "7767517\n3 5\nInput in 0 1 data\nSplit s 1 3 data a b c\nEltwise e 3 1 a b c output 0=1\n",
         [](BinWriter &) {}},
        {"binary operations with a constant",
         "7767517\n5 5\nInput in 0 1 data\nBinaryOp m 1 1 data a 0=2 1=1 2=-5.0e-01\nBinaryOp p 1 1 a b 0=0 1=1 "
         "2=2.5e-01\n"
         "BinaryOp s 1 1 b c 0=1 1=1 2=1.25e-01\nBinaryOp d 1 1 c output 0=3 1=1 2=4.0\n",
         [](BinWriter &) {}},
        {"binary operations on two tensors",
         "7767517\n5 7\nInput in 0 1 data\nSplit s 1 3 data a b c\nBinaryOp sub 2 1 a b d 0=1\nBinaryOp mul 2 1 d c e "
         "0=2\n"
         "BinaryOp add 2 1 e c output 0=0\n",
         [](BinWriter &) {}},
        {"nearest enlargement, then a convolution",
         "7767517\n3 3\nInput in 0 1 data\nInterp up 1 1 data a 0=1 1=3.0 2=3.0\n"
         "Convolution c 1 1 a output 0=3 1=3 4=1 5=1 6=81\n",
         [](BinWriter &b) {
             // The weight count does not depend on the enlargement, but the convolution runs on
             // the enlarged tensor: a 5×7 input has become 15×21.
             b.float16(values(81, 18));
             b.raw(values(3, 19));
         }},
        {"pixel shuffle, channel-major groups",
         "7767517\n3 3\nInput in 0 1 data\nConvolution c 1 1 data a 0=12 1=3 4=1 5=1 6=324\nPixelShuffle ps 1 1 a "
         "output 0=2\n",
         [](BinWriter &b) {
             // 12 output channels shuffled by 2 leave 12 / 4 = 3, the count the loader demands of
             // the output.
             b.float16(values(324, 20));
             b.raw(values(12, 21));
         }},
        {"pixel shuffle, phase-major groups",
         "7767517\n3 3\nInput in 0 1 data\nConvolution c 1 1 data a 0=27 1=1 5=1 6=81\nPixelShuffle ps 1 1 a output "
         "0=3 1=1\n",
         [](BinWriter &b) {
             // 27 channels shuffled by 3 leave 27 / 9 = 3. The 1=1 in the text selects the other
             // order of channels within the groups, which the reference has to follow as well.
             b.float16(values(81, 22));
             b.raw(values(27, 23));
         }},
        // Sixteen channels and more are stored in groups of 16: concatenations are written in place,
        // float32 runs Winograd with its activation after it, the first and last layers and a
        // pixel shuffle's input go through a reorder between layouts.
        {"blocked dense block: nested in-place concatenations, leaky ReLU, residual",
         "7767517\n11 15\nInput in 0 1 data\nConvolution c0 1 1 data x 0=16 1=3 4=1 5=1 6=432\n"
         "Split s 1 4 x x1 x2 x3 x4\n"
         "Convolution c1 1 1 x1 y1 0=16 1=3 4=1 5=1 6=2304 9=2 -23310=1,2.0e-01\nSplit t 1 2 y1 y1a y1b\n"
         "Concat k1 2 1 x2 y1a z1\nConvolution c2 1 1 z1 y2 0=16 1=3 4=1 5=1 6=4608 9=2 -23310=1,2.0e-01\n"
         "Concat k2 3 1 x3 y1b y2 z2\nConvolution c3 1 1 z2 w 0=16 1=3 4=1 5=1 6=6912\n"
         "Eltwise e 2 1 w x4 r 0=1 -23301=2,2.0e-01,1.0e+00\nConvolution c4 1 1 r output 0=3 1=3 4=1 5=1 6=432\n",
         [](BinWriter &b) {
             // Weights and biases of c0 to c4, small enough that five layers of bfloat16 keep
             // their tolerance.
             for (auto [weights, outputs, seed] :
                  {std::tuple{432, 16, 30}, {2304, 16, 32}, {4608, 16, 34}, {6912, 16, 36}, {432, 3, 38}}) {
                 // Input channels grow with the concatenations, 3, 16, 32, 48, so the fourth
                 // convolution needs 9 × 48 × 16 = 6912 weights. The last one goes from 16 back to
                 // 3.
                 b.float16(halfExactValues(weights, seed, 0.125f));
                 // Seeds in the list step by two, which leaves seed + 1 free for the bias.
                 b.raw(values(outputs, seed + 1));
             }
         }},
        {"blocked PReLU after convolutions, then a pixel shuffle",
         "7767517\n6 6\nInput in 0 1 data\nConvolution c0 1 1 data a 0=16 1=3 4=1 5=1 6=432\nPReLU p 1 1 a b 0=16\n"
         "Convolution c1 1 1 b c 0=48 1=3 4=1 5=1 6=6912\nPReLU q 1 1 c d 0=1\nPixelShuffle ps 1 1 d output 0=4\n",
         [](BinWriter &b) {
             // The order is c0, its bias, 16 slopes, c1, its bias and a single slope shared by 48
             // channels. The shuffle by 4 then makes 48 / 16 = 3.
             b.float16(values(432, 40));
             b.raw(values(16, 41));
             b.raw(values(16, 42));
             b.float16(values(6912, 43));
             b.raw(values(48, 44));
             b.raw({0.25f});
         }},
};

// The values are rounded to float before they are stored as doubles, so the reference and the
// engine start from identical numbers and no input rounding counts as an error.
Tensor randomInput(int height, int width, unsigned seed)
{
    Tensor t;
    t.channels = 3;
    t.height = height;
    t.width = width;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 3 * height * width; ++i)
        t.values.push_back(static_cast<float>(unit(rng)));
    return t;
}

} // namespace

TEST(Network, EveryLayerMatchesDirectLoops)
{
    // Height and width differ, so a mix-up of the two axes cannot go unnoticed.
    const int height = 5;
    const int width = 7;
    const Tensor input = randomInput(height, width, 42);
    std::vector<float> inputFloats(input.values.begin(), input.values.end());
    for (Precision precision : {Precision::Float32, Precision::BFloat16}) {
        // Without processor support for bfloat16 the float32 pass still checks the whole table.
        if (precision == Precision::BFloat16 && !bfloat16Supported())
            continue;
        // bfloat16 keeps 8 bits of mantissa in every tensor but the output.
        const double tolerance = precision == Precision::Float32 ? 1e-5 : 2e-2;
        for (const LayerCase &c : kLayerCases) {
            SCOPED_TRACE(std::string(c.name) + (precision == Precision::Float32 ? " (float32)" : " (bfloat16)"));
            BinWriter bin;
            c.weights(bin);
            const ModelGraph graph = loadModel(textBytes(c.param), bin.bytes);
            const Tensor expected = referenceRun(graph, input);
            Network network(graph, precision, height, width);
            // A null pointer in place of the cancel flag means the run cannot be stopped, so a
            // null result would be a failure.
            const float *out = network.run(inputFloats.data(), nullptr);
            ASSERT_NE(out, nullptr);
            // Fatal, because the loop below takes its length from expected and reads that many
            // floats through the bare pointer out.
            ASSERT_EQ(expected.height, height * graph.scale);
            // Dividing by 1 + |expected| makes the measure absolute near zero and relative for
            // large values: at an expected 3, a tolerance of 1e-5 allows an error of 4e-5.
            double worst = 0;
            for (std::size_t i = 0; i < expected.values.size(); ++i)
                worst = std::max(worst, std::fabs(out[i] - expected.values[i]) / (1 + std::fabs(expected.values[i])));
            EXPECT_LE(worst, tolerance);
        }
    }
}

TEST(Network, RunsAgainWithTheSameResultAndStopsWhenCancelled)
{
    // The dense block has a split, a concatenation and a residual sum, so several tensors are in
    // use at once during its run.
    const LayerCase &c = kLayerCases[7];
    BinWriter bin;
    c.weights(bin);
    const ModelGraph graph = loadModel(textBytes(c.param), bin.bytes);
    const Tensor input = randomInput(6, 4, 7);
    std::vector<float> in(input.values.begin(), input.values.end());
    Network network(graph, Precision::Float32, 6, 4);
    const float *first = network.run(in.data(), nullptr);
    // The first result is copied before the second run, so the comparison stays meaningful even if
    // both runs return the same buffer. 6 × 4 × 3 floats are the full output, as this graph does
    // not enlarge.
    const std::vector<float> kept(first, first + 6 * 4 * 3);
    const float *second = network.run(in.data(), nullptr);
    // Exact equality: a value left over from the first run must not reach the second.
    EXPECT_EQ(std::vector<float>(second, second + 6 * 4 * 3), kept);

    // The flag is set before the run starts, so the run has to notice it and return null instead
    // of an output.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(network.run(in.data(), &cancel), nullptr);
}
