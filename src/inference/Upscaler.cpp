/*
 * Enlarges an image by running the model on overlapping windows and keeping only the middle of
 * each output. The grid functions cut the image into tiles, choosing the cheapest shape whose
 * window fits the memory budget when no tile side is set. The run then goes through the grid row
 * by row: a fill callback supplies each window, a Network cached by window size processes it, and
 * a keep callback stores the part belonging to the tile. After each row of tiles the finished band
 * goes to the caller, so the whole output is never held here. The 8-bit and float entry points
 * differ only in those callbacks.
 */
#include "inference/Upscaler.h"

#include "inference/ModelError.h"

#include <dnnl.hpp>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorel::inference {
namespace {

// Below this a tile's halo costs more than its content.
constexpr int kMinTileSidePx = 16;
// Past this a single layer of the large models takes long enough to delay a cancel.
constexpr int kMaxTileSidePx = 512;

// Windows near an edge slide inward instead of shrinking, so one window size serves the whole
// image. With inner 100, halo 20, border 10, image 250 and window 140, tile 2 would start at 180
// but is held at 120, and its window ends at 260, the end of the padding. The window must not
// exceed imageSize + 2 * border, or the clamp's bounds would cross; computeTileGrid ensures that.
int windowStart(int index, int inner, int window, int halo, int border, int imageSize)
{
    const int start = index * inner - halo;
    return std::clamp(start, -border, imageSize + border - window);
}

// OpenMP's thread count is per calling thread, and oneDNN reads it both when it builds a
// primitive and when it runs one.
struct ThreadCount {
    // The old count is saved before the new one is set, and the destructor puts it back on every
    // way out of the scope, exceptions included, so the caller's own OpenMP code keeps its
    // setting.
    explicit ThreadCount(int threads)
        : m_saved(omp_get_max_threads())
    {
        omp_set_num_threads(threads);
    }
    ~ThreadCount() { omp_set_num_threads(m_saved); }
    int m_saved;
};

} // namespace

int TileGrid::windowX(int i, int imageWidth) const
{
    return windowStart(i, innerWidth, windowWidth, halo, border, imageWidth);
}

int TileGrid::windowY(int j, int imageHeight) const
{
    return windowStart(j, innerHeight, windowHeight, halo, border, imageHeight);
}

TileGrid computeTileGrid(int imageWidth, int imageHeight, int tileSide, int halo, int border)
{
    return computeTileGrid(imageWidth, imageHeight, tileSide, tileSide, halo, border);
}

// All sides must be positive, as the inner sizes become divisors. The counts round up, so the last
// column or row may be only partly filled: width 250 with inner 100 gives (250 + 99) / 100 = 3
// columns, the last holding 50 pixels.
TileGrid computeTileGrid(int imageWidth, int imageHeight, int tileWidth, int tileHeight, int halo, int border)
{
    TileGrid grid;
    // A window never reaches past the edge padding, so the halo must cover it (see windowStart).
    grid.halo = std::max(halo, border);
    grid.border = border;
    grid.innerWidth = std::min(tileWidth, imageWidth);
    grid.innerHeight = std::min(tileHeight, imageHeight);
    // The cap is the padded image itself. A tile that covers the whole width needs no more context
    // than the border.
    grid.windowWidth = std::min(grid.innerWidth + 2 * grid.halo, imageWidth + 2 * border);
    grid.windowHeight = std::min(grid.innerHeight + 2 * grid.halo, imageHeight + 2 * border);
    grid.columns = (imageWidth + grid.innerWidth - 1) / grid.innerWidth;
    grid.rows = (imageHeight + grid.innerHeight - 1) / grid.innerHeight;
    return grid;
}

