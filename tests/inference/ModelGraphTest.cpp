// The .param/.bin loader: half floats decoded exactly, and every kind of broken or mismatched
// pair refused with a message that names the layer or the fault.

#include "InferenceSupport.h"

#include "inference/ModelError.h"
#include "inference/ModelGraph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using namespace quorel::inference;
using namespace quorel::test;

namespace {

// Builds a small valid .param/.bin pair, checks that loadModel() turns it into the expected graph,
// then breaks the input in many ways and checks the refusals. kParam is the shared text,
// validBin() writes the bytes that match it, and replaced() swaps one fragment of the text for a
// broken case. A refusal must be a ModelError whose message contains a given fragment, so
// rewording a message means editing the tables here. The numbers in kParam depend on each other: a
// 3×3 kernel × 3 inputs × 12 outputs is 324 weights, and a shuffle by 2 turns 12 channels into 3.
const char *const kParam = "7767517\n"
                           "4 4\n"
                           "Input            in    0 1 data\n"
                           "Convolution      conv  1 1 data c 0=12 1=3 4=1 5=1 6=324 9=2 -23310=1,2.000000e-01\n"
                           "PReLU            prelu 1 1 c p 0=12\n"
                           "PixelShuffle     shuf  1 1 p output 0=2\n";

// Writes 748 bytes in the order of the layers: a 4-byte tag, 324 half floats in 648 bytes, then 12
// biases and 12 slopes as plain floats, 48 bytes each. Cases below patch fixed offsets in this
// layout, so a change here moves their targets.
BinWriter validBin()
{
    BinWriter bin;
    bin.float16(halfExactValues(324, 1));
    bin.raw(halfExactValues(12, 2));
    bin.raw(halfExactValues(12, 3));
    return bin;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // Just the first match is replaced, so a fragment must be long enough to hit the intended
    // line: "p 0=12" reaches the PReLU, while "0=12" alone would hit the convolution before it.
    const auto at = text.find(from);
    // Without this check replace() would throw std::out_of_range on npos, which does not tell
    // which fragment went missing after an edit of kParam.
    if (at == std::string::npos)
        throw std::logic_error("fixture text not found: " + from);
    return text.replace(at, from.size(), to);
}

} // namespace

TEST(ModelGraph, ReadsLayersShapesAndHalfFloatWeights)
{
    const ModelGraph graph = loadModel(textBytes(kParam), validBin().bytes);
    ASSERT_EQ(graph.layers.size(), 4u);
    EXPECT_EQ(graph.scale, 2);
    const Layer &conv = graph.layers[1];
    EXPECT_EQ(conv.numInput, 3);
    EXPECT_EQ(conv.activation, Activation::LeakyReLU);
    EXPECT_FLOAT_EQ(conv.activationParams.at(0), 0.2f);
    // Exact equality holds because halfExactValues() yields numbers that a half float stores
    // without rounding.
    EXPECT_EQ(conv.weights, halfExactValues(324, 1));
    EXPECT_EQ(conv.bias, halfExactValues(12, 2));
    EXPECT_EQ(graph.layers[2].slopes, halfExactValues(12, 3));
    // graph.output is an index into blobs. The shuffle divides 12 channels by 2 × 2, which leaves
    // 3.
    EXPECT_EQ(graph.blobs[graph.output].channels, 3);

    // Half floats the writer cannot make: subnormals, negative zero, the largest value.
    const std::uint16_t halves[] = {0x0001, 0x03ff, 0x8000, 0x7bff, 0xc000, 0x3555};
    // Worked for 0x3555: the exponent field is 13, so the factor is 2^(13-15) = 2^-2, and the
    // mantissa 0x155 of 1024 gives 1.554 in hexadecimal. The first two patterns have a zero
    // exponent field, so they count in steps of 2^-24.
    const float expected[] = {std::ldexp(1.f, -24), std::ldexp(1023.f, -24), -0.f, 65504.f, -2.f, 0x1.554p-2f};
    // A 1×1 convolution from 3 to 3 channels without bias needs 9 weights and nothing after them.
    std::string param = "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data output 0=3 1=1 6=9\n";
    BinWriter bin;
    // The zeros lay down the tag, 18 bytes of half floats and the padding. The six patterns then
    // overwrite the halves from offset 4 on, two bytes apart, and the last three weights stay
    // zero.
    bin.float16(std::vector<float>(9, 0.f));
    for (int i = 0; i < 6; ++i)
        std::memcpy(bin.bytes.data() + 4 + 2 * i, &halves[i], 2);
    const ModelGraph small = loadModel(textBytes(param), bin.bytes);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(small.layers[1].weights[i], expected[i]) << i;
        // -0.f compares equal to 0.f, so the sign of the decoded 0x8000 needs a check of its own.
        EXPECT_EQ(std::signbit(small.layers[1].weights[i]), std::signbit(expected[i])) << i;
    }
}

