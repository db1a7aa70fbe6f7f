/*
 * Gives the inference tests weights to write, a plain reference to compare an engine with, and
 * images to run. BinWriter appends floats to a byte buffer, and halfExactValues makes values that
 * its half-float form can hold without rounding. referenceRun evaluates a ModelGraph one layer at
 * a time in double precision, passing tensors along by blob index, so a layer must come after
 * those whose outputs it reads. photoLike makes repeatable noise pictures, and psnr scores how
 * close two byte buffers are.
 */
#include "InferenceSupport.h"

#include <vips/vips8>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace quorel::test {

using inference::Activation;
using inference::BinaryOperation;
using inference::LayerKind;

// Appends the values as they lie in memory, four bytes each, with neither tag nor length; the
// reader has to know the count.
void BinWriter::raw(const std::vector<float> &values)
{
    const std::size_t at = bytes.size();
    bytes.resize(at + values.size() * 4);
    std::memcpy(bytes.data() + at, values.data(), values.size() * 4);
}

// The tag comes first and raw adds the values behind it, so ten values take 44 bytes.
void BinWriter::float32(const std::vector<float> &values)
{
    const std::uint32_t tag = 0x0002C056;
    bytes.resize(bytes.size() + 4);
    std::memcpy(bytes.data() + bytes.size() - 4, &tag, 4);
    raw(values);
}

void BinWriter::float16(const std::vector<float> &values)
{
    const std::uint32_t tag = 0x01306B47;
    bytes.resize(bytes.size() + 4);
    std::memcpy(bytes.data() + bytes.size() - 4, &tag, 4);
    for (float v : values) {
        // Only values half floats hold exactly (halfExactValues): normal range, 10-bit mantissa.
        std::uint16_t half = 0;
        // Zero keeps the all-zero pattern: frexp gives 0 for it, and the formula below would make
        // that a mantissa of -1024.
        if (v != 0.f) {
            int exponent = 0;
            const double m = std::frexp(std::fabs(v), &exponent); // v = m * 2^exponent, m in [0.5, 1)
            // A half counts its mantissa from 1 and not from 0.5, so the exponent drops by one
            // before the bias of 15 is added. For 0.75, m is 0.75 and exponent 0, so e is 14, the
            // mantissa is 0.5 * 1024 = 512, and the result is 0x3A00.
            const int e = exponent - 1 + 15;
            const auto mantissa = static_cast<std::uint16_t>(std::lround((m * 2 - 1) * 1024));
            half = static_cast<std::uint16_t>((v < 0 ? 0x8000 : 0) | e << 10 | mantissa);
        }
        bytes.push_back(static_cast<std::byte>(half & 0xff));
        bytes.push_back(static_cast<std::byte>(half >> 8));
    }
    // Fills up to a multiple of four, counted from the start of the buffer: in an empty one, three
    // values take 4 + 6 bytes and get 2 of padding.
    while (bytes.size() % 4)
        bytes.push_back(std::byte{0});
}

std::vector<std::byte> textBytes(const std::string &text)
{
    std::vector<std::byte> out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

std::vector<float> halfExactValues(std::size_t count, unsigned seed, float scale)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> step(-256, 256);
    std::vector<float> out(count);
    for (float &v : out)
        v = scale * static_cast<float>(step(rng)) / 256.f;
    return out;
}

namespace {

Tensor make(int channels, int height, int width)
{
    Tensor t;
    t.channels = channels;
    t.height = height;
    t.width = width;
    // The zeros matter: Eltwise adds its inputs straight into a tensor made here.
    t.values.assign(static_cast<std::size_t>(channels) * height * width, 0.0);
    return t;
}

// The parameters change meaning with the activation: the first is the slope below zero for
// LeakyReLU, where 0.2 turns -3 into -0.6, but the lower bound for Clip, with the second as the
// upper.
double activate(const inference::Layer &layer, double v)
{
    switch (layer.activation) {
    case Activation::None:
        return v;
    case Activation::ReLU:
        return v > 0 ? v : 0;
    case Activation::LeakyReLU:
        return v > 0 ? v : v * layer.activationParams[0];
    case Activation::Clip:
        return std::min<double>(std::max<double>(v, layer.activationParams[0]), layer.activationParams[1]);
    case Activation::Sigmoid:
        return 1 / (1 + std::exp(-v));
    }
    return v;
}

} // namespace

