/*
 * Turns a ModelGraph into a fixed list of oneDNN primitives and hand-written loops for one input
 * size, then runs that list over one preallocated arena. layOut decides how blobs are stored and
 * which share memory, and placeStorages packs the resulting storages by lifetime. The constructor
 * allocates the arena and builds the steps in layer order, with a reorder of the caller's input
 * put in front. run only sets the input pointer and executes the steps, so a result lives in the
 * arena until the next run overwrites it. The memory estimate uses the same two planning functions
 * without building anything.
 */
#include "inference/Network.h"

#include "inference/ModelError.h"

#include <dnnl.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

namespace quorel::inference {
namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// Memory from std::aligned_alloc goes back through std::free; the default deleter would call
// delete on it.
struct AlignedFree {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::byte, AlignedFree>;

// Returns uninitialised memory aligned to 64 bytes. A request for 0 bytes still yields a 64-byte
// block, so the caller never has to handle an empty buffer, and failure is reported as a
// ModelError rather than a null pointer.
Buffer allocate(std::size_t bytes)
{
    // std::aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become (100 +
    // 63) / 64 * 64 = 128.
    const std::size_t rounded = (std::max<std::size_t>(bytes, 64) + 63) / 64 * 64;
    void *p = std::aligned_alloc(64, rounded);
    if (!p)
        throw ModelError("not enough memory for a tile of " + std::to_string(rounded >> 20) + " MiB");
    return Buffer(static_cast<std::byte *>(p));
}

// How each blob is stored. A blob's root is the blob whose producer writes its values: a Split's
// outputs are their input, and a PReLU run in place after its convolution is that convolution's
// output. Each root lives in a storage at a channel offset; in the blocked layout (channels in
// groups of 16, group after group) a run of 16-aligned channels is itself a dense tensor, so the
// inputs of a concatenation can be written straight into their slices of its output and the
// concatenation costs nothing. (oneDNN 2.6 runs a convolution into a channel slice described as a
// sub-memory only on its reference kernel, two hundred times slower.)
struct Layout {
    // The vectors marked "root" are indexed by blob but hold meaningful values only at roots. Look
    // a blob up through rootOf first, as every reader below does; an aliasing blob's own storageOf
    // entry stays -1.
    std::vector<int> rootOf;                // blob -> root blob
    std::vector<dt> type;                   // root -> element type
    std::vector<bool> blocked;              // root -> blocked layout (else channels last)
    std::vector<int> storageOf;             // root -> storage
    std::vector<int> channelStart;          // root -> first channel within its storage
    std::vector<int> fusedPrelu;            // convolution layer -> PReLU run in place after it, or -1
    std::vector<bool> skipped;              // layers that need no step of their own
    std::vector<bool> concatInPlace;        // concatenation layer -> its inputs already sit in its output
    std::vector<int> convTemp;              // convolution layer -> storage it writes before a reorder, or -1
    // firstStep and lastStep are layer indices and both ends are inclusive. That keeps a layer's
    // input and output storages apart, since both are alive at that layer.
    std::vector<int> firstStep;             // storage -> first layer that writes it
    std::vector<int> lastStep;              // storage -> last layer that reads it
    // Size per pixel of the model's input, not of the blob, so a blob at scale 2 counts four of
    // its own pixels. Multiplying by the tile's pixel count gives bytes.
    std::vector<std::size_t> perPixelBytes; // storage -> bytes per input pixel
    int storages = 0;
};

// Has to equal the block size of the nChw16c format used in tensorDesc; the slice offsets and the
// loop in preluBlocked rest on it too.
constexpr int kBlock = 16;

// Tensors here are either f32 or bf16, so whatever is not f32 takes 2 bytes.
std::size_t elementBytes(dt type)
{
    return type == dt::f32 ? 4 : 2;
}

// Rounds up to whole groups when blocked: 3 channels take 16 and 50 take 64. A blob's own storage
// never pads, because a channel count that is no multiple of 16 forces channels last; only a
// convolution's temporary can.
int paddedChannels(int channels, bool blocked)
{
    return blocked ? (channels + kBlock - 1) / kBlock * kBlock : channels;
}

// The order of the passes matters. Aliases come first because types and layouts are decided per
// root; those must be final before storages are sized and concatenations placed; lifetimes come
// last because they also cover the convolutions' temporaries. The result does not depend on the
// tile size, so the constructor and the memory estimate plan alike.
Layout layOut(const ModelGraph &graph, Precision precision)
{
    Layout layout;
    const int layers = static_cast<int>(graph.layers.size());
    const int blobs = static_cast<int>(graph.blobs.size());
    layout.rootOf.resize(blobs);
    for (int b = 0; b < blobs; ++b)
        layout.rootOf[b] = b;
    layout.fusedPrelu.assign(layers, -1);
    layout.skipped.assign(layers, false);
    layout.concatInPlace.assign(layers, false);
    layout.convTemp.assign(layers, -1);
    for (int l = 0; l < layers; ++l) {
        const Layer &layer = graph.layers[l];
        // The PReLU overwrites the convolution's output, so this is done only when nothing else
        // reads the unmodified values: one consumer, and not the model's output. A convolution
        // with an activation of its own keeps its PReLU as a separate step.
        if (layer.kind == LayerKind::Convolution && layer.activation == Activation::None) {
            const Blob &out = graph.blobs[layer.outputs[0]];
            if (out.consumers.size() == 1 && graph.layers[out.consumers[0]].kind == LayerKind::PReLU
                && layer.outputs[0] != graph.output) {
                layout.fusedPrelu[l] = out.consumers[0];
                layout.skipped[out.consumers[0]] = true;
            }
        }
    }
    // Layers come in execution order, so a root is known before the blobs aliasing it.
    for (int l = 0; l < layers; ++l) {
        const Layer &layer = graph.layers[l];
        // Taking the root of the input, not the input itself, flattens chains: a Split after a
        // fused PReLU ends up at the convolution's output in a single lookup.
        if (layer.kind == LayerKind::Split || layout.skipped[l])
            for (int b : layer.outputs)
                layout.rootOf[b] = layout.rootOf[layer.inputs[0]];
    }

    // In bfloat16 the output stays float32, and so do the inputs of an element-wise layer writing
    // it (oneDNN 2.6 mixes types in a binary operation only on its reference kernel) unless a
    // convolution, which takes one type, reads them too.
    layout.type.assign(blobs, precision == Precision::Float32 ? dt::f32 : dt::bf16);
    // Set on the root, so blobs sharing memory with the output become float32 with it. In Float32
    // precision this changes nothing.
    layout.type[layout.rootOf[graph.output]] = dt::f32;
    const Layer &last = graph.layers[graph.blobs[graph.output].producer];
    if ((last.kind == LayerKind::BinaryOp && !last.withScalar) || last.kind == LayerKind::Eltwise) {
        // Collected per root, because a convolution may read the tensor through a Split's output
        // rather than through the blob that the last layer names.
        std::vector<bool> convolved(blobs, false);
        for (int b = 0; b < blobs; ++b)
            for (int l : graph.blobs[b].consumers)
                if (graph.layers[l].kind == LayerKind::Convolution)
                    convolved[layout.rootOf[b]] = true;
        for (int b : last.inputs) {
            // The input blob keeps the precision's type even when the last layer reads it
            // directly; the caller's floats are converted into it by the first step.
            const int root = layout.rootOf[b];
            if (root != graph.input && !convolved[root])
                layout.type[root] = dt::f32;
        }
    }

    // Channels last where the blocked layout would pad, and for what must be channels last: the
    // caller's input and output, and a pixel shuffle's views.
    layout.blocked.assign(blobs, true);
    // One blob that cannot be blocked turns its whole root to channels last, since blobs sharing
    // memory must agree on the layout. With 16-channel groups a 64-channel blob stays blocked and
    // a 3-channel one does not.
    for (int b = 0; b < blobs; ++b) {
        if (graph.blobs[b].channels % kBlock != 0 || b == graph.input || b == graph.output)
            layout.blocked[layout.rootOf[b]] = false;
    }
    for (const Layer &layer : graph.layers) {
        if (layer.kind == LayerKind::PixelShuffle) {
            layout.blocked[layout.rootOf[layer.inputs[0]]] = false;
            layout.blocked[layout.rootOf[layer.outputs[0]]] = false;
        }
        // A blocked concatenation copies its inputs into slices that start on a group.
        if (layer.kind == LayerKind::Concat) {
            // With inputs of 24 and 40 channels the sum, 64, would fit the blocked layout, but the
            // second slice would start at channel 24, in the middle of a group. Such an output
            // goes channels last.
            for (int b : layer.inputs) {
                if (graph.blobs[b].channels % kBlock != 0)
                    layout.blocked[layout.rootOf[layer.outputs[0]]] = false;
            }
        }
    }

    // Storages, and concatenations placed in place, the last first: a concatenation's inputs are
    // placed into its output unless one of them already lives elsewhere.
    layout.storageOf.assign(blobs, -1);
    layout.channelStart.assign(blobs, 0);
    // Appends a storage and returns its index; perPixelBytes grows in step with the count. For
    // example, 64 bfloat16 channels at scale 2 take 64 * 2 * 2 * 2 = 512 bytes per input pixel.
    auto newStorage = [&](int channels, int scale, dt type, bool blocked) {
        layout.perPixelBytes.push_back(static_cast<std::size_t>(paddedChannels(channels, blocked)) * scale * scale
                                       * elementBytes(type));
        return layout.storages++;
    };
    auto ownStorage = [&](int root) {
        const Blob &blob = graph.blobs[root];
        layout.storageOf[root] = newStorage(blob.channels, blob.scale, layout.type[root], layout.blocked[root]);
        layout.channelStart[root] = 0;
    };
    // Going backwards places an outer concatenation before the ones feeding it. When an inner
    // concatenation's output is already a slice of the outer one, its inputs are then put inside
    // that slice, so nested concatenations share one storage.
    for (int l = layers - 1; l >= 0; --l) {
        const Layer &layer = graph.layers[l];
        if (layer.kind != LayerKind::Concat)
            continue;
        const int out = layout.rootOf[layer.outputs[0]];
        // Only the blocked layout allows in-place inputs: with channels last, the channels of one
        // input are interleaved with the others' at every pixel and do not form a dense tensor.
        bool fits = layout.blocked[out];
        std::vector<int> roots;
        for (int b : layer.inputs) {
            const int r = layout.rootOf[b];
            // A root appearing twice among the inputs is refused, because one tensor cannot sit at
            // two channel offsets. Such a concatenation is copied at run time instead.
            fits = fits && layout.blocked[r] && graph.blobs[r].scale == graph.blobs[out].scale && r != graph.input
                   && std::find(roots.begin(), roots.end(), r) == roots.end();
            roots.push_back(r);
        }
        if (!fits)
            continue;
        // A root counts as placed once it has a storage. Either all inputs are placed and the
        // output is not, or no input is placed; a mixture, or placed inputs with a placed output,
        // falls through and leaves the concatenation to copying.
        const auto placed = [&](int r) { return layout.storageOf[r] >= 0; };
        if (std::all_of(roots.begin(), roots.end(), placed) && !placed(out)) {
            // Already side by side, in order, in one storage: the output is their span.
            bool adjacent = true;
            // Tracks the channel where the next input must start. Inputs of 64, 32 and 32 channels
            // starting at 0, 64 and 96 pass, and the output then begins at channel 0 of the same
            // storage; a gap or another order fails.
            int next = layout.channelStart[roots[0]];
            for (int r : roots) {
                adjacent =
                        adjacent && layout.storageOf[r] == layout.storageOf[roots[0]] && layout.channelStart[r] == next;
                next += graph.blobs[r].channels;
            }
            if (!adjacent)
                continue;
            layout.storageOf[out] = layout.storageOf[roots[0]];
            layout.channelStart[out] = layout.channelStart[roots[0]];
        } else if (std::none_of(roots.begin(), roots.end(), placed)) {
            if (!placed(out))
                ownStorage(out);
            // The output may itself be a slice, so the inputs start at its first channel and not
            // at 0: an output at channel 64 with inputs of 32 and 32 puts them at 64 and 96.
            int offset = layout.channelStart[out];
            for (int r : roots) {
                layout.storageOf[r] = layout.storageOf[out];
                layout.channelStart[r] = offset;
                offset += graph.blobs[r].channels;
            }
        } else {
            continue;
        }
        // Reached only after a successful placement. The step builder then emits no copy for this
        // layer, relying on the producers having written straight into the slices.
        layout.concatInPlace[l] = true;
    }
    // The remaining roots get storages of their own here, including the outputs of concatenations
    // that could not be placed. After this loop every root has a storage.
    for (int b = 0; b < blobs; ++b) {
        if (layout.rootOf[b] == b && layout.storageOf[b] < 0)
            ownStorage(b);
    }
    // A convolution between the two layouts (oneDNN has fast kernels only within one) runs in its
    // input's layout into a temporary that is reordered into its output: the first layer's three
    // input channels stay channels last, the last layer's many input channels stay blocked.
    for (int l = 0; l < layers; ++l) {
        const Layer &layer = graph.layers[l];
        if (layer.kind != LayerKind::Convolution)
            continue;
        const int in = layout.rootOf[layer.inputs[0]];
        const int out = layout.rootOf[layer.outputs[0]];
        // The temporary takes its output's type and channel count but its input's layout. A
        // 3-channel output computed from a blocked input therefore needs room for 16 channels
        // until the reorder drops the padding.
        if (layout.blocked[in] != layout.blocked[out])
            layout.convTemp[l] =
                    newStorage(graph.blobs[out].channels, graph.blobs[out].scale, layout.type[out], layout.blocked[in]);
    }

    // Starting values that any real layer index replaces: the number of layers for the minimum, -1
    // for the maximum.
    layout.firstStep.assign(layout.storages, layers);
    layout.lastStep.assign(layout.storages, -1);
    for (int l = 0; l < layers; ++l) {
        const Layer &layer = graph.layers[l];
        for (int b : layer.outputs) {
            // Storages are shared by aliases and by the slices of a concatenation, so this is the
            // span over all of them: from the first slice written to the last read of any part.
            int &first = layout.firstStep[layout.storageOf[layout.rootOf[b]]];
            first = std::min(first, l);
        }
        for (int b : layer.inputs) {
            int &last = layout.lastStep[layout.storageOf[layout.rootOf[b]]];
            last = std::max(last, l);
        }
        // The temporary is written and reordered within the convolution's own step, so it is alive
        // for that layer alone and its space is free for reuse before and after.
        if (layout.convTemp[l] >= 0) {
            layout.firstStep[layout.convTemp[l]] = l;
            layout.lastStep[layout.convTemp[l]] = l;
        }
    }
    // The output outlives every step: the caller reads it.
    layout.lastStep[layout.storageOf[layout.rootOf[graph.output]]] = layers;
    // A storage nobody reads would keep -1 as its last step and seem to overlap with nothing. Its
    // producer still writes it, so it must hold its space for at least that step.
    for (int s = 0; s < layout.storages; ++s)
        layout.lastStep[s] = std::max(layout.lastStep[s], layout.firstStep[s]);
    return layout;
}

// Storage -> offset in one arena, storages alive at once apart, the largest placed first, each at
// the lowest offset free throughout its life (reusing whole buffers, each grown to the largest
// tensor it ever held, cost a tenth more). Returns the offsets and the arena's size.
std::pair<std::vector<double>, double> placeStorages(const Layout &layout, const std::vector<double> &sizes)
{
    // Sizes may be bytes or bytes per input pixel; doubles serve both, and offsets come back in
    // the same unit. Sizes that are multiples of 64 give offsets that are too, as an offset is 0
    // or the end of another storage.
    std::vector<int> order(layout.storages);
    for (int s = 0; s < layout.storages; ++s)
        order[s] = s;
    // Stable, so storages of equal size keep their index order and the plan is the same each time.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sizes[a] > sizes[b]; });
    std::vector<double> offsets(layout.storages, 0);
    std::vector<int> placed;
    double total = 0;
    for (int s : order) {
        std::vector<std::pair<double, double>> taken;
        for (int o : placed) {
            // Two inclusive intervals overlap when each begins no later than the other ends.
            // Storages that pass this test must not share bytes; the others may.
            if (layout.firstStep[o] <= layout.lastStep[s] && layout.firstStep[s] <= layout.lastStep[o])
                taken.emplace_back(offsets[o], offsets[o] + sizes[o]);
        }
        std::sort(taken.begin(), taken.end());
        double at = 0;
        // Walks the occupied ranges by start and stops at the first gap that is wide enough. To
        // place 10 with [0,20), [25,40) and [60,80) taken: 0 fails, 20 fails since 25 < 30, 40
        // fits since 60 >= 50.
        for (auto [begin, end] : taken) {
            if (begin >= at + sizes[s])
                break;
            // The maximum is needed because taken ranges can overlap one another: two storages
            // alive at different times may share space while both conflict with this one. A short
            // range inside a longer one must not move the position back.
            at = std::max(at, end);
        }
        offsets[s] = at;
        total = std::max(total, at + sizes[s]);
        placed.push_back(s);
    }
    return {offsets, total};
}

dnnl::memory::desc tensorDesc(int channels, int scale, dt type, bool blocked, int height, int width)
{
    // oneDNN takes dimensions in the logical order batch, channels, height, width whatever the
    // memory format; the tag alone decides how they are stored. The casts keep the scaled size
    // from being computed in int.
    return dnnl::memory::desc({1, channels, static_cast<dnnl::memory::dim>(height) * scale,
                               static_cast<dnnl::memory::dim>(width) * scale},
                              type, blocked ? tag::nChw16c : tag::nhwc);
}

// A bfloat16 value is the upper half of a float32, so widening it with zero bits is exact.
float fromBf16(std::uint16_t v)
{
    const std::uint32_t bits = static_cast<std::uint32_t>(v) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::uint16_t toBf16(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // The lowest kept bit decides ties. 0x3f808000 has an even upper half and gets 0x7fff added,
    // giving 0x3f80; 0x3f818000 has an odd one and gets 0x8000, which carries to 0x3f82.
    bits += 0x7fff + ((bits >> 16) & 1); // round to nearest, ties to even
    return static_cast<std::uint16_t>(bits >> 16);
}

// PReLU in place. oneDNN 2.6 has it only for channels last (and as a convolution's post-op only
// on its reference kernel), so the blocked layout gets this loop.
void preluBlocked(void *data, dt type, int channels, std::size_t pixels, const float *slopes)
{
    // Without branches: the signs are as good as random.
    constexpr std::ptrdiff_t kChunk = 2048;
    // channels must be a multiple of 16, as the blocked layout guarantees, and slopes must hold
    // one value per channel. A remainder would be dropped by this division and left untouched.
    const std::ptrdiff_t groups = channels / kBlock;
    const auto n = static_cast<std::ptrdiff_t>(pixels);
    const std::ptrdiff_t chunks = (n + kChunk - 1) / kChunk;
    // A small tensor is done before a team of threads would have met.
#pragma omp parallel for schedule(static) if (groups * chunks > 1)
    for (std::ptrdiff_t task = 0; task < groups * chunks; ++task) {
        // Tasks number group and chunk together so that threads can split both. With 5000 pixels
        // there are 3 chunks per group, so task 7 is group 2, chunk 1: pixels 2048 to 4096, or
        // elements 32768 to 65536 within that group.
        const std::ptrdiff_t g = task / chunks;
        const std::ptrdiff_t begin = task % chunks * kChunk * kBlock;
        const std::ptrdiff_t end = std::min(n, (task % chunks + 1) * kChunk) * kBlock;
        // A local copy that the writes through x cannot alias, so the compiler may keep the slopes
        // in a register through the loop.
        float slope[kBlock];
        std::copy(slopes + g * kBlock, slopes + (g + 1) * kBlock, slope);
        if (type == dt::f32) {
            float *x = static_cast<float *>(data) + g * n * kBlock;
            for (std::ptrdiff_t i = begin; i < end; i += kBlock) {
#pragma omp simd
                for (int c = 0; c < kBlock; ++c) {
                    const float v = x[i + c];
                    // One of the two terms is zero for any ordinary value: with a slope of 0.25, 3
                    // gives 3 + 0 and -2 gives 0 + 0.25 * -2 = -0.5.
                    x[i + c] = std::max(v, 0.f) + slope[c] * std::min(v, 0.f);
                }
            }
        } else {
            std::uint16_t *x = static_cast<std::uint16_t *>(data) + g * n * kBlock;
            for (std::ptrdiff_t i = begin; i < end; i += kBlock) {
#pragma omp simd
                for (int c = 0; c < kBlock; ++c) {
                    const float v = fromBf16(x[i + c]);
                    x[i + c] = toBf16(std::max(v, 0.f) + slope[c] * std::min(v, 0.f));
                }
            }
        }
    }
}

// dst = sum of coefficients[i] * sources[i], all of one type and one dense layout. oneDNN 2.6 sums
// bfloat16 tensors with a plain loop, ten times slower than this.
void weightedSum(void *dst, const std::vector<const void *> &sources, const std::vector<float> &coefficients, dt type,
                 std::size_t count)
{
    // Also the length of the accumulator each thread keeps on its stack: 16384 floats, 64 KiB.
    // Raising it raises the stack every worker needs.
    constexpr std::ptrdiff_t kChunk = 16384;
    const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static) if (n > kChunk)
    for (std::ptrdiff_t begin = 0; begin < n; begin += kChunk) {
        const std::ptrdiff_t end = std::min(n, begin + kChunk);
        // Left uninitialised: the pass over the first source (k == 0) starts from 0 instead of
        // reading it. Sums stay in float32 until the chunk is complete, so bfloat16 results are
        // rounded once and not after every source.
        float acc[kChunk];
        for (std::size_t k = 0; k < sources.size(); ++k) {
            const float c = coefficients[k];
            if (type == dt::f32) {
                const float *x = static_cast<const float *>(sources[k]);
#pragma omp simd
                for (std::ptrdiff_t i = begin; i < end; ++i)
                    acc[i - begin] = (k == 0 ? 0.f : acc[i - begin]) + c * x[i];
            } else {
                const auto *x = static_cast<const std::uint16_t *>(sources[k]);
#pragma omp simd
                for (std::ptrdiff_t i = begin; i < end; ++i)
                    acc[i - begin] = (k == 0 ? 0.f : acc[i - begin]) + c * fromBf16(x[i]);
            }
        }
        if (type == dt::f32) {
            std::copy(acc, acc + (end - begin), static_cast<float *>(dst) + begin);
        } else {
            auto *out = static_cast<std::uint16_t *>(dst);
#pragma omp simd
            for (std::ptrdiff_t i = begin; i < end; ++i)
                out[i] = toBf16(acc[i - begin]);
        }
    }
}

} // namespace

// Everything a run needs. The blob memories are views into the arena and the steps hold handles to
// them, so the arena must stay at the same address for as long as the steps exist.
struct Network::Plan {
    // Declared first because the stream is built from it, and members are initialised in
    // declaration order.
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream stream{engine};
    int height = 0;
    int width = 0;
    Buffer arena;
    std::vector<dnnl::memory> blobMemory;
    std::vector<dnnl::memory> constants; // weights, biases, slopes in their primitive layouts
    // Steps keep raw pointers to the inner vectors' elements. Growing the outer vector moves the
    // inner ones without relocating their elements, but an inner vector must not be resized once
    // its step exists.
    std::vector<std::vector<float>> slopes;
    Buffer scratchpad;
    dnnl::memory inputReorderSrc; // f32 nhwc over the caller's pointer, set per run
    // Either custom or primitive is set. run tests custom first, so a step with a function never
    // touches its empty primitive.
    struct Step {
        dnnl::primitive primitive;
        std::unordered_map<int, dnnl::memory> args;
        std::function<void()> custom; // instead of a primitive
        std::string kernel;
    };
    std::vector<Step> steps;
    dnnl::memory outputMemory;
};

namespace {

dnnl::memory::desc scratchpadOf(const dnnl::primitive_desc_base &pd)
{
    return pd.scratchpad_desc();
}

// Asks through the C interface which implementation oneDNN chose for the primitive. The name is
// informational, so a failed query gives "?" and not an error.
std::string kernelOf(const dnnl::primitive &primitive)
{
    const char *name = nullptr;
    if (dnnl_primitive_desc_query(primitive.get_primitive_desc(), dnnl_query_impl_info_str, 0, &name) != dnnl_success
        || !name)
        return "?";
    return name;
}

} // namespace

// Builds the whole plan for one input size; another size needs another Network. Errors from oneDNN
// are rethrown as ModelError, with the layer's name where one layer caused them.
Network::Network(const ModelGraph &graph, Precision precision, int inputHeight, int inputWidth)
    : m_plan(std::make_unique<Plan>())
{
    Plan &p = *m_plan;
    p.height = inputHeight;
    p.width = inputWidth;
    try {
        const Layout layout = layOut(graph, precision);
        const std::size_t pixels = static_cast<std::size_t>(inputHeight) * inputWidth;
        std::vector<double> sizes;
        for (std::size_t perPixel : layout.perPixelBytes) {
            // Tested by division before multiplying, because the product itself could wrap around
            // in size_t. The spare factor of 2 leaves room for the rounding below.
            if (perPixel != 0 && pixels > SIZE_MAX / 2 / perPixel)
                throw ModelError("the tile is too large");
            // Whole 64-byte units keep every offset in the arena on a 64-byte boundary: 12 bytes
            // per pixel over 100 pixels is 1200, rounded to 1216.
            sizes.push_back(static_cast<double>((perPixel * pixels + 63) / 64 * 64));
        }
        const auto [offsets, total] = placeStorages(layout, sizes);
        // Storages that each fit can still add up to too much, so the packed total is tested again
        // before it is converted back to an integer.
        if (total > static_cast<double>(SIZE_MAX / 2))
            throw ModelError("the tile is too large");
        p.arena = allocate(static_cast<std::size_t>(total));
        auto storageData = [&](int storage) { return p.arena.get() + static_cast<std::size_t>(offsets[storage]); };

        p.blobMemory.resize(graph.blobs.size());
        for (std::size_t b = 0; b < graph.blobs.size(); ++b) {
            const int root = layout.rootOf[b];
            const Blob &blob = graph.blobs[b];
            const dt type = layout.type[root];
            // Bytes of one channel's plane. In the blocked layout, channel 64 of a 100 by 100
            // float32 tensor starts at 64 * 40000 bytes, which is exactly where group 4 begins. A
            // channels-last root has channelStart 0, so the product is 0 there.
            const std::size_t planeBytes = pixels * blob.scale * blob.scale * elementBytes(type);
            p.blobMemory[b] = dnnl::memory(
                    tensorDesc(blob.channels, blob.scale, type, layout.blocked[root], inputHeight, inputWidth),
                    p.engine, storageData(layout.storageOf[root]) + layout.channelStart[root] * planeBytes);
        }
        auto isBlocked = [&](int blob) { return layout.blocked[layout.rootOf[blob]]; };

        const dt weightType = precision == Precision::Float32 ? dt::f32 : dt::bf16;
        std::size_t scratchBytes = 0;
        // Makes oneDNN take its scratch memory from an argument. Steps run one after another, so a
        // single buffer as large as the greatest request serves them all, and nothing is kept per
        // primitive.
        auto userAttr = [] {
            dnnl::primitive_attr attr;
            attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
            return attr;
        };
        // Use this for every primitive built with userAttr: it records the scratch size, and a
        // primitive left out of the maximum could be handed too small a buffer.
        auto addStep = [&](dnnl::primitive primitive, std::unordered_map<int, dnnl::memory> args,
                           const dnnl::memory::desc &scratch) {
            scratchBytes = std::max(scratchBytes, scratch.get_size());
            std::string kernel = kernelOf(primitive);
            p.steps.push_back({std::move(primitive), std::move(args), {}, std::move(kernel)});
        };
        auto addReorder = [&](const dnnl::memory &src, const dnnl::memory &dst) {
            dnnl::reorder::primitive_desc pd(p.engine, src.get_desc(), p.engine, dst.get_desc(), userAttr());
            addStep(dnnl::reorder(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}, scratchpadOf(pd));
        };
        // Puts float32 values into the layout and type a primitive asks for, bfloat16 included.
        // The values must fill dims exactly, as they are copied by their own count. When the
        // wanted description already matches, the plain copy is returned without a reorder.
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

        // In place on `data` (blob `blob`'s memory), right after its producer, while the tensor
        // is still in cache: oneDNN 2.6 runs a PReLU post-op only on its reference kernel.
        auto addPrelu = [&](const std::vector<float> &values, int blob, const dnnl::memory &data) {
            // A single shared slope is repeated for each channel, so both paths below deal with
            // per-channel slopes only.
            const int channels = graph.blobs[blob].channels;
            std::vector<float> perChannel =
                    values.size() == 1 ? std::vector<float>(static_cast<std::size_t>(channels), values[0]) : values;
            if (isBlocked(blob)) {
                p.slopes.push_back(std::move(perChannel));
                const float *slopes = p.slopes.back().data();
                const dt type = data.get_desc().data_type();
                const int scale = graph.blobs[blob].scale;
                const std::size_t count = static_cast<std::size_t>(inputHeight) * inputWidth * scale * scale;
                p.steps.push_back({{},
                                   {},
                                   [data, type, channels, count, slopes] {
                                       preluBlocked(data.get_data_handle(), type, channels, count, slopes);
                                   },
                                   "prelu (ours)"});
                return;
            }
            // The channels-last path uses oneDNN with source and destination the same memory. The
            // slopes take the tensor's own type, which is float32 for the model's output even in
            // bfloat16 precision.
            const dnnl::memory::dim count = channels;
            const dnnl::memory::desc slopeDesc({1, count, 1, 1}, data.get_desc().data_type(), tag::acdb);
            dnnl::prelu_forward::desc desc(dnnl::prop_kind::forward_inference, data.get_desc(), slopeDesc);
            dnnl::prelu_forward::primitive_desc pd(desc, userAttr(), p.engine);
            dnnl::memory slopes = constant(perChannel, pd.weights_desc(), {1, count, 1, 1}, tag::acdb);
            p.constants.push_back(slopes);
            addStep(dnnl::prelu_forward(pd), {{DNNL_ARG_SRC, data}, {DNNL_ARG_WEIGHTS, slopes}, {DNNL_ARG_DST, data}},
                    scratchpadOf(pd));
        };

        for (std::size_t l = 0; l < graph.layers.size(); ++l) {
            const Layer &layer = graph.layers[l];
            // These PReLUs were already emitted together with their convolution; a second step
            // would apply the slopes twice.
            if (layout.skipped[l])
                continue;
            try {
                auto in = [&](std::size_t i) { return p.blobMemory[layer.inputs[i]]; };
                auto out = [&]() { return p.blobMemory[layer.outputs[0]]; };
                switch (layer.kind) {
                case LayerKind::Input:
                case LayerKind::Split:
                    break;
                case LayerKind::Convolution: {
                    const int prelu = layout.fusedPrelu[l];
                    // With a fused PReLU this is the PReLU's output blob. It has the same root as
                    // the convolution's own output, so both names lead to the same memory.
                    const int dstBlob = prelu >= 0 ? graph.layers[prelu].outputs[0] : layer.outputs[0];
                    const dnnl::memory dst = p.blobMemory[dstBlob];
                    const Blob &outBlob = graph.blobs[layer.outputs[0]];
                    const bool blocked = isBlocked(layer.inputs[0]);
                    // Between layouts, the convolution writes a temporary in its input's layout.
                    const dnnl::memory convDst = layout.convTemp[l] < 0
                                                         ? dst
                                                         : dnnl::memory(tensorDesc(outBlob.channels, outBlob.scale,
                                                                                   dst.get_desc().data_type(), blocked,
                                                                                   inputHeight, inputWidth),
                                                                        p.engine, storageData(layout.convTemp[l]));
                    // tag::any lets oneDNN pick the weight layout its kernel prefers. The weights
                    // are converted to that layout after the primitive description is known.
                    dnnl::memory::desc weightsAny({layer.numOutput, layer.numInput, layer.kernelH, layer.kernelW},
                                                  weightType, tag::any);
                    dnnl::memory::desc biasDesc({layer.numOutput}, dt::f32, tag::a);
                    const bool hasBias = !layer.bias.empty();
                    // A function of the algorithm, because the same convolution may be described
                    // for Winograd and then again for the direct method. Padding goes in as top
                    // and left, then bottom and right.
                    auto describe = [&](dnnl::algorithm algorithm) {
                        return hasBias ? dnnl::convolution_forward::desc(
                                       dnnl::prop_kind::forward_inference, algorithm, in(0).get_desc(), weightsAny,
                                       biasDesc, convDst.get_desc(), {1, 1}, {layer.padTop, layer.padLeft},
                                       {layer.padBottom, layer.padRight})
                                       : dnnl::convolution_forward::desc(
                                               dnnl::prop_kind::forward_inference, algorithm, in(0).get_desc(),
                                               weightsAny, convDst.get_desc(), {1, 1}, {layer.padTop, layer.padLeft},
                                               {layer.padBottom, layer.padRight});
                    };
                    dnnl::post_ops ops;
                    dnnl::algorithm activation = dnnl::algorithm::undef;
                    float alpha = 0.f;
                    float beta = 0.f;
                    switch (layer.activation) {
                    case Activation::None:
                        break;
                    case Activation::ReLU:
                        activation = dnnl::algorithm::eltwise_relu;
                        break;
                    // For eltwise_relu, alpha is the slope below zero: plain ReLU leaves it at 0,
                    // a leaky one passes its parameter. Clip uses alpha and beta as its lower and
                    // upper bounds.
                    case Activation::LeakyReLU:
                        activation = dnnl::algorithm::eltwise_relu;
                        alpha = layer.activationParams[0];
                        break;
                    case Activation::Clip:
                        activation = dnnl::algorithm::eltwise_clip;
                        alpha = layer.activationParams[0];
                        beta = layer.activationParams[1];
                        break;
                    case Activation::Sigmoid:
                        activation = dnnl::algorithm::eltwise_logistic;
                        break;
                    }
                    if (activation != dnnl::algorithm::undef)
                        ops.append_eltwise(1.f, activation, alpha, beta);
                    dnnl::primitive_attr attr = userAttr();
                    attr.set_post_ops(ops);
                    // In float32, Winograd's 4x4 tiles take half the multiplications of a direct
                    // 3x3 convolution: 1.2 to 2.2 times faster on the layers of these models. Its
                    // kernel takes no leaky ReLU after it, which then runs as a step of its own.
                    std::optional<dnnl::convolution_forward::primitive_desc> pd;
                    // Set only when the second Winograd attempt below succeeds and there was an
                    // activation to drop; it then becomes a separate step after the convolution.
                    bool separateActivation = false;
                    if (precision == Precision::Float32 && blocked && layer.kernelH == 3 && layer.kernelW == 3
                        && layer.numInput % kBlock == 0 && layer.numOutput % kBlock == 0) {
                        // oneDNN reports an unsupported combination by throwing, so the attempts
                        // go from best to plainest: Winograd with the activation built in,
                        // Winograd without it, then the direct method. Only a failure of the
                        // direct method reaches the caller.
                        try {
                            pd.emplace(describe(dnnl::algorithm::convolution_winograd), attr, p.engine);
                        } catch (const dnnl::error &) {
                            try {
                                pd.emplace(describe(dnnl::algorithm::convolution_winograd), userAttr(), p.engine);
                                separateActivation = activation != dnnl::algorithm::undef;
                            } catch (const dnnl::error &) {
                            }
                        }
                    }
                    if (!pd)
                        pd.emplace(describe(dnnl::algorithm::convolution_direct), attr, p.engine);
                    dnnl::memory weights =
                            constant(layer.weights, pd->weights_desc(),
                                     {layer.numOutput, layer.numInput, layer.kernelH, layer.kernelW}, tag::oihw);
                    std::unordered_map<int, dnnl::memory> args{
                            {DNNL_ARG_SRC, in(0)}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, convDst}};
                    p.constants.push_back(weights);
                    if (hasBias) {
                        dnnl::memory bias = constant(layer.bias, biasDesc, {layer.numOutput}, tag::a);
                        args.emplace(DNNL_ARG_BIAS, bias);
                        p.constants.push_back(bias);
                    }
                    addStep(dnnl::convolution_forward(*pd), std::move(args), scratchpadOf(*pd));
                    // Runs in place on the convolution's immediate result, before any reorder to
                    // the other layout. It never meets a fused PReLU, which requires a convolution
                    // without an activation.
                    if (separateActivation) {
                        dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference, activation,
                                                         convDst.get_desc(), alpha, beta);
                        dnnl::eltwise_forward::primitive_desc epd(desc, userAttr(), p.engine);
                        addStep(dnnl::eltwise_forward(epd), {{DNNL_ARG_SRC, convDst}, {DNNL_ARG_DST, convDst}},
                                scratchpadOf(epd));
                    }
                    // The reorder comes before the PReLU because addPrelu chooses its path by the
                    // layout of the final blob, not of the temporary.
                    if (layout.convTemp[l] >= 0)
                        addReorder(convDst, dst);
                    if (prelu >= 0)
                        addPrelu(graph.layers[prelu].slopes, dstBlob, dst);
                    break;
                }
                case LayerKind::PReLU:
                    // Copied (and converted, into the float32 output) first where it is not in place.
                    if (out().get_data_handle() != in(0).get_data_handle())
                        addReorder(in(0), out());
                    addPrelu(layer.slopes, layer.outputs[0], out());
                    break;
                case LayerKind::Concat: {
                    if (layout.concatInPlace[l])
                        break; // its inputs were written into their slices
                    // Each input is reordered into a window of the output that starts at the
                    // running channel count: inputs of 64 and 32 channels go to 0 and 64. The
                    // reorder also converts layout or type where they differ.
                    dnnl::memory::dim offset = 0;
                    const auto outDesc = out().get_desc();
                    const auto dims = outDesc.dims();
                    for (std::size_t i = 0; i < layer.inputs.size(); ++i) {
                        const dnnl::memory::dim c = graph.blobs[layer.inputs[i]].channels;
                        auto slice = outDesc.submemory_desc({1, c, dims[2], dims[3]}, {0, offset, 0, 0});
                        addReorder(in(i), dnnl::memory(slice, p.engine, out().get_data_handle()));
                        offset += c;
                    }
                    break;
                }
                case LayerKind::Eltwise: {
                    // Equal descriptions mean the same shape, type and layout, so corresponding
                    // elements sit at equal offsets and one flat loop can add them. Otherwise
                    // oneDNN's sum handles the difference.
                    if (std::all_of(layer.inputs.begin(), layer.inputs.end(),
                                    [&](int b) { return p.blobMemory[b].get_desc() == out().get_desc(); })) {
                        // Raw addresses in the arena, fixed at build time; they stay valid because
                        // the plan owns the arena and never reallocates it.
                        std::vector<const void *> sources;
                        for (std::size_t i = 0; i < layer.inputs.size(); ++i)
                            sources.push_back(in(i).get_data_handle());
                        const dnnl::memory dst = out();
                        const dt type = dst.get_desc().data_type();
                        const std::size_t count = dst.get_desc().get_size() / elementBytes(type);
                        p.steps.push_back({{},
                                           {},
                                           [dst, sources, coefficients = layer.coefficients, type, count] {
                                               weightedSum(dst.get_data_handle(), sources, coefficients, type, count);
                                           },
                                           "sum (ours)"});
                        break;
                    }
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
                        // The four operations with a constant reduce to alpha * x + beta:
                        // subtracting 0.5 gives alpha 1 and beta -0.5, dividing by 4 gives alpha
                        // 0.25 and beta 0.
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
                            // Mask 0 applies the one factor to the whole tensor instead of one per
                            // channel.
                            attr.set_output_scales(0, {alpha});
                            dnnl::reorder::primitive_desc pd(p.engine, in(0).get_desc(), p.engine, out().get_desc(),
                                                             attr);
                            addStep(dnnl::reorder(pd), {{DNNL_ARG_SRC, in(0)}, {DNNL_ARG_DST, out()}},
                                    scratchpadOf(pd));
                            break;
                        }
                        dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                         dnnl::algorithm::eltwise_linear, in(0).get_desc(), alpha,
                                                         beta);
                        dnnl::eltwise_forward::primitive_desc pd(desc, userAttr(), p.engine);
                        addStep(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, in(0)}, {DNNL_ARG_DST, out()}},
                                scratchpadOf(pd));
                        break;
                    }
                    // Indexed by the value of BinaryOperation, so the entries must keep the enum's
                    // order: Add, Sub, Mul, Div.
                    static const dnnl::algorithm algorithms[] = {
                            dnnl::algorithm::binary_add, dnnl::algorithm::binary_sub, dnnl::algorithm::binary_mul,
                            dnnl::algorithm::binary_div};
                    dnnl::binary::desc desc(algorithms[static_cast<int>(layer.operation)], in(0).get_desc(),
                                            in(1).get_desc(), out().get_desc());
                    dnnl::binary::primitive_desc pd(desc, userAttr(), p.engine);
                    addStep(dnnl::binary(pd), {{DNNL_ARG_SRC_0, in(0)}, {DNNL_ARG_SRC_1, in(1)}, {DNNL_ARG_DST, out()}},
                            scratchpadOf(pd));
                    break;
                }
                case LayerKind::Interp: {
                    // The factor is not passed: oneDNN derives it from the ratio of the output's
                    // dimensions to the input's, which come from the blobs' scales.
                    dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                        dnnl::algorithm::resampling_nearest, in(0).get_desc(),
                                                        out().get_desc());
                    dnnl::resampling_forward::primitive_desc pd(desc, userAttr(), p.engine);
                    addStep(dnnl::resampling_forward(pd), {{DNNL_ARG_SRC, in(0)}, {DNNL_ARG_DST, out()}},
                            scratchpadOf(pd));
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
                    // With 12 input channels, r = 2 and c = 3, output channel 1 at row phase 1 and
                    // column phase 0 reads input channel 1*4 + 1*2 + 0 = 6 in mode 0, and 1 + 1*6
                    // + 0 = 7 in mode 1. These strides assume channels last, which layOut forces
                    // on both blobs.
                    const dnnl::memory::dims inStrides = layer.shuffleMode == 0
                                                                 ? dnnl::memory::dims{r * r, r, 1, w * inC, inC}
                                                                 : dnnl::memory::dims{1, r * c, c, w * inC, inC};
                    // Output pixel (row * r + row phase, column * r + column phase) in an image w
                    // * r wide. For w = 100, r = 2 and c = 3, a row phase moves 600 elements, a
                    // column phase 3, an input row 1200 and an input column 6.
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
            } catch (const dnnl::error &e) {
                throw ModelError("the processor engine could not prepare layer \"" + layer.name + "\": " + e.what());
            }
        }
        // Allocated after the loop, because the largest request is known only once every layer has
        // been prepared.
        p.scratchpad = allocate(scratchBytes);
        dnnl::memory scratch({{static_cast<dnnl::memory::dim>(scratchBytes)}, dt::u8, tag::a}, p.engine,
                             p.scratchpad.get());
        // Hand-written steps get the argument too and ignore it. The input reorder is added
        // afterwards and uses the default attributes, so it manages its own scratch memory.
        for (auto &step : p.steps)
            step.args.emplace(DNNL_ARG_SCRATCHPAD, scratch);

        // The caller's input, float RGB, reordered into the input blob (a copy, or a conversion).
        const dnnl::memory &input = p.blobMemory[graph.input];
        // The null pointer is a placeholder that run replaces. Copies of a dnnl::memory share one
        // underlying object, so the handle set there is also seen by the copy held in the first
        // step's arguments.
        p.inputReorderSrc = dnnl::memory({{1, 3, inputHeight, inputWidth}, dt::f32, tag::nhwc}, p.engine, nullptr);
        dnnl::reorder inputReorder(p.inputReorderSrc, input);
        std::string kernel = kernelOf(inputReorder);
        // Goes in front because the layers read the input blob this step fills; an Input layer
        // emits no step itself.
        p.steps.insert(p.steps.begin(), Plan::Step{inputReorder,
                                                   {{DNNL_ARG_SRC, p.inputReorderSrc}, {DNNL_ARG_DST, input}},
                                                   {},
                                                   std::move(kernel)});
        p.outputMemory = p.blobMemory[graph.output];
    } catch (const dnnl::error &e) {
        throw ModelError(std::string("the processor engine could not prepare the model: ") + e.what());
    }
}