// Tries tile widths from the largest down and, for each, takes the tallest height whose window
// stays within maxWindowPixels. The cost compared is window area plus the fixed share, times the
// number of tiles. On equal cost the wider tile found first stays.
TileGrid cheapestTileGrid(int imageWidth, int imageHeight, double maxWindowPixels, int maxTileSide, int halo,
                          int border)
{
    // Square tiles of the largest side that fits would waste most of a small image's run on
    // halos (four windows of 293x260 for a 340x260 image); balanced tiles of any shape do not.
    // A tile also costs a fixed amount of its own, counted as this many pixels.
    constexpr double kPerTilePixels = 4096;
    // Spreads the size evenly over as many tiles as the given side would need. For size 340 a side
    // of 300 needs 2 tiles, which balance to 170, so 300 is skipped and the search reaches the
    // same split at 170.
    const auto axis = [&](int size, int tile) {
        const int count = (size + tile - 1) / tile;
        const int inner = (size + count - 1) / count;
        return std::pair{inner, std::min(inner + 2 * std::max(halo, border), size + 2 * border)};
    };
    TileGrid best;
    double bestCost = 0;
    const int widest = std::min(imageWidth, maxTileSide);
    const int tallest = std::min(imageHeight, maxTileSide);
    // The lower bound drops below the minimum side for an image that is itself narrower, so such
    // an image still gets one candidate.
    for (int tw = widest; tw >= std::min(kMinTileSidePx, widest); --tw) {
        const auto [innerW, windowW] = axis(imageWidth, tw);
        if (innerW != tw)
            continue; // the same columns as a narrower tile, which has less halo
        for (int th = tallest; th >= std::min(kMinTileSidePx, tallest); --th) {
            const auto [innerH, windowH] = axis(imageHeight, th);
            if (innerH != th)
                continue;
            const double window = static_cast<double>(windowW) * windowH;
            if (window > maxWindowPixels)
                continue;
            const TileGrid grid = computeTileGrid(imageWidth, imageHeight, innerW, innerH, halo, border);
            const double cost = (window + kPerTilePixels) * grid.columns * grid.rows;
            // Zero columns mean that no candidate has been taken yet, so bestCost is not read
            // before it means something.
            if (best.columns == 0 || cost < bestCost) {
                best = grid;
                bestCost = cost;
            }
            break; // shorter tiles of this width only cost more
        }
    }
    // Not even the smallest tiles fit the limit. The image is still processed, with windows larger
    // than maxWindowPixels.
    if (best.columns == 0)
        return computeTileGrid(imageWidth, imageHeight, kMinTileSidePx, halo, border);
    return best;
}

// Counts the processors the calling thread may run on, which is what process id 0 stands for here.
// The call fails when the kernel's mask is larger than cpu_set_t, and OpenMP's own count then
// stands in. The result is at least 1.
int affinityProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(1, omp_get_num_procs());
    return std::max(1, CPU_COUNT(&set));
}

// Settles thread count, precision and halo once, so later runs don't look at the processor again.
// Asking for bfloat16 outright throws where it is missing, while Auto falls back to float32.
Upscaler::Upscaler(ModelGraph graph, UpscaleOptions options)
    : m_graph(std::move(graph))
    , m_options(options)
{
    // OpenMP counts the processors once, at start-up, and not at all under OMP_NUM_THREADS; the
    // mask can have changed since (taskset on a running process, a worker narrowing its own).
    m_threads = options.threads > 0 ? options.threads : affinityProcessorCount();
    switch (options.precision) {
    case UpscaleOptions::Mode::Auto:
        m_precision = bfloat16Supported() ? Precision::BFloat16 : Precision::Float32;
        break;
    case UpscaleOptions::Mode::Float32:
        m_precision = Precision::Float32;
        break;
    case UpscaleOptions::Mode::BFloat16:
        if (!bfloat16Supported())
            throw ModelError("this processor has no bfloat16 instructions");
        m_precision = Precision::BFloat16;
        break;
    }
    if (m_options.haloPx <= 0)
        m_options.haloPx = kDefaultHaloPx;
}

Upscaler Upscaler::fromBytes(std::span<const std::byte> param, std::span<const std::byte> bin, UpscaleOptions options)
{
    return Upscaler(loadModel(param, bin), options);
}

Upscaler::Upscaler(Upscaler &&) noexcept = default;
Upscaler::~Upscaler() = default;