Tensor referenceRun(const inference::ModelGraph &graph, const Tensor &input)
{
    // Every blob is kept until the end, so several layers may read the same one. Shapes are not
    // checked: the graph has to be consistent.
    std::vector<Tensor> blobs(graph.blobs.size());
    for (const auto &layer : graph.layers) {
        // The references stay valid because blobs is never resized; layers that compute build
        // their result apart and move it in when done.
        auto in = [&](std::size_t i) -> const Tensor & { return blobs[layer.inputs[i]]; };
        switch (layer.kind) {
        case LayerKind::Input:
            blobs[layer.outputs[0]] = input;
            break;
        case LayerKind::Split:
            for (int b : layer.outputs)
                blobs[b] = in(0);
            break;
        case LayerKind::Convolution: {
            const Tensor &x = in(0);
            // The output has the input's height and width and the kernel moves one pixel at a
            // time, which suits padding that makes up for the kernel, such as 1 on each side for 3
            // by 3.
            Tensor y = make(layer.numOutput, x.height, x.width);
            for (int o = 0; o < layer.numOutput; ++o)
                for (int r = 0; r < x.height; ++r)
                    for (int c = 0; c < x.width; ++c) {
                        double sum = layer.bias.empty() ? 0.0 : layer.bias[o];
                        for (int i = 0; i < layer.numInput; ++i)
                            for (int ky = 0; ky < layer.kernelH; ++ky)
                                for (int kx = 0; kx < layer.kernelW; ++kx) {
                                    const int sy = r + ky - layer.padTop;
                                    const int sx = c + kx - layer.padLeft;
                                    // Skipping a sample outside the image is the zero padding:
                                    // with padTop 1, row 0 and ky 0 give sy = -1, which adds
                                    // nothing.
                                    if (sy < 0 || sx < 0 || sy >= x.height || sx >= x.width)
                                        continue;
                                    // Weights run by output, input, kernel row and kernel column.
                                    // With 3 inputs and a 3 by 3 kernel, o = 1, i = 2, ky = 0, kx
                                    // = 1 gives ((1 * 3 + 2) * 3 + 0) * 3 + 1 = 46.
                                    const std::size_t w =
                                            ((static_cast<std::size_t>(o) * layer.numInput + i) * layer.kernelH + ky)
                                                    * layer.kernelW
                                            + kx;
                                    sum += layer.weights[w] * x.at(i, sy, sx);
                                }
                        y.at(o, r, c) = activate(layer, sum);
                    }
            blobs[layer.outputs[0]] = std::move(y);
            break;
        }
        case LayerKind::PReLU: {
            Tensor y = in(0);
            for (int r = 0; r < y.height; ++r)
                for (int c = 0; c < y.width; ++c)
                    for (int ch = 0; ch < y.channels; ++ch) {
                        // A single slope serves all channels; otherwise there has to be one for
                        // each.
                        const double slope = layer.slopes[layer.slopes.size() == 1 ? 0 : ch];
                        double &v = y.at(ch, r, c);
                        v = v > 0 ? v : v * slope;
                    }
            blobs[layer.outputs[0]] = std::move(y);
            break;
        }
        case LayerKind::Concat: {
            int channels = 0;
            for (std::size_t i = 0; i < layer.inputs.size(); ++i)
                channels += in(i).channels;
            // Height and width come from the first input, and the others must match them. Channels
            // follow in input order: after one of 64, the second input starts at channel 64.
            Tensor y = make(channels, in(0).height, in(0).width);
            int offset = 0;
            for (std::size_t i = 0; i < layer.inputs.size(); ++i) {
                for (int r = 0; r < y.height; ++r)
                    for (int c = 0; c < y.width; ++c)
                        for (int ch = 0; ch < in(i).channels; ++ch)
                            y.at(offset + ch, r, c) = in(i).at(ch, r, c);
                offset += in(i).channels;
            }
            blobs[layer.outputs[0]] = std::move(y);
            break;
        }
        case LayerKind::Eltwise: {
            Tensor y = make(in(0).channels, in(0).height, in(0).width);
            // A weighted sum, so each input needs its coefficient: {1, 0.2} gives a + 0.2 * b.
            for (std::size_t i = 0; i < layer.inputs.size(); ++i)
                for (std::size_t k = 0; k < y.values.size(); ++k)
                    y.values[k] += layer.coefficients[i] * in(i).values[k];
            blobs[layer.outputs[0]] = std::move(y);
            break;
        }
        case LayerKind::BinaryOp: {
            Tensor y = in(0);
            for (std::size_t k = 0; k < y.values.size(); ++k) {
                // With a scalar the second input is not touched, so the layer may have just one.
                // Otherwise it needs a value for each of the first's, as nothing is broadcast.
                const double b = layer.withScalar ? layer.scalar : in(1).values[k];
                double &a = y.values[k];
                switch (layer.operation) {
                case BinaryOperation::Add:
                    a += b;
                    break;
                case BinaryOperation::Sub:
                    a -= b;
                    break;
                case BinaryOperation::Mul:
                    a *= b;
                    break;
                case BinaryOperation::Div:
                    a /= b;
                    break;
                }
            }
            blobs[layer.outputs[0]] = std::move(y);
            break;
        }
        case LayerKind::Interp: {
            const Tensor &x = in(0);
            const int f = layer.factor;
            Tensor y = make(x.channels, x.height * f, x.width * f);
            // Integer division repeats each source pixel over an f by f block: with f = 2, columns
            // 0 and 1 read source column 0, and 2 and 3 read column 1.
            for (int r = 0; r < y.height; ++r)
                for (int c = 0; c < y.width; ++c)
                    for (int ch = 0; ch < y.channels; ++ch)
                        y.at(ch, r, c) = x.at(ch, r / f, c / f);
            blobs[layer.outputs[0]] = std::move(y);
            break;
        }
        case LayerKind::PixelShuffle: {
            const Tensor &x = in(0);
            const int f = layer.factor;
            const int channels = x.channels / (f * f);
            Tensor y = make(channels, x.height * f, x.width * f);
            for (int r = 0; r < y.height; ++r)
                for (int c = 0; c < y.width; ++c)
                    for (int ch = 0; ch < channels; ++ch) {
                        const int phase = (r % f) * f + c % f;
                        // phase is the place within the f by f block, row first. With f = 2 and 12
                        // input channels there are 3 output channels; for r = 3, c = 0, ch = 1,
                        // phase is 2, so mode 0 reads channel 1 * 4 + 2 = 6 and the other order 2
                        // * 3 + 1 = 7.
                        const int source = layer.shuffleMode == 0 ? ch * f * f + phase : phase * channels + ch;
                        y.at(ch, r, c) = x.at(source, r / f, c / f);
                    }
            blobs[layer.outputs[0]] = std::move(y);
            break;
        }
        }
    }
    return blobs[graph.output];
}