TEST(ModelGraph, RefusesMalformedPairsNamingTheFault)
{
    struct Case {
        const char *name;
        // Text and bytes are functions, so they are built inside the loop, under the trace that
        // names their case.
        std::function<std::string()> param;
        std::function<std::vector<std::byte>()> bin;
        const char *message;
    };
    // The returned function outlives this call, so it captures the two pointers by value. They
    // point to string literals, which last as long as the program.
    auto param = [](const char *from, const char *to) { return [=] { return replaced(kParam, from, to); }; };
    auto sameParam = [] { return std::string(kParam); };
    auto sameBin = [] { return validBin().bytes; };
    // Each case keeps one half of the pair valid, so the refusal must come from the other half. "5
    // 4" declares one layer too many for the four lines present, for example. The binary text
    // passes its length of 13 explicitly, as a plain literal would end at the NUL.
    const Case cases[] = {
            {"no magic", param("7767517", "7767518"), sameBin, "magic number"},
            {"counts line", param("4 4", "4"), sameBin, "layer and blob counts"},
            {"fewer layers than declared", param("4 4", "5 4"), sameBin, "declares 5 layers but has 4"},
            {"more layers than declared", param("4 4", "3 4"), sameBin, "more layers than the 3"},
            {"fewer blobs than declared", param("4 4", "4 5"), sameBin, "declares 5 blobs but has 4"},
            {"more blobs than declared", param("4 4", "4 3"), sameBin, "more blobs than the 3"},
            {"unsupported layer", param("PReLU            prelu", "Deconvolution    prelu"), sameBin,
             "unsupported layer type \"Deconvolution\" layer \"prelu\""},
            {"missing blob", param("1 1 c p", "1 1 nowhere p"), sameBin, "reads blob \"nowhere\""},
            {"cycle", param("1 1 data c 0=12", "1 1 p c 0=12"), sameBin, "no earlier layer produces"},
            {"blob produced twice", param("1 1 c p", "1 1 c data"), sameBin, "already has a producer"},
            {"layer line too short", param("PixelShuffle     shuf  1 1 p output 0=2", "PixelShuffle shuf 1 1 p"),
             sameBin, "is not a layer line"},
            {"weight count does not fit the input", param("6=324", "6=300"), sameBin,
             "declares 300 weights, but its input of 3 channels needs 324"},
            {"unknown parameter", param("0=12 1=3", "0=12 7=1 1=3"), sameBin, "\"conv\": unsupported parameter 7"},
            {"parameter given twice", param("0=12 1=3", "0=12 0=12 1=3"), sameBin, "parameter 0 is given twice"},
            {"malformed value", param("0=12 1=3", "0=1x2 1=3"), sameBin, "malformed value for parameter 0"},
            {"float where an integer belongs", param("0=12 1=3", "0=12.0 1=3"), sameBin, "must be an integer"},
            {"array count", param("-23310=1,2.000000e-01", "-23310=2,2.000000e-01"), sameBin, "wrong element count"},
            {"unsupported activation", param("9=2 -23310=1,2.000000e-01", "9=5"), sameBin, "unsupported activation 5"},
            {"stride", param("0=12 1=3", "0=12 3=2 1=3"), sameBin, "stride 1"},
            {"size-changing padding", param("1=3 4=1", "1=3 4=0"), sameBin, "keeps the image size"},
            {"slope count", param("p 0=12", "p 0=5"), sameBin, "has 5 slopes for 12 channels"},
            {"shuffle does not divide", param("0=2\n", "0=3\n"), sameBin, "do not divide by 9"},
            {"output not three channels", param("p output 0=2", "p output 0=1"), sameBin, "12 channels, not three"},
            {"truncated bin", sameParam,
             [] {
                 auto b = validBin().bytes;
                 // The slopes come last in the file, so dropping four bytes removes the twelfth
                 // slope and leaves the weights and the bias whole.
                 b.resize(b.size() - 4);
                 return b;
             },
             "the .bin ends inside the slopes of PReLU layer \"prelu\""},
            {"bin longer than the param needs", sameParam,
             [] {
                 auto b = validBin().bytes;
                 b.resize(b.size() + 8);
                 return b;
             },
             "8 bytes beyond the weights"},
            {"empty bin", sameParam, [] { return std::vector<std::byte>{}; }, "the .bin ends inside the weights"},
            {"quantized weights", sameParam,
             [] {
                 auto b = validBin().bytes;
                 // The tag is read as little-endian, so the bytes 38 4B 0D 00 appear in the
                 // message as 0x000D4B38.
                 b[0] = std::byte{0x38};
                 b[1] = std::byte{0x4B};
                 b[2] = std::byte{0x0D};
                 b[3] = std::byte{0x00};
                 return b;
             },
             "unsupported weight storage (tag 0x000D4B38)"},
            {"weight that is not a number", sameParam,
             [] {
                 auto b = validBin().bytes;
                 // Offset 4 is the first weight, right behind the tag. The two bytes read 0x7e00:
                 // all exponent bits set and a mantissa that is not zero.
                 b[4] = std::byte{0x00};
                 b[5] = std::byte{0x7e}; // half NaN
                 return b;
             },
             "not a finite number"},
            {"bias that is infinite", sameParam,
             [] {
                 auto b = validBin().bytes;
                 const float inf = std::numeric_limits<float>::infinity();
                 // The bias starts after the 4-byte tag and 324 × 2 = 648 bytes of weights, and
                 // this overwrites its first value.
                 std::memcpy(b.data() + 4 + 648, &inf, 4);
                 return b;
             },
             "the bias of Convolution layer \"conv\" holds a value that is not a finite number"},
            {"binary text", [] { return std::string("7767517\n4 4\n\0", 13); }, sameBin, "not text"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fragment missing from kParam throws std::logic_error here, outside the try block, so
        // it cannot pass for a refusal by the loader.
        const std::string text = c.param();
        try {
            loadModel(textBytes(text), c.bin());
            // Reached when nothing was thrown. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "loaded";
        } catch (const ModelError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ModelGraph, RefusesLayerCombinationsItCannotRun)
{
    struct Case {
        const char *name;
        const char *param;
        const char *message;
    };
    // Each text is complete apart from the feature under test. The huge convolution even declares
    // a fitting weight count, 1 × 1 × 3 × 100000 = 300000, so the channel count itself must be
    // what is refused.
    const Case cases[] = {
            {"interp factor not an integer",
             "7767517\n2 2\nInput in 0 1 data\nInterp up 1 1 data output 0=1 1=1.5 2=1.5\n", "integer enlargement"},
            {"interp bilinear", "7767517\n2 2\nInput in 0 1 data\nInterp up 1 1 data output 0=2 1=2.0 2=2.0\n",
             "nearest sampling"},
            {"eltwise coefficients",
             "7767517\n3 4\nInput in 0 1 data\nSplit s 1 2 data a b\nEltwise e 2 1 a b output 0=1 "
             "-23301=3,1.0,1.0,1.0\n",
             "3 coefficients for 2 inputs"},
            {"eltwise product", "7767517\n3 4\nInput in 0 1 data\nSplit s 1 2 data a b\nEltwise e 2 1 a b output 0=0\n",
             "only the sum"},
            {"binary op shapes",
             "7767517\n4 5\nInput in 0 1 data\nSplit s 1 2 data a b\nInterp up 1 1 b c 0=1 1=2.0 2=2.0\n"
             "BinaryOp add 2 1 a c output 0=0\n",
             "different shapes"},
            {"division by zero", "7767517\n2 2\nInput in 0 1 data\nBinaryOp d 1 1 data output 0=3 1=1 2=0.0\n",
             "divides by zero"},
            {"two inputs", "7767517\n3 3\nInput in 0 1 data\nInput in2 0 1 other\nConcat c 2 1 data other output\n",
             "more than one Input"},
            {"no input layer", "7767517\n1 1\nSplit s 0 1 output\n", "wrong number of inputs"},
            {"four-channel input", "7767517\n1 1\nInput in 0 1 output 2=4\n", "three-channel image"},
            {"huge counts", "7767517\n99999999 1\n", "layer and blob counts"},
            {"huge channel count",
             "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data output 0=100000 1=1 6=300000\n",
             "invalid output channel count"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The .bin is empty for all cases, so the fault must be found from the text, before a
            // lack of weights is reported.
            loadModel(textBytes(c.param), {});
            ADD_FAILURE() << "loaded";
        } catch (const ModelError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
