#pragma once

// Upscales an image with a loaded model on the processor, in tiles: each tile is run with a halo
// of extra input around it so that its output agrees with a run over the whole image, tiles go
// in order, and each finished band of output rows is handed over, so memory stays bounded by the
// tile size whatever the image size.

#include "inference/ModelGraph.h"
#include "inference/Network.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

namespace quorel::inference {

struct UpscaleOptions {
    int threads = 0; // 0: one per processor this process may run on (its affinity mask)
    // Auto: bfloat16 where the processor has it natively, else float32.
    enum class Mode { Auto, Float32, BFloat16 } precision = Mode::Auto;
    std::size_t memoryBudgetBytes = std::size_t{768} << 20;
    int haloPx = 0;     // input pixels of context around each tile; 0: kDefaultHaloPx
    int tileSidePx = 0; // input pixels of each tile's side, halo excluded; 0: from the budget
    // Also upscale the seven flips and rotations of each tile, turn each result back and average
    // the eight: a little sharper and cleaner, eight times the work.
    bool tta = false;
};

// Context the models need around a tile for the tiled result to match an untiled one. Measured on
// the deep standard model with 16-pixel tiles against one tile: a halo of 10 gives 44 dB, 24 gives
// 53 dB, 32 gives 61 dB; the lite model reaches 60 dB at 16.
inline constexpr int kDefaultHaloPx = 32;

// Replicated edge pixels added around the image before it is run, as the Vulkan upscaler does,
// so that the image's borders are treated alike by both engines.
inline constexpr int kBorderPadPx = 10;

// Which part of the (edge-padded) input each tile runs on and which output it keeps.
struct TileGrid {
    int innerWidth = 0; // input pixels each tile keeps, except the last of a row or column
    int innerHeight = 0;
    int windowWidth = 0; // input pixels each tile runs on, halo included; the same for every tile
    int windowHeight = 0;
    int columns = 0;
    int rows = 0;
    int halo = 0;
    int border = 0;

    // First input column (may be negative: inside the edge padding) of column `i`'s window.
    int windowX(int i, int imageWidth) const;
    int windowY(int j, int imageHeight) const;
};

TileGrid computeTileGrid(int imageWidth, int imageHeight, int tileSide, int halo, int border);
TileGrid computeTileGrid(int imageWidth, int imageHeight, int tileWidth, int tileHeight, int halo, int border);

// The grid that runs the fewest input pixels, halos included, with windows of at most
// `maxWindowPixels` and tiles of at most `maxTileSide` a side.
TileGrid cheapestTileGrid(int imageWidth, int imageHeight, double maxWindowPixels, int maxTileSide, int halo,
                          int border);

// The processors this process may run on.
int affinityProcessorCount();

class Upscaler {
public:
    Upscaler(ModelGraph graph, UpscaleOptions options);
    // Loads the model from the two files' bytes; throws ModelError.
    static Upscaler fromBytes(std::span<const std::byte> param, std::span<const std::byte> bin, UpscaleOptions options);
    Upscaler(Upscaler &&) noexcept;
    ~Upscaler();

    int scale() const { return m_graph.scale; }
    Precision precision() const { return m_precision; }
    int threads() const { return m_threads; }
    // The tiles an image of this size runs in.
    TileGrid tileGrid(int width, int height) const;

    enum class Outcome { Finished, Cancelled };

    // Output rows [firstRow, firstRow + rowCount), each `stride` bytes apart, interleaved RGB.
    using RowSink = std::function<void(int firstRow, int rowCount, const std::uint8_t *rows, std::size_t stride)>;
    using FloatRowSink = std::function<void(int firstRow, int rowCount, const float *rows, std::size_t stride)>;
    // After each tile: tiles done, tiles in all.
    using Progress = std::function<void(int done, int total)>;

    // 8-bit interleaved RGB in and out; the model sees values 0…1. Throws ModelError.
    Outcome upscale(const std::uint8_t *rgb, int width, int height, std::size_t stride, const RowSink &rows,
                    const Progress &progress = {}, const std::atomic<bool> *cancel = nullptr);
    // The same on float RGB 0…1 (unclamped out), for callers that keep more than 8 bits.
    Outcome upscaleFloat(const float *rgb, int width, int height, std::size_t strideFloats, const FloatRowSink &rows,
                         const Progress &progress = {}, const std::atomic<bool> *cancel = nullptr);

private:
    using FillWindow = std::function<void(float *window, int x0, int y0, int width, int height)>;
    using KeepTile = std::function<void(const float *output, std::size_t outputStride, int outX, int outY, int width,
                                        int height)>;
    using BandDone = std::function<void(int firstRow, int rowCount)>;
    Outcome run(int width, int height, const FillWindow &fill, const KeepTile &keep, const BandDone &band,
                const Progress &progress, const std::atomic<bool> *cancel);
    Network &networkFor(int windowHeight, int windowWidth);

    ModelGraph m_graph;
    UpscaleOptions m_options;
    Precision m_precision = Precision::Float32;
    int m_threads = 1;
    std::map<std::pair<int, int>, std::unique_ptr<Network>> m_networks;
};

} // namespace quorel::inference
