/*
 * Turns an ncnn .param text and its .bin weights into a checked ModelGraph, or throws ModelError
 * when a check fails. loadModel walks the text line by line, resolves blob names to indices,
 * collects a layer's key=value words in Params and passes them to readLayer, which validates the
 * layer and derives the channels and scale of its output blobs. One BinReader serves the whole
 * walk and only moves forward, so weights must be taken in the order of the layer lines. Inputs
 * must come from earlier lines, so their shapes are already known when a layer is read. Checks on
 * the whole pair follow the walk.
 */
#include "inference/ModelGraph.h"

#include "inference/ModelError.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace quorel::inference {
namespace {

// Bounds that no real upscaling model comes near, so that sizes computed from a hostile file
// stay far from overflow.
constexpr int kMaxLayers = 100000;
constexpr int kMaxBlobs = 200000;
constexpr int kMaxChannels = 8192;
constexpr int kMaxKernel = 31;
// Limits a single layer's factor as well as the product of all factors on the way to a blob, since
// setOutputs checks the accumulated scale.
constexpr int kMaxScale = 16;
constexpr int kMaxArray = 4096;

// Weight storage tags in the .bin.
constexpr std::uint32_t kTagFloat16 = 0x01306B47;
constexpr std::uint32_t kTagFloat32 = 0x0002C056;

// Being noreturn lets callers end a branch, or a function that returns a value, with fail and no
// return after it.
[[noreturn]] void fail(const std::string &message)
{
    throw ModelError(message);
}

std::string quoted(std::string_view text)
{
    // Names come from the file: keep messages one printable line of bounded length.
    std::string out;
    // Works on bytes, so each byte of a multi-byte character becomes its own '?', and the cut at
    // 64 cannot leave half a character behind.
    for (char c : text.substr(0, 64))
        out += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) ? '?' : c;
    return "\"" + out + (text.size() > 64 ? "…\"" : "\"");
}

struct ParamValue {
    bool isArray = false;
    bool isFloat = false;
    std::vector<double> numbers;
};

// The whole token must be consumed, so "3x" is refused. Spelling decides the type: "3" is an
// integer, while "3.0" and "3e0" are floats even though the value is the same. Integers must fit
// 32 bits, which makes the later casts from double to int exact.
bool parseNumber(std::string_view token, double &value, bool &isFloat)
{
    isFloat = token.find_first_of(".eE") != std::string_view::npos;
    if (token.empty())
        return false;
    if (isFloat) {
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        return ec == std::errc() && end == token.data() + token.size() && std::isfinite(value);
    }
    long long integer = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), integer);
    if (ec != std::errc() || end != token.data() + token.size() || integer < INT32_MIN || integer > INT32_MAX)
        return false;
    value = static_cast<double>(integer);
    return true;
}

// The parameters of one layer. Use it in three steps: add every key=value word, read the ids the
// layer knows through integer, real or array, then call requireAllUsed, which refuses whatever was
// not asked for.
class Params {
public:
    Params(const std::string &layer)
        : m_layer(layer)
    {
    }