TileGrid Upscaler::tileGrid(int width, int height) const
{
    // A side set by the caller is raised to the minimum but is held to neither the memory budget
    // nor the maximum side.
    if (m_options.tileSidePx > 0)
        return computeTileGrid(width, height, std::max(m_options.tileSidePx, kMinTileSidePx), m_options.haloPx,
                               kBorderPadPx);
    const double perPixel = Network::peakBytesPerInputPixel(m_graph, m_precision);
    // With TTA a window also runs transposed, with a plan and tensors of its own.
    const double budget = static_cast<double>(m_options.memoryBudgetBytes) / (m_options.tta ? 2 : 1);
    // Turns bytes into window pixels: a budget of 800,000,000 at 2,000 bytes per pixel allows
    // 400,000 pixels, or 200,000 with TTA. The lower bound of 1 keeps the division defined.
    return cheapestTileGrid(width, height, budget / std::max(perPixel, 1.0), kMaxTileSidePx, m_options.haloPx,
                            kBorderPadPx);
}

// Plans are costly to build, so they are kept between tiles and between calls. Runs share this
// cache without a lock, so one Upscaler serves one run at a time. The reference holds only until a
// later call drops the entry.
Network &Upscaler::networkFor(int windowHeight, int windowWidth)
{
    // Looking up a new size inserts an empty entry, so the size checked below already counts it.
    // If building the Network throws, the entry stays empty and the next call tries again.
    auto &slot = m_networks[{windowHeight, windowWidth}];
    if (!slot) {
        // One image runs in at most four window sizes; keep only the current image's.
        if (m_networks.size() > 4) {
            // The new slot is still null, which tells it apart from the built networks. They are
            // freed before the new one is built, so their memory is not held on top of it.
            std::erase_if(m_networks, [&](const auto &entry) { return entry.second.get() != slot.get(); });
        }
        slot = std::make_unique<Network>(m_graph, m_precision, windowHeight, windowWidth);
    }
    return *slot;
}

