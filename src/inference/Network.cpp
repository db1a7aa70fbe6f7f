#include "inference/Network.h"

#include "inference/ModelError.h"

#include <dnnl.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace quorel::inference {
namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

struct AlignedFree {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::byte, AlignedFree>;

Buffer allocate(std::size_t bytes)
{
    const std::size_t rounded = (std::max<std::size_t>(bytes, 64) + 63) / 64 * 64;
    void *p = std::aligned_alloc(64, rounded);
    if (!p)
        throw ModelError("not enough memory for a tile of " + std::to_string(rounded >> 20) + " MiB");
    return Buffer(static_cast<std::byte *>(p));
}

// How each blob is stored: a Split's outputs share its input's storage, and a convolution whose
// only reader is a PReLU shares its storage with the PReLU's output (the PReLU runs in place).
struct Layout {
    std::vector<int> storageOf;             // blob -> storage id
    std::vector<int> fusedPrelu;            // convolution layer -> PReLU run in place after it, or -1
    std::vector<bool> skipped;              // layers that need no step of their own
    std::vector<int> firstStep;             // storage -> layer index that writes it
    std::vector<int> lastStep;              // storage -> last layer index that reads it
    std::vector<std::size_t> perPixelBytes; // storage -> bytes per input pixel
    int storages = 0;
};

dt blobType(const ModelGraph &graph, int blob, Precision precision)
{
    return precision == Precision::Float32 || blob == graph.output ? dt::f32 : dt::bf16;
}

Layout layOut(const ModelGraph &graph, Precision precision)
{
    Layout layout;
    const int layers = static_cast<int>(graph.layers.size());
    layout.storageOf.assign(graph.blobs.size(), -1);
    layout.fusedPrelu.assign(layers, -1);
    layout.skipped.assign(layers, false);
    for (int l = 0; l < layers; ++l) {
        const Layer &layer = graph.layers[l];
        if (layer.kind == LayerKind::Convolution && layer.activation == Activation::None) {
            const Blob &out = graph.blobs[layer.outputs[0]];
            if (out.consumers.size() == 1 && graph.layers[out.consumers[0]].kind == LayerKind::PReLU
                && layer.outputs[0] != graph.output) {
                layout.fusedPrelu[l] = out.consumers[0];
                layout.skipped[out.consumers[0]] = true;
            }
        }
    }
    for (int l = 0; l < layers; ++l) {
        const Layer &layer = graph.layers[l];
        for (int b : layer.outputs) {
            if (layer.kind == LayerKind::Split) {
                layout.storageOf[b] = layout.storageOf[layer.inputs[0]];
            } else if (layout.skipped[l]) {
                // The fused PReLU's output is its convolution's storage.
                layout.storageOf[b] = layout.storageOf[layer.inputs[0]];
            } else {
                layout.storageOf[b] = layout.storages++;
                layout.firstStep.push_back(l);
                layout.lastStep.push_back(l);
                const Blob &blob = graph.blobs[b];
                const std::size_t elementBytes = blobType(graph, b, precision) == dt::f32 ? 4 : 2;
                layout.perPixelBytes.push_back(static_cast<std::size_t>(blob.channels) * blob.scale * blob.scale
                                               * elementBytes);
            }
        }
        for (int b : layer.inputs) {
            int &last = layout.lastStep[layout.storageOf[b]];
            last = std::max(last, l);
        }
    }
    // The output outlives every step: the caller reads it.
    layout.lastStep[layout.storageOf[graph.output]] = layers;
    return layout;
}

// Storage -> buffer: a buffer is taken again once the storage holding it is dead. Returns the
// buffer of each storage and each buffer's size in bytes per input pixel.
std::pair<std::vector<int>, std::vector<std::size_t>> assignBuffers(const ModelGraph &graph, const Layout &layout)
{
    std::vector<int> bufferOf(layout.storages, -1);
    std::vector<std::size_t> sizes;
    std::vector<int> freeBuffers;
    const int layers = static_cast<int>(graph.layers.size());
    std::vector<std::vector<int>> startsAt(layers), endsAt(layers + 1);
    for (int s = 0; s < layout.storages; ++s) {
        startsAt[layout.firstStep[s]].push_back(s);
        endsAt[layout.lastStep[s]].push_back(s);
    }
    for (int l = 0; l < layers; ++l) {
        for (int s : startsAt[l]) {
            // Best fit among the free buffers, grown if none is large enough.
            const std::size_t need = layout.perPixelBytes[s];
            auto best = freeBuffers.end();
            for (auto it = freeBuffers.begin(); it != freeBuffers.end(); ++it) {
                if (best == freeBuffers.end()
                    || (sizes[*it] >= need && (sizes[*best] < need || sizes[*it] < sizes[*best]))
                    || (sizes[*best] < need && sizes[*it] > sizes[*best]))
                    best = it;
            }
            if (best != freeBuffers.end()) {
                bufferOf[s] = *best;
                sizes[*best] = std::max(sizes[*best], need);
                freeBuffers.erase(best);
            } else {
                bufferOf[s] = static_cast<int>(sizes.size());
                sizes.push_back(need);
            }
        }
        for (int s : endsAt[l])
            freeBuffers.push_back(bufferOf[s]);
    }
    return {bufferOf, sizes};
}

dnnl::memory::desc blobDesc(const ModelGraph &graph, int blob, Precision precision, int height, int width)
{
    const Blob &b = graph.blobs[blob];
    return dnnl::memory::desc({1, b.channels, static_cast<dnnl::memory::dim>(height) * b.scale,
                               static_cast<dnnl::memory::dim>(width) * b.scale},
                              blobType(graph, blob, precision), tag::nhwc);
}

} // namespace