    void add(std::string_view token)
    {
        // An equals sign at position 0 would leave no id, so it is refused along with a word that
        // has none.
        const auto eq = token.find('=');
        if (eq == std::string_view::npos || eq == 0)
            fail(m_layer + ": malformed parameter " + quoted(token));
        int id = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + eq, id);
        if (ec != std::errc() || end != token.data() + eq)
            fail(m_layer + ": malformed parameter id " + quoted(token));
        std::string_view text = token.substr(eq + 1);
        ParamValue value;
        // Arrays are marked by ids from -23300 downwards: -23310 gives -(-23310) - 23300 = 10, so
        // "-23310=2,0.1,0.9" is parameter 10 with two values.
        if (id <= -23300) {
            id = -id - 23300;
            value.isArray = true;
            std::vector<std::string_view> parts;
            std::size_t start = 0;
            while (true) {
                const auto comma = text.find(',', start);
                // When no comma is left, npos as the length takes the rest of the text. An empty
                // piece, as after a trailing comma, is kept and counted, so it fails the checks
                // below.
                parts.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
                if (comma == std::string_view::npos)
                    break;
                start = comma + 1;
            }
            double count = 0;
            bool countIsFloat = false;
            // The first piece is the element count and must match the pieces after it: "2,0.1,0.9"
            // has three pieces and 2 == 3 - 1. The range is tested before the cast to size_t,
            // which must not see a negative value. "0" alone is a valid empty array.
            if (!parseNumber(parts[0], count, countIsFloat) || countIsFloat || count < 0 || count > kMaxArray
                || static_cast<std::size_t>(count) != parts.size() - 1)
                fail(m_layer + ": array parameter " + std::to_string(id) + " has a wrong element count");
            for (std::size_t i = 1; i < parts.size(); ++i) {
                double v = 0;
                bool f = false;
                if (!parseNumber(parts[i], v, f))
                    fail(m_layer + ": malformed value in array parameter " + std::to_string(id));
                // One float element marks the whole array as float.
                value.isFloat = value.isFloat || f;
                value.numbers.push_back(v);
            }
        } else {
            if (id < 0 || id >= 32)
                fail(m_layer + ": parameter id " + std::to_string(id) + " is out of range");
            double v = 0;
            bool f = false;
            if (!parseNumber(text, v, f))
                fail(m_layer + ": malformed value for parameter " + std::to_string(id));
            value.isFloat = f;
            value.numbers.push_back(v);
        }
        // Arrays and single values share one id space after decoding, so "1=5" together with
        // "-23301=1,5" counts as given twice.
        if (!m_values.emplace(id, std::move(value)).second)
            fail(m_layer + ": parameter " + std::to_string(id) + " is given twice");
    }

    // Returns the fallback when the id is absent. A value written as a float is refused, even
    // "3.0", rather than truncated.
    int integer(int id, int fallback)
    {
        auto it = m_values.find(id);
        if (it == m_values.end())
            return fallback;
        // Recorded only when the id is present, so m_used lists ids that requireAllUsed will meet
        // in m_values.
        m_used.push_back(id);
        if (it->second.isArray || it->second.isFloat)
            fail(m_layer + ": parameter " + std::to_string(id) + " must be an integer");
        return static_cast<int>(it->second.numbers[0]);
    }

    // Unlike integer, this takes either spelling, so "2=2" and "2=2.0" read alike.
    float real(int id, float fallback)
    {
        auto it = m_values.find(id);
        if (it == m_values.end())
            return fallback;
        m_used.push_back(id);
        if (it->second.isArray)
            fail(m_layer + ": parameter " + std::to_string(id) + " must be a number");
        return static_cast<float>(it->second.numbers[0]);
    }

    // An absent array and one declared with zero elements both come back empty; callers cannot
    // tell them apart.
    std::vector<float> array(int id)
    {
        auto it = m_values.find(id);
        if (it == m_values.end())
            return {};
        m_used.push_back(id);
        if (!it->second.isArray)
            fail(m_layer + ": parameter " + std::to_string(id) + " must be an array");
        return {it->second.numbers.begin(), it->second.numbers.end()};
    }

    // Any parameter we did not read would change what the layer computes in a way we ignore.
    void requireAllUsed()
    {
        for (const auto &[id, value] : m_values) {
            if (std::find(m_used.begin(), m_used.end(), id) == m_used.end())
                fail(m_layer + ": unsupported parameter " + std::to_string(id));
        }
    }

private:
    std::string m_layer;
    std::map<int, ParamValue> m_values;
    std::vector<int> m_used;
};

// A forward-only cursor over the weight file. need runs before each read and before the output
// vector is allocated, so a short file is refused without reserving memory for it, and m_offset
// never passes the end, which keeps remaining from wrapping below zero.
class BinReader {
public:
    explicit BinReader(std::span<const std::byte> bin)
        : m_bin(bin)
    {
    }

    std::size_t remaining() const { return m_bin.size() - m_offset; }