Upscaler::Outcome Upscaler::run(int width, int height, const FillWindow &fill, const KeepTile &keep,
                                const BandDone &band, const Progress &progress, const std::atomic<bool> *cancel)
{
    if (width <= 0 || height <= 0)
        throw ModelError("the image is empty");
    const int s = m_graph.scale;
    // Keeps each output side within 1,048,576 pixels, so at scale 4 an input side may be at most
    // 262,144.
    if (width > (1 << 20) / s || height > (1 << 20) / s)
        throw ModelError("the image is too large to enlarge " + std::to_string(s) + " times");
    // Must be in place before the first networkFor, and stay until the last run, so that plans are
    // built and run with the same count.
    ThreadCount threads(m_threads);
    const TileGrid grid = tileGrid(width, height);
    const int ww = grid.windowWidth;
    const int wh = grid.windowHeight;
    std::vector<float> window(static_cast<std::size_t>(ww) * wh * 3);
    std::vector<float> turned;  // the window flipped or transposed, for each extra run of TTA
    std::vector<float> average; // the kept part of the eight runs' outputs, summed
    const int runs = m_options.tta ? 8 : 1;
    // Progress counts network runs, not tiles, so a tile with TTA advances it by eight.
    const int total = grid.columns * grid.rows * runs;
    int done = 0;
    // Takes height before width, like Network. Errors from oneDNN become ModelError, so callers
    // have one type to catch; a null result means cancelled.
    auto runNetwork = [&](const float *input, int height, int width) {
        try {
            return networkFor(height, width).run(input, cancel);
        } catch (const dnnl::error &e) {
            throw ModelError(std::string("the processor engine failed: ") + e.what());
        }
    };
    for (int j = 0; j < grid.rows; ++j) {
        const int y0 = j * grid.innerHeight;
        const int y1 = std::min(y0 + grid.innerHeight, height);
        const int wy = grid.windowY(j, height);
        for (int i = 0; i < grid.columns; ++i) {
            if (cancel && cancel->load(std::memory_order_relaxed))
                return Outcome::Cancelled;
            const int x0 = i * grid.innerWidth;
            const int x1 = std::min(x0 + grid.innerWidth, width);
            const int wx = grid.windowX(i, width);
            // The kept output, in the window's output.
            const int keepX = (x0 - wx) * s;
            // With width 340, inner 170, halo 20, border 10 and scale 4, the window is 210 wide
            // and tile 1 starts at x0 = 170 with wx = 140. The kept part then begins at 30 * 4 =
            // 120 in the output and is 680 wide.
            const int keepY = (y0 - wy) * s;
            const int keepW = (x1 - x0) * s;
            const int keepH = (y1 - y0) * s;
            fill(window.data(), wx, wy, ww, wh);
            if (runs == 1) {
                const float *out = runNetwork(window.data(), wh, ww);
                if (!out)
                    return Outcome::Cancelled;
                const std::size_t outStride = static_cast<std::size_t>(ww) * s * 3;
                // The pointer leads into the Network's own output, which the next run overwrites,
                // so keep has to copy what it needs before returning.
                keep(out + static_cast<std::size_t>(keepY) * outStride + static_cast<std::size_t>(keepX) * 3, outStride,
                     x0 * s, y0 * s, keepW, keepH);
                if (progress)
                    progress(++done, total);
                continue;
            }
            // Each run sees the window flipped across (bit 0), flipped upside down (bit 1) and
            // then transposed (bit 2); its output is turned back as it is summed.
            average.assign(static_cast<std::size_t>(keepW) * keepH * 3, 0.f);
            for (int t = 0; t < runs; ++t) {
                const bool flipX = t & 1;
                const bool flipY = t & 2;
                const bool transpose = t & 4;
                const int tw = transpose ? wh : ww;
                const int th = transpose ? ww : wh;
                // Where the pixel (x, y) of an image w x h lands in its turned copy.
                auto turn = [&](int x, int y, int w, int h) {
                    // Flips come first, in the image's own axes, and the transposition last. For t
                    // = 5, pixel (1, 0) of a 4 x 3 image flips to (2, 0) and lands at (0, 2) in
                    // the 3 x 4 copy.
                    const int u = flipX ? w - 1 - x : x;
                    const int v = flipY ? h - 1 - y : y;
                    return transpose ? std::pair{v, u} : std::pair{u, v};
                };
                turned.resize(window.size());
                for (int y = 0; y < wh; ++y)
                    for (int x = 0; x < ww; ++x) {
                        const auto [tx, ty] = turn(x, y, ww, wh);
                        std::copy_n(&window[(static_cast<std::size_t>(y) * ww + x) * 3], 3,
                                    &turned[(static_cast<std::size_t>(ty) * tw + tx) * 3]);
                    }
                const float *out = runNetwork(turned.data(), th, tw);
                if (!out)
                    return Outcome::Cancelled;
                const std::size_t outStride = static_cast<std::size_t>(tw) * s * 3;
                for (int y = 0; y < keepH; ++y)
                    for (int x = 0; x < keepW; ++x) {
                        // No inverse is needed: the same mapping, applied at output size, says
                        // where the network put each kept pixel. In an output 840 wide, a flip
                        // across finds column 120 at 840 - 1 - 120 = 719.
                        const auto [tx, ty] = turn(keepX + x, keepY + y, ww * s, wh * s);
                        const float *px =
                                out + static_cast<std::size_t>(ty) * outStride + static_cast<std::size_t>(tx) * 3;
                        float *sum = &average[(static_cast<std::size_t>(y) * keepW + x) * 3];
                        for (int c = 0; c < 3; ++c)
                            sum[c] += px[c];
                    }
                if (progress)
                    progress(++done, total);
            }
            for (float &v : average)
                v *= 1.f / static_cast<float>(runs);
            keep(average.data(), static_cast<std::size_t>(keepW) * 3, x0 * s, y0 * s, keepW, keepH);
        }
        // Called once all columns of this row are kept. A cancelled run returns earlier, so a
        // partly filled band is never handed on.
        band(y0 * s, (y1 - y0) * s);
    }
    return Outcome::Finished;
}