struct Network::Plan {
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream stream{engine};
    int height = 0;
    int width = 0;
    std::vector<Buffer> buffers;
    std::vector<dnnl::memory> blobMemory;
    std::vector<dnnl::memory> constants; // weights, biases, slopes in their primitive layouts
    Buffer scratchpad;
    dnnl::memory userInput; // f32 nhwc over the caller's pointer, set per run
    dnnl::memory inputReorderSrc;
    struct Step {
        dnnl::primitive primitive;
        std::unordered_map<int, dnnl::memory> args;
    };
    std::vector<Step> steps;
    dnnl::memory outputMemory;
};

namespace {

dnnl::memory::desc scratchpadOf(const dnnl::primitive_desc_base &pd)
{
    return pd.scratchpad_desc();
}

} // namespace

Network::Network(const ModelGraph &graph, Precision precision, int inputHeight, int inputWidth)
    : m_plan(std::make_unique<Plan>())
{
    Plan &p = *m_plan;
    p.height = inputHeight;
    p.width = inputWidth;
    try {
        const Layout layout = layOut(graph, precision);
        const auto [bufferOf, sizes] = assignBuffers(graph, layout);
        const std::size_t pixels = static_cast<std::size_t>(inputHeight) * inputWidth;
        for (std::size_t perPixel : sizes) {
            if (perPixel != 0 && pixels > SIZE_MAX / perPixel)
                throw ModelError("the tile is too large");
            p.buffers.push_back(allocate(perPixel * pixels));
        }
        p.blobMemory.resize(graph.blobs.size());
        for (std::size_t b = 0; b < graph.blobs.size(); ++b) {
            if (layout.storageOf[b] < 0)
                continue;
            p.blobMemory[b] = dnnl::memory(blobDesc(graph, static_cast<int>(b), precision, inputHeight, inputWidth),
                                           p.engine, p.buffers[bufferOf[layout.storageOf[b]]].get());
        }

        const dt weightType = precision == Precision::Float32 ? dt::f32 : dt::bf16;
        std::size_t scratchBytes = 0;
        auto userAttr = [] {
            dnnl::primitive_attr attr;
            attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
            return attr;
        };
        auto addStep = [&](dnnl::primitive primitive, std::unordered_map<int, dnnl::memory> args,
                           const dnnl::memory::desc &scratch) {
            scratchBytes = std::max(scratchBytes, scratch.get_size());
            p.steps.push_back({std::move(primitive), std::move(args)});
        };
        auto constant = [&](const std::vector<float> &values, const dnnl::memory::desc &want,
                            const dnnl::memory::dims &dims, tag layout) {
            dnnl::memory user({dims, dt::f32, layout}, p.engine);
            std::memcpy(user.get_data_handle(), values.data(), values.size() * sizeof(float));
            if (want == user.get_desc())
                return user;
            dnnl::memory out(want, p.engine);
            dnnl::reorder(user, out).execute(p.stream, user, out);
            return out;
        };

        // oneDNN 2.6 has no fast convolution with a PReLU post-op, so a PReLU runs on its own;
        // right after its convolution, in place, while the tensor is still in cache.
        auto addPrelu = [&](const std::vector<float> &values, const dnnl::memory &src, const dnnl::memory &dst) {
            const dnnl::memory::dim count = static_cast<dnnl::memory::dim>(values.size());
            const dnnl::memory::desc slopeDesc({1, count, 1, 1}, src.get_desc().data_type(), tag::acdb);
            dnnl::prelu_forward::desc desc(dnnl::prop_kind::forward_inference, src.get_desc(), slopeDesc);
            dnnl::prelu_forward::primitive_desc pd(desc, userAttr(), p.engine);
            dnnl::memory slopes = constant(values, pd.weights_desc(), {1, count, 1, 1}, tag::acdb);
            p.constants.push_back(slopes);
            addStep(dnnl::prelu_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, slopes}, {DNNL_ARG_DST, dst}},
                    scratchpadOf(pd));
        };

        for (std::size_t l = 0; l < graph.layers.size(); ++l) {
            const Layer &layer = graph.layers[l];
            if (layout.skipped[l])
                continue;
            auto in = [&](std::size_t i) { return p.blobMemory[layer.inputs[i]]; };
            auto out = [&]() { return p.blobMemory[layer.outputs[0]]; };
            switch (layer.kind) {
            case LayerKind::Input:
            case LayerKind::Split:
                break;
            case LayerKind::Convolution: {
                const int prelu = layout.fusedPrelu[l];
                const dnnl::memory dst = prelu >= 0 ? p.blobMemory[graph.layers[prelu].outputs[0]] : out();
                dnnl::memory::desc weightsAny({layer.numOutput, layer.numInput, layer.kernelH, layer.kernelW},
                                              weightType, tag::any);
                dnnl::memory::desc biasDesc({layer.numOutput}, dt::f32, tag::a);
                const bool hasBias = !layer.bias.empty();
                dnnl::convolution_forward::desc desc =
                        hasBias ? dnnl::convolution_forward::desc(
                                dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                in(0).get_desc(), weightsAny, biasDesc, dst.get_desc(), {1, 1},
                                {layer.padTop, layer.padLeft}, {layer.padBottom, layer.padRight})
                                : dnnl::convolution_forward::desc(
                                        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                        in(0).get_desc(), weightsAny, dst.get_desc(), {1, 1},
                                        {layer.padTop, layer.padLeft}, {layer.padBottom, layer.padRight});
                dnnl::post_ops ops;
                switch (layer.activation) {
                case Activation::None:
                    break;
                case Activation::ReLU:
                    ops.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
                    break;
                case Activation::LeakyReLU:
                    ops.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, layer.activationParams[0], 0.f);
                    break;
                case Activation::Clip:
                    ops.append_eltwise(1.f, dnnl::algorithm::eltwise_clip, layer.activationParams[0],
                                       layer.activationParams[1]);
                    break;
                case Activation::Sigmoid:
                    ops.append_eltwise(1.f, dnnl::algorithm::eltwise_logistic, 0.f, 0.f);
                    break;
                }
                dnnl::primitive_attr attr = userAttr();
                attr.set_post_ops(ops);
                dnnl::convolution_forward::primitive_desc pd(desc, attr, p.engine);
                dnnl::memory weights =
                        constant(layer.weights, pd.weights_desc(),
                                 {layer.numOutput, layer.numInput, layer.kernelH, layer.kernelW}, tag::oihw);
                std::unordered_map<int, dnnl::memory> args{
                        {DNNL_ARG_SRC, in(0)}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}};
                p.constants.push_back(weights);
                if (hasBias) {
                    dnnl::memory bias = constant(layer.bias, biasDesc, {layer.numOutput}, tag::a);
                    args.emplace(DNNL_ARG_BIAS, bias);
                    p.constants.push_back(bias);
                }
                addStep(dnnl::convolution_forward(pd), std::move(args), scratchpadOf(pd));
                if (prelu >= 0)
                    addPrelu(graph.layers[prelu].slopes, dst, dst);
                break;
            }
            case LayerKind::PReLU:
                if (out().get_desc() != in(0).get_desc())
                    throw ModelError("PReLU layer \"" + layer.name + "\" cannot write the model's output");
                addPrelu(layer.slopes, in(0), out());
                break;
            case LayerKind::Concat: {
                // oneDNN's convolutions here take only dense tensors, so each input is copied
                // into its channel slice of the output.
                dnnl::memory::dim offset = 0;
                const auto outDesc = out().get_desc();
                const auto dims = outDesc.dims();
                for (std::size_t i = 0; i < layer.inputs.size(); ++i) {
                    const dnnl::memory::dim c = graph.blobs[layer.inputs[i]].channels;
                    auto slice = outDesc.submemory_desc({1, c, dims[2], dims[3]}, {0, offset, 0, 0});
                    dnnl::memory view(slice, p.engine, out().get_data_handle());
                    dnnl::reorder::primitive_desc pd(p.engine, in(i).get_desc(), p.engine, slice, userAttr());
                    addStep(dnnl::reorder(pd), {{DNNL_ARG_SRC, in(i)}, {DNNL_ARG_DST, view}}, scratchpadOf(pd));
                    offset += c;
                }
                break;
            }
            case LayerKind::Eltwise: {
                std::vector<dnnl::memory::desc> sources;
                std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_DST, out()}};
                for (std::size_t i = 0; i < layer.inputs.size(); ++i) {
                    sources.push_back(in(i).get_desc());
                    args.emplace(DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i), in(i));
                }
                dnnl::sum::primitive_desc pd(out().get_desc(), layer.coefficients, sources, p.engine, userAttr());
                addStep(dnnl::sum(pd), std::move(args), scratchpadOf(pd));
                break;
            }
            case LayerKind::BinaryOp: {
                if (layer.withScalar) {
                    float alpha = 1.f;
                    float beta = 0.f;
                    switch (layer.operation) {
                    case BinaryOperation::Add:
                        beta = layer.scalar;
                        break;
                    case BinaryOperation::Sub:
                        beta = -layer.scalar;
                        break;
                    case BinaryOperation::Mul:
                        alpha = layer.scalar;
                        break;
                    case BinaryOperation::Div:
                        alpha = 1.f / layer.scalar;
                        break;
                    }
                    if (out().get_desc().data_type() != in(0).get_desc().data_type()) {
                        // An element-wise primitive keeps its type; a reorder with a scale changes it.
                        // Only multiplication and division reach here as the output layer.
                        if (beta != 0.f)
                            throw ModelError("BinaryOp layer \"" + layer.name
                                             + "\" cannot add a constant into the model's output");
                        dnnl::primitive_attr attr = userAttr();
                        attr.set_output_scales(0, {alpha});
                        dnnl::reorder::primitive_desc pd(p.engine, in(0).get_desc(), p.engine, out().get_desc(), attr);
                        addStep(dnnl::reorder(pd), {{DNNL_ARG_SRC, in(0)}, {DNNL_ARG_DST, out()}}, scratchpadOf(pd));
                        break;
                    }
                    dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                     dnnl::algorithm::eltwise_linear, in(0).get_desc(), alpha, beta);
                    dnnl::eltwise_forward::primitive_desc pd(desc, userAttr(), p.engine);
                    addStep(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, in(0)}, {DNNL_ARG_DST, out()}},
                            scratchpadOf(pd));
                    break;
                }
                static const dnnl::algorithm algorithms[] = {dnnl::algorithm::binary_add, dnnl::algorithm::binary_sub,
                                                             dnnl::algorithm::binary_mul, dnnl::algorithm::binary_div};
                dnnl::binary::desc desc(algorithms[static_cast<int>(layer.operation)], in(0).get_desc(),
                                        in(1).get_desc(), out().get_desc());
                dnnl::binary::primitive_desc pd(desc, userAttr(), p.engine);
                addStep(dnnl::binary(pd), {{DNNL_ARG_SRC_0, in(0)}, {DNNL_ARG_SRC_1, in(1)}, {DNNL_ARG_DST, out()}},
                        scratchpadOf(pd));
                break;
            }
            case LayerKind::Interp: {
                dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                    dnnl::algorithm::resampling_nearest, in(0).get_desc(),
                                                    out().get_desc());
                dnnl::resampling_forward::primitive_desc pd(desc, userAttr(), p.engine);
                addStep(dnnl::resampling_forward(pd), {{DNNL_ARG_SRC, in(0)}, {DNNL_ARG_DST, out()}}, scratchpadOf(pd));
                break;
            }
            case LayerKind::PixelShuffle: {
                // A reorder between two five-dimensional views of the same elements, indexed
                // (output channel, row phase, column phase, row, column).
                const auto inDims = in(0).get_desc().dims();
                const dnnl::memory::dim r = layer.factor;
                const dnnl::memory::dim h = inDims[2];
                const dnnl::memory::dim w = inDims[3];
                const dnnl::memory::dim inC = inDims[1];
                const dnnl::memory::dim c = inC / (r * r);
                const dnnl::memory::dims dims{c, r, r, h, w};
                const dnnl::memory::dims inStrides = layer.shuffleMode == 0
                                                             ? dnnl::memory::dims{r * r, r, 1, w * inC, inC}
                                                             : dnnl::memory::dims{1, r * c, c, w * inC, inC};
                const dnnl::memory::dims outStrides{1, w * r * c, c, r * w * r * c, r * c};
                dnnl::memory::desc src(dims, in(0).get_desc().data_type(), inStrides);
                dnnl::memory::desc dst(dims, out().get_desc().data_type(), outStrides);
                dnnl::memory srcView(src, p.engine, in(0).get_data_handle());
                dnnl::memory dstView(dst, p.engine, out().get_data_handle());
                dnnl::reorder::primitive_desc pd(p.engine, src, p.engine, dst, userAttr());
                addStep(dnnl::reorder(pd), {{DNNL_ARG_SRC, srcView}, {DNNL_ARG_DST, dstView}}, scratchpadOf(pd));
                break;
            }
            }
        }
        p.scratchpad = allocate(scratchBytes);
        dnnl::memory scratch({{static_cast<dnnl::memory::dim>(scratchBytes)}, dt::u8, tag::a}, p.engine,
                             p.scratchpad.get());
        for (auto &step : p.steps)
            step.args.emplace(DNNL_ARG_SCRATCHPAD, scratch);

        // The caller's input, float RGB, reordered into the input blob (a copy, or a conversion).
        const dnnl::memory &input = p.blobMemory[graph.input];
        p.inputReorderSrc = dnnl::memory({{1, 3, inputHeight, inputWidth}, dt::f32, tag::nhwc}, p.engine, nullptr);
        p.steps.insert(p.steps.begin(), Plan::Step{dnnl::reorder(p.inputReorderSrc, input),
                                                   {{DNNL_ARG_SRC, p.inputReorderSrc}, {DNNL_ARG_DST, input}}});
        p.outputMemory = p.blobMemory[graph.output];
    } catch (const dnnl::error &e) {
        throw ModelError(std::string("the processor engine could not prepare the model: ") + e.what());
    }
}

Network::~Network() = default;

int Network::inputHeight() const
{
    return m_plan->height;
}

int Network::inputWidth() const
{
    return m_plan->width;
}

const float *Network::run(const float *input, const std::atomic<bool> *cancel)
{
    Plan &p = *m_plan;
    p.inputReorderSrc.set_data_handle(const_cast<float *>(input));
    for (auto &step : p.steps) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return nullptr;
        step.primitive.execute(p.stream, step.args);
    }
    p.stream.wait();
    return static_cast<const float *>(p.outputMemory.get_data_handle());
}

double Network::peakBytesPerInputPixel(const ModelGraph &graph, Precision precision)
{
    const Layout layout = layOut(graph, precision);
    const auto sizes = assignBuffers(graph, layout).second;
    double total = 0;
    for (std::size_t s : sizes)
        total += static_cast<double>(s);
    return total;
}

bool bfloat16Supported()
{
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
    return (isa & bf16) == bf16;
}

} // namespace quorel::inference