    std::vector<float> rawFloats(std::size_t count, const std::string &what)
    {
        need(count * 4, what);
        std::vector<float> out(count);
        // Copied with memcpy because the offset into the byte span need not be aligned for float.
        // The bytes are taken in the machine's own order.
        std::memcpy(out.data(), m_bin.data() + m_offset, count * 4);
        m_offset += count * 4;
        return checked(std::move(out), what);
    }

    // A weight array behind its storage tag: half floats (padded to four bytes) or floats.
    std::vector<float> taggedFloats(std::size_t count, const std::string &what)
    {
        need(4, what);
        std::uint32_t tag = 0;
        std::memcpy(&tag, m_bin.data() + m_offset, 4);
        m_offset += 4;
        if (tag == kTagFloat16) {
            // Rounds the half floats up to a multiple of four bytes: 3 values take 6 bytes, and (6
            // + 3) / 4 * 4 = 8, so two padding bytes are skipped. Without this the next read would
            // start inside the padding.
            const std::size_t bytes = (count * 2 + 3) / 4 * 4;
            need(bytes, what);
            std::vector<float> out(count);
            for (std::size_t i = 0; i < count; ++i) {
                std::uint16_t half = 0;
                std::memcpy(&half, m_bin.data() + m_offset + i * 2, 2);
                out[i] = halfToFloat(half);
            }
            m_offset += bytes;
            return checked(std::move(out), what);
        }
        // A zero tag also means plain floats. The tag itself is already consumed here, so
        // rawFloats starts at the first value.
        if (tag == kTagFloat32 || tag == 0)
            return rawFloats(count, what);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", tag);
        fail(what + " uses an unsupported weight storage (tag " + hex + ")");
    }

private:
    void need(std::size_t bytes, const std::string &what) const
    {
        if (bytes > remaining())
            fail("the .bin ends inside " + what + ": it is too short for this .param");
    }

    // Infinities and NaNs stop the load here, since one such weight would spread through the
    // results computed from it.
    static std::vector<float> checked(std::vector<float> values, const std::string &what)
    {
        for (float v : values) {
            if (!std::isfinite(v))
                fail(what + " holds a value that is not a finite number");
        }
        return values;
    }

    // Rebuilds the bits of a 32-bit float from a half: 1 sign, 5 exponent and 10 mantissa bits.
    // The mantissa moves up by 13 to fill 23 bits, and the exponent bias changes from 15 to 127.
    // For 0x3C00 the exponent is 15, which becomes 127, giving 1.0.
    static float halfToFloat(std::uint16_t half)
    {
        const std::uint32_t sign = (half & 0x8000u) << 16;
        const int exponent = (half >> 10) & 0x1f;
        std::uint32_t mantissa = half & 0x3ffu;
        std::uint32_t bits = 0;
        if (exponent == 0x1f) {
            // An exponent of all ones is infinity or NaN; it is converted faithfully and left for
            // checked to refuse.
            bits = sign | 0x7f800000u | (mantissa << 13);
        } else if (exponent == 0) {
            if (mantissa == 0) {
                bits = sign;
            } else {
                // Subnormal: shift into a normal float.
                int e = -1;
                // Shifts until the leading one reaches bit 10, where it becomes the implicit bit
                // and is masked off. For 0x0001 that takes ten shifts, so e ends at 9 and the
                // exponent is 127 - 15 - 9 = 103, which is 2^-24, the smallest half. The mantissa
                // must be non-zero or the loop would not end.
                do {
                    ++e;
                    mantissa <<= 1;
                } while ((mantissa & 0x400u) == 0);
                bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3ffu) << 13;
            }
        } else {
            bits = sign | static_cast<std::uint32_t>(exponent - 15 + 127) << 23 | mantissa << 13;
        }
        float out = 0;
        std::memcpy(&out, &bits, 4);
        return out;
    }

    std::span<const std::byte> m_bin;
    std::size_t m_offset = 0;
};