// The stride is in bytes and may exceed width * 3. The rows passed to the sink lie in one buffer
// that the next band overwrites, so they are valid only during that call.
Upscaler::Outcome Upscaler::upscale(const std::uint8_t *rgb, int width, int height, std::size_t stride,
                                    const RowSink &rows, const Progress &progress, const std::atomic<bool> *cancel)
{
    const int s = m_graph.scale;
    const std::size_t bandStride = static_cast<std::size_t>(width) * s * 3;
    std::vector<std::uint8_t> bandRows;
    auto fill = [&](float *window, int x0, int y0, int w, int h) {
        for (int y = 0; y < h; ++y) {
            // Coordinates outside the image are clamped to the nearest edge pixel, so the padding
            // repeats the border: row -10 reads row 0.
            const std::uint8_t *row = rgb + static_cast<std::size_t>(std::clamp(y0 + y, 0, height - 1)) * stride;
            float *dst = window + static_cast<std::size_t>(y) * w * 3;
            for (int x = 0; x < w; ++x) {
                const std::uint8_t *px = row + static_cast<std::size_t>(std::clamp(x0 + x, 0, width - 1)) * 3;
                for (int c = 0; c < 3; ++c)
                    dst[x * 3 + c] = px[c] * (1.f / 255.f);
            }
        }
    };
    // The output row is ignored because the buffer holds just the current band, which starts at
    // its row 0.
    auto keep = [&](const float *out, std::size_t outStride, int outX, int, int w, int h) {
        // The first band is as tall as any later one, so sizing the buffer once is enough; a
        // shorter last band uses only its top.
        if (bandRows.empty())
            bandRows.resize(bandStride * h);
        for (int y = 0; y < h; ++y) {
            const float *src = out + y * outStride;
            std::uint8_t *dst = bandRows.data() + y * bandStride + static_cast<std::size_t>(outX) * 3;
            // The clamp comes before the conversion, since the model can overshoot: 1.02 becomes
            // 260.1 and is stored as 255. In the default rounding mode 0.5 gives 127.5 and then
            // 128.
            for (int k = 0; k < w * 3; ++k)
                dst[k] = static_cast<std::uint8_t>(std::lrint(std::clamp(src[k] * 255.f, 0.f, 255.f)));
        }
    };
    auto band = [&](int firstRow, int rowCount) { rows(firstRow, rowCount, bandRows.data(), bandStride); };
    return run(width, height, fill, keep, band, progress, cancel);
}

// Works like upscale, but the stride counts floats, not bytes, and values pass through without
// scaling, clamping or rounding, so results outside 0 to 1 reach the sink as they are.
Upscaler::Outcome Upscaler::upscaleFloat(const float *rgb, int width, int height, std::size_t strideFloats,
                                         const FloatRowSink &rows, const Progress &progress,
                                         const std::atomic<bool> *cancel)
{
    const int s = m_graph.scale;
    const std::size_t bandStride = static_cast<std::size_t>(width) * s * 3;
    std::vector<float> bandRows;
    auto fill = [&](float *window, int x0, int y0, int w, int h) {
        for (int y = 0; y < h; ++y) {
            const float *row = rgb + static_cast<std::size_t>(std::clamp(y0 + y, 0, height - 1)) * strideFloats;
            float *dst = window + static_cast<std::size_t>(y) * w * 3;
            for (int x = 0; x < w; ++x) {
                const float *px = row + static_cast<std::size_t>(std::clamp(x0 + x, 0, width - 1)) * 3;
                std::copy(px, px + 3, dst + x * 3);
            }
        }
    };
    auto keep = [&](const float *out, std::size_t outStride, int outX, int, int w, int h) {
        if (bandRows.empty())
            bandRows.resize(bandStride * h);
        for (int y = 0; y < h; ++y)
            std::copy(out + y * outStride, out + y * outStride + w * 3,
                      bandRows.data() + y * bandStride + static_cast<std::size_t>(outX) * 3);
    };
    // As in the 8-bit version, the sink must use or copy the rows before it returns.
    auto band = [&](int firstRow, int rowCount) { rows(firstRow, rowCount, bandRows.data(), bandStride); };
    return run(width, height, fill, keep, band, progress, cancel);
}

} // namespace quorel::inference