double psnr(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b)
{
    // Empty buffers are refused too, as the mean would divide by zero.
    if (a.size() != b.size() || a.empty())
        throw std::invalid_argument("psnr of buffers of different sizes");
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    // Equal buffers have no finite score, so they get 200; a mean squared error of 1 gives about
    // 48.1.
    return mse == 0 ? 200.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Returns interleaved RGB, width * height * 3 bytes. The noises take seeds seed * 10 to seed * 10
// + 5, so pictures with different seeds share none.
std::vector<std::uint8_t> photoLike(int width, int height, int seed)
{
    // Soft brightness, slower colour fields per band, and fine grain, as in a photograph.
    using vips::VImage;
    auto field = [&](int cell, double sigma, double mean, int s) {
        // Noise with one point per cell, enlarged to a smooth field. The 4 extra points cover what
        // the division drops: width 1000 with cell 400 gives 6 points, 2400 pixels, from which the
        // picture is cut.
        return VImage::gaussnoise(width / cell + 4, height / cell + 4,
                                  VImage::option()->set("sigma", sigma)->set("mean", mean)->set("seed", s))
                .resize(cell, VImage::option()->set("kernel", VIPS_KERNEL_CUBIC))
                .extract_area(0, 0, width, height);
    };
    // The recipe of the benchmarks' photo-like images: little of it is clipped at white.
    VImage luma = field(400, 50, 120, seed * 10) + field(30, 18, 0, seed * 10 + 1)
                  + VImage::gaussnoise(width, height, VImage::option()->set("sigma", 2.5)->set("seed", seed * 10 + 2));
    // The bands share one luma and differ only by a slow field of their own, so detail stays grey
    // and colour drifts; the cast clips to 0 to 255.
    VImage rgb = (luma + field(600, 28, 0, seed * 10 + 3))
                         .bandjoin(luma + field(600, 28, 0, seed * 10 + 4))
                         .bandjoin(luma + field(600, 28, 0, seed * 10 + 5))
                         .cast(VIPS_FORMAT_UCHAR);
    std::size_t size = 0;
    // The caller owns this memory, so it is copied out and then released with GLib's own function.
    void *memory = rgb.write_to_memory(&size);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t *>(memory), static_cast<std::uint8_t *>(memory) + size);
    g_free(memory);
    return out;
}

} // namespace quorel::test