// Returns views into the line, so they live only as long as the text does. Treating '\r' as a
// blank lets files with CRLF line ends parse, and a blank line gives an empty list.
std::vector<std::string_view> splitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The layer types the loader accepts; a type not listed stops the load. An entry added here also
// needs a case in readLayer, or its output blobs keep zero channels.
const std::map<std::string_view, LayerKind> &layerKinds()
{
    static const std::map<std::string_view, LayerKind> kinds = {
            {"Input", LayerKind::Input},
            {"Convolution", LayerKind::Convolution},
            {"PReLU", LayerKind::PReLU},
            {"Split", LayerKind::Split},
            {"Concat", LayerKind::Concat},
            {"Eltwise", LayerKind::Eltwise},
            {"BinaryOp", LayerKind::BinaryOp},
            {"Interp", LayerKind::Interp},
            {"PixelShuffle", LayerKind::PixelShuffle},
    };
    return kinds;
}

// Reads the layer's parameters, its weights, and its output blobs' channels and scale.
void readLayer(Layer &layer, Params &params, BinReader &bin, std::vector<Blob> &blobs)
{
    const std::string where = layer.type + " layer " + quoted(layer.name);
    // A negative count means any number is accepted; such cases check for an empty list themselves
    // before using the first element.
    auto expectCounts = [&](int inputs, int outputs) {
        if ((inputs >= 0 && static_cast<int>(layer.inputs.size()) != inputs)
            || (outputs >= 0 && static_cast<int>(layer.outputs.size()) != outputs))
            fail(where + " has the wrong number of inputs or outputs");
    };
    // Gives a reference into blobs, valid because the vector does not grow while a layer is being
    // read. Call expectCounts first, as the index is not checked.
    auto in = [&](std::size_t i) -> Blob & { return blobs[layer.inputs[i]]; };
    // Gives all outputs the same shape. Later layers rely on the channel count being between 1 and
    // kMaxChannels, for example when PixelShuffle divides it.
    auto setOutputs = [&](int channels, int scale) {
        if (channels <= 0 || channels > kMaxChannels)
            fail(where + " would produce " + std::to_string(channels) + " channels");
        if (scale > kMaxScale)
            fail(where + " would enlarge the image more than " + std::to_string(kMaxScale) + " times");
        for (int b : layer.outputs) {
            blobs[b].channels = channels;
            blobs[b].scale = scale;
        }
    };

    switch (layer.kind) {
    case LayerKind::Input: {
        expectCounts(0, 1);
        const int w = params.integer(0, 0);
        const int h = params.integer(1, 0);
        const int c = params.integer(2, 3);
        // The width and height may be given but are not stored; only negative values are refused.
        if (c != 3 || w < 0 || h < 0)
            fail(where + " must take a three-channel image");
        setOutputs(3, 1);
        break;
    }
    case LayerKind::Convolution: {
        expectCounts(1, 1);
        // The vertical values default to the horizontal ones, and right and bottom padding to left
        // and top, so the horizontal and left/top values must be read first. With only 1=3 and
        // 4=1, the kernel is 3 by 3 with padding 1 on all four sides.
        layer.numOutput = params.integer(0, 0);
        layer.kernelW = params.integer(1, 0);
        layer.kernelH = params.integer(11, layer.kernelW);
        const int dilationW = params.integer(2, 1);
        const int dilationH = params.integer(12, dilationW);
        const int strideW = params.integer(3, 1);
        const int strideH = params.integer(13, strideW);
        layer.padLeft = params.integer(4, 0);
        layer.padTop = params.integer(14, layer.padLeft);
        layer.padRight = params.integer(15, layer.padLeft);
        layer.padBottom = params.integer(16, layer.padTop);
        const float padValue = params.real(18, 0.f);
        const int biasTerm = params.integer(5, 0);
        const int weightSize = params.integer(6, 0);
        const int int8Scales = params.integer(8, 0);
        const int activation = params.integer(9, 0);
        layer.activationParams = params.array(10);
        const int dynamicWeight = params.integer(19, 0);
        // Comes after the last getter, since an id read later would be reported as unsupported.
        // The value checks below may then assume nothing else was given.
        params.requireAllUsed();
        if (layer.numOutput <= 0 || layer.numOutput > kMaxChannels)
            fail(where + " has an invalid output channel count");
        if (layer.kernelW <= 0 || layer.kernelH <= 0 || layer.kernelW > kMaxKernel || layer.kernelH > kMaxKernel)
            fail(where + " has an invalid kernel size");
        if (dilationW != 1 || dilationH != 1 || strideW != 1 || strideH != 1)
            fail(where + ": only dilation 1 and stride 1 are supported");
        // Every convolution keeps the image size, which is what lets the image run in tiles.
        if (layer.padLeft < 0 || layer.padTop < 0 || layer.padRight < 0 || layer.padBottom < 0
            || layer.padLeft + layer.padRight != layer.kernelW - 1
            || layer.padTop + layer.padBottom != layer.kernelH - 1)
            fail(where + ": only padding that keeps the image size is supported");
        if (padValue != 0.f || int8Scales != 0 || dynamicWeight != 0 || (biasTerm != 0 && biasTerm != 1))
            fail(where + " uses an unsupported option (padding value, int8 scales, dynamic weights or bias flag)");
        switch (activation) {
        case 0:
            layer.activation = Activation::None;
            break;
        case 1:
            layer.activation = Activation::ReLU;
            break;
        case 2:
            layer.activation = Activation::LeakyReLU;
            break;
        case 3:
            layer.activation = Activation::Clip;
            break;
        case 4:
            layer.activation = Activation::Sigmoid;
            break;
        default:
            fail(where + " uses an unsupported activation " + std::to_string(activation));
        }
        // LeakyReLU takes one parameter and Clip two; the others must have none, so a stray array
        // is refused.
        const std::size_t wanted = layer.activation == Activation::LeakyReLU ? 1
                                   : layer.activation == Activation::Clip    ? 2
                                                                             : 0;
        // A missing LeakyReLU parameter counts as 0. Clip has no such default and fails the size
        // check below.
        if (layer.activation == Activation::LeakyReLU && layer.activationParams.empty())
            layer.activationParams = {0.f};
        if (layer.activationParams.size() != wanted)
            fail(where + " has the wrong number of activation parameters");
        layer.numInput = in(0).channels;
        // One kernel for each pair of input and output channels: 3 inputs, 64 outputs and a 3 by 3
        // kernel need 64 * 3 * 3 * 3 = 1728 weights. The product is widened first because the
        // permitted maxima, 8192 * 8192 * 31 * 31, do not fit in an int.
        const std::int64_t expected =
                static_cast<std::int64_t>(layer.numOutput) * layer.numInput * layer.kernelW * layer.kernelH;
        if (weightSize != expected)
            fail(where + " declares " + std::to_string(weightSize) + " weights, but its input of "
                 + std::to_string(layer.numInput) + " channels needs " + std::to_string(expected));
        // The weights come first, behind a tag; the bias follows directly as plain floats without
        // one. Changing this order would misread everything after it in the file.
        layer.weights = bin.taggedFloats(static_cast<std::size_t>(expected), "the weights of " + where);
        if (biasTerm)
            layer.bias = bin.rawFloats(static_cast<std::size_t>(layer.numOutput), "the bias of " + where);
        setOutputs(layer.numOutput, in(0).scale);
        break;
    }
    case LayerKind::PReLU: {
        expectCounts(1, 1);
        const int count = params.integer(0, 0);
        params.requireAllUsed();
        // Either one slope for all channels or one for each. As a blob has at least one channel,
        // this also refuses zero and negative counts before the cast to size_t.
        if (count != 1 && count != in(0).channels)
            fail(where + " has " + std::to_string(count) + " slopes for " + std::to_string(in(0).channels)
                 + " channels");
        layer.slopes = bin.rawFloats(static_cast<std::size_t>(count), "the slopes of " + where);
        setOutputs(in(0).channels, in(0).scale);
        break;
    }
    case LayerKind::Split:
        expectCounts(1, -1);
        params.requireAllUsed();
        if (layer.outputs.empty())
            fail(where + " has no outputs");
        setOutputs(in(0).channels, in(0).scale);
        break;
    case LayerKind::Concat: {
        expectCounts(-1, 1);
        const int axis = params.integer(0, 0);
        params.requireAllUsed();
        if (axis != 0)
            fail(where + ": only concatenation of channels is supported");
        if (layer.inputs.empty())
            fail(where + " has no inputs");
        int channels = 0;
        for (std::size_t i = 0; i < layer.inputs.size(); ++i) {
            // Scale stands for image size here: the image size changes only through the factors
            // collected in scale, so equal scales mean equal sizes.
            if (in(i).scale != in(0).scale)
                fail(where + " joins blobs of different sizes");
            channels += in(i).channels;
            // Stops adding once the limit is passed; setOutputs then refuses the sum. Otherwise
            // the channels add up, so inputs of 64, 32 and 32 give 128.
            if (channels > kMaxChannels)
                break;
        }
        setOutputs(channels, in(0).scale);
        break;
    }
    case LayerKind::Eltwise: {
        expectCounts(-1, 1);
        const int op = params.integer(0, 1);
        layer.coefficients = params.array(1);
        params.requireAllUsed();
        if (op != 1)
            fail(where + ": only the sum operation is supported");
        if (layer.inputs.size() < 2)
            fail(where + " needs at least two inputs");
        // Without coefficients the inputs are summed with weight 1 each, so after loading there is
        // exactly one coefficient for each input.
        if (layer.coefficients.empty())
            layer.coefficients.assign(layer.inputs.size(), 1.f);
        if (layer.coefficients.size() != layer.inputs.size())
            fail(where + " has " + std::to_string(layer.coefficients.size()) + " coefficients for "
                 + std::to_string(layer.inputs.size()) + " inputs");
        for (std::size_t i = 1; i < layer.inputs.size(); ++i) {
            if (in(i).channels != in(0).channels || in(i).scale != in(0).scale)
                fail(where + " adds blobs of different shapes");
        }
        setOutputs(in(0).channels, in(0).scale);
        break;
    }
    case LayerKind::BinaryOp: {
        const int op = params.integer(0, 0);
        // Read before the input count is checked, because it decides that count: one blob with a
        // scalar, two without.
        layer.withScalar = params.integer(1, 0) != 0;
        layer.scalar = params.real(2, 0.f);
        params.requireAllUsed();
        if (op < 0 || op > 3)
            fail(where + " uses an unsupported operation " + std::to_string(op));
        // The file's number is cast directly, so the values of BinaryOperation must follow the
        // file's numbering from 0 to 3.
        layer.operation = static_cast<BinaryOperation>(op);
        expectCounts(layer.withScalar ? 1 : 2, 1);
        if (!layer.withScalar && (in(0).channels != in(1).channels || in(0).scale != in(1).scale))
            fail(where + " combines blobs of different shapes");
        if (layer.withScalar && layer.operation == BinaryOperation::Div && layer.scalar == 0.f)
            fail(where + " divides by zero");
        setOutputs(in(0).channels, in(0).scale);
        break;
    }
    case LayerKind::Interp: {
        expectCounts(1, 1);
        const int type = params.integer(0, 0);
        const float scaleH = params.real(1, 1.f);
        const float scaleW = params.real(2, 1.f);
        const int outH = params.integer(3, 0);
        const int outW = params.integer(4, 0);
        const int dynamic = params.integer(5, 0);
        // The result is dropped on purpose; the call marks id 6 as read, so requireAllUsed accepts
        // it.
        params.integer(6, 0); // corner alignment does not change nearest sampling at integer factors
        params.requireAllUsed();
        if (type != 1)
            fail(where + ": only nearest sampling is supported");
        if (outH != 0 || outW != 0 || dynamic != 0 || scaleH != scaleW || scaleH < 1.f || scaleH > kMaxScale
            || scaleH != std::floor(scaleH))
            fail(where + ": only equal integer enlargement factors are supported");
        // Exact, since the check above leaves only whole numbers from 1 to 16. The factors
        // multiply along the path: a factor of 2 on a blob of scale 2 gives scale 4.
        layer.factor = static_cast<int>(scaleH);
        setOutputs(in(0).channels, in(0).scale * layer.factor);
        break;
    }
    case LayerKind::PixelShuffle: {
        expectCounts(1, 1);
        layer.factor = params.integer(0, 1);
        layer.shuffleMode = params.integer(1, 0);
        params.requireAllUsed();
        if (layer.factor < 1 || layer.factor > kMaxScale || (layer.shuffleMode != 0 && layer.shuffleMode != 1))
            fail(where + " has an invalid factor or mode");
        // The factor is checked before this, so group lies between 1 and 256 and is fit to divide
        // by. With factor 4, an input of 48 channels gives 48 / 16 = 3 channels at four times the
        // scale.
        const int group = layer.factor * layer.factor;
        if (in(0).channels % group != 0)
            fail(where + ": its input's " + std::to_string(in(0).channels) + " channels do not divide by "
                 + std::to_string(group));
        setOutputs(in(0).channels / group, in(0).scale * layer.factor);
        break;
    }
    }
}

} // namespace