// Defined here, where Plan is a complete type, since destroying the owned plan needs its
// definition.
Network::~Network() = default;

int Network::inputHeight() const
{
    return m_plan->height;
}

int Network::inputWidth() const
{
    return m_plan->width;
}

// input must hold height * width interleaved RGB floats. The returned pointer is float32, channels
// last, and belongs to the Network: the next run overwrites it and destruction frees it. Runs
// share the arena, scratchpad and input handle, so two must not overlap on one Network.
const float *Network::run(const float *input, const std::atomic<bool> *cancel)
{
    Plan &p = *m_plan;
    // The cast only satisfies the interface of oneDNN; the caller's buffer is the source of a
    // reorder and is not written.
    p.inputReorderSrc.set_data_handle(const_cast<float *>(input));
    for (auto &step : p.steps) {
        // Tested between steps, so a cancel takes effect once the current layer finishes. Null
        // means cancelled, and a later run starts again from the first step.
        if (cancel && cancel->load(std::memory_order_relaxed))
            return nullptr;
        if (step.custom)
            step.custom();
        else
            step.primitive.execute(p.stream, step.args);
    }
    p.stream.wait();
    return static_cast<const float *>(p.outputMemory.get_data_handle());
}

// One name per step in execution order, the input reorder first. Layers without a step, such as
// Splits and in-place concatenations, do not appear, while one convolution can account for several
// entries.
std::vector<std::string> Network::kernels() const
{
    std::vector<std::string> out;
    for (const auto &step : m_plan->steps)
        out.push_back(step.kernel);
    return out;
}

// Packs the per-pixel sizes instead of byte sizes, so a caller can judge a tile before building a
// Network: the result times the tile's pixels approximates the arena. Weights, the scratchpad and
// the rounding to 64 bytes are not included.
double Network::peakBytesPerInputPixel(const ModelGraph &graph, Precision precision)
{
    const Layout layout = layOut(graph, precision);
    return placeStorages(layout, std::vector<double>(layout.perPixelBytes.begin(), layout.perPixelBytes.end())).second;
}

bool bfloat16Supported()
{
    // The instruction sets are bit masks in which a newer set contains the bits of those it
    // extends. Testing for all the wanted bits therefore also accepts processors beyond
    // avx512_core_bf16, which an equality test would reject.
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
    return (isa & bf16) == bf16;
}

} // namespace quorel::inference