// Throws ModelError at the first fault found, so a caller gets a complete graph or none. The text
// of param is only viewed while parsing, so it must stay unchanged during the call.
ModelGraph loadModel(std::span<const std::byte> param, std::span<const std::byte> bin)
{
    const std::string_view text(reinterpret_cast<const char *>(param.data()), param.size());
    if (text.find('\0') != std::string_view::npos)
        fail("the .param is not text");
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // With no final newline, end is the text size and start goes one past it, which ends the
        // loop.
        start = end + 1;
    }
    std::size_t next = 0;
    // Skips blank lines but still counts them, so after a call next is the one-based number of the
    // line just returned; the error message for a bad layer line uses it.
    auto nextLine = [&]() -> std::optional<std::vector<std::string_view>> {
        while (next < lines.size()) {
            auto words = splitWords(lines[next++]);
            if (!words.empty())
                return words;
        }
        return std::nullopt;
    };

    auto magic = nextLine();
    if (!magic || magic->size() != 1 || (*magic)[0] != "7767517")
        fail("the .param does not begin with the ncnn magic number 7767517");
    auto counts = nextLine();
    int layerCount = 0;
    int blobCount = 0;
    if (!counts || counts->size() != 2
        || std::from_chars((*counts)[0].data(), (*counts)[0].data() + (*counts)[0].size(), layerCount).ec != std::errc()
        || std::from_chars((*counts)[1].data(), (*counts)[1].data() + (*counts)[1].size(), blobCount).ec != std::errc()
        || layerCount <= 0 || blobCount <= 0 || layerCount > kMaxLayers || blobCount > kMaxBlobs)
        fail("the .param's second line must give the layer and blob counts");

    ModelGraph graph;
    std::unordered_map<std::string_view, int> blobByName;
    BinReader weights(bin);
    for (int l = 0; l < layerCount; ++l) {
        auto words = nextLine();
        if (!words)
            fail("the .param declares " + std::to_string(layerCount) + " layers but has " + std::to_string(l));
        const auto &w = *words;
        int inputCount = -1;
        int outputCount = -1;
        // A layer line reads type, name, input count, output count, input blobs, output blobs,
        // parameters. In "Convolution c1 1 1 data feat 0=64" the blobs are words 4 and 5 and the
        // parameters start at 4 + 1 + 1 = 6. Both counts are bounded before they are added and
        // used as indices.
        if (w.size() < 4 || std::from_chars(w[2].data(), w[2].data() + w[2].size(), inputCount).ec != std::errc()
            || std::from_chars(w[3].data(), w[3].data() + w[3].size(), outputCount).ec != std::errc() || inputCount < 0
            || outputCount < 0 || inputCount > kMaxBlobs || outputCount > kMaxBlobs
            || w.size() < 4 + static_cast<std::size_t>(inputCount) + static_cast<std::size_t>(outputCount))
            fail("line " + std::to_string(next) + " of the .param is not a layer line");
        Layer layer;
        layer.type = std::string(w[0]);
        layer.name = std::string(w[1]);
        const std::string where = quoted(layer.type) + " layer " + quoted(layer.name);
        auto kind = layerKinds().find(w[0]);
        if (kind == layerKinds().end())
            fail("unsupported layer type " + where);
        layer.kind = kind->second;
        // Inputs are resolved before this layer's outputs are registered, so a layer cannot read
        // its own output and the layers are already in an order in which they can run.
        for (int i = 0; i < inputCount; ++i) {
            auto it = blobByName.find(w[4 + i]);
            if (it == blobByName.end())
                fail(where + " reads blob " + quoted(w[4 + i])
                     + ", which no earlier layer produces (missing, or a cycle)");
            layer.inputs.push_back(it->second);
            // A layer that reads the same blob twice is entered twice.
            graph.blobs[it->second].consumers.push_back(l);
        }
        for (int i = 0; i < outputCount; ++i) {
            const auto name = w[4 + inputCount + i];
            if (blobByName.count(name))
                fail(where + " produces blob " + quoted(name) + ", which already has a producer");
            if (static_cast<int>(graph.blobs.size()) >= blobCount)
                fail("the .param has more blobs than the " + std::to_string(blobCount) + " it declares");
            blobByName.emplace(name, static_cast<int>(graph.blobs.size()));
            layer.outputs.push_back(static_cast<int>(graph.blobs.size()));
            // Zero channels and scale 1 are placeholders until readLayer sets the shape. The
            // blob's index is the vector size before this push, as stored in blobByName and
            // outputs above.
            graph.blobs.push_back(Blob{std::string(name), l, {}, 0, 1});
        }
        Params params(where);
        for (std::size_t i = 4 + inputCount + outputCount; i < w.size(); ++i)
            params.add(w[i]);
        // The outputs must already be in graph.blobs, because readLayer writes their shapes
        // through the indices in the layer.
        readLayer(layer, params, weights, graph.blobs);
        if (layer.kind == LayerKind::Input) {
            if (graph.input >= 0)
                fail("the .param has more than one Input layer");
            // readLayer has made sure that an Input layer has exactly one output, so the first
            // element exists.
            graph.input = layer.outputs[0];
        }
        // Every pass appends one layer, so l, as stored in the blobs, is also the layer's position
        // in graph.layers.
        graph.layers.push_back(std::move(layer));
    }
    if (nextLine())
        fail("the .param has more layers than the " + std::to_string(layerCount) + " it declares");
    // The loop has refused surplus blobs, so this catches a file with fewer than it declares.
    if (static_cast<int>(graph.blobs.size()) != blobCount)
        fail("the .param declares " + std::to_string(blobCount) + " blobs but has "
             + std::to_string(graph.blobs.size()));
    // Must follow the last layer. Leftover bytes show that the .bin belongs to another model, even
    // where every single read succeeded.
    if (weights.remaining() != 0)
        fail("the .bin has " + std::to_string(weights.remaining())
             + " bytes beyond the weights this .param needs: the pair does not match");
    if (graph.input < 0)
        fail("the .param has no Input layer");

    // The output is the blob named "output", else the one blob nothing reads.
    for (std::size_t b = 0; b < graph.blobs.size(); ++b) {
        // Blob names are unique, so at most one matches. With a match, other blobs that nothing
        // reads are tolerated; without one, a second unread blob is an error.
        if (graph.blobs[b].name == "output")
            graph.output = static_cast<int>(b);
    }
    if (graph.output < 0) {
        for (std::size_t b = 0; b < graph.blobs.size(); ++b) {
            if (graph.blobs[b].consumers.empty()) {
                if (graph.output >= 0)
                    fail("the model has more than one output blob");
                graph.output = static_cast<int>(b);
            }
        }
    }
    if (graph.output < 0)
        fail("the model has no output blob");
    const Blob &out = graph.blobs[graph.output];
    // Matters for a blob chosen by its name; one chosen by the search above has no consumers.
    if (!out.consumers.empty())
        fail("the output blob " + quoted(out.name) + " is read by another layer");
    if (out.channels != 3)
        fail("the model's output has " + std::to_string(out.channels) + " channels, not three");
    // The input starts at scale 1 and Interp and PixelShuffle multiply it, so this is the
    // enlargement of the whole model: two Interp layers of factor 2 in a row give 4.
    graph.scale = out.scale;
    return graph;
}

} // namespace quorel::inference
