// The tiled upscaler on the bundled models: against direct loops, against itself untiled, and
// against the Vulkan upscaler it stands in for.

#include "InferenceSupport.h"

#include "inference/ModelError.h"
#include "inference/Upscaler.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <vips/vips8>

#include <sched.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace quorel::inference;
using namespace quorel::test;

namespace {

// Checks the tiled upscaler from its grid arithmetic up to whole images. Most image tests load a
// bundled model through loadUpscaler(), collect the output bands with upscaleWhole() and compare
// the pixels with a reference: direct loops in double precision, the same image in one tile, its
// own mirrored output, or the picture made by upscayl-bin. Tests that need installed files begin
// with a REQUIRE macro, which skips them or fails them when the files are missing. The grid tests
// and the affinity test need no model files.
const std::string kModels = QUOREL_SOURCE_DIR "/Resources/models/";

// A file that cannot be opened yields an empty vector, not an error, so tests check for the models
// first.
std::vector<std::byte> fileBytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::vector<char> chars((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

// Looks for the two .bin files and takes the .param files beside them as given.
bool modelsInstalled()
{
    return std::ifstream(kModels + "upscayl-lite-4x.bin").good()
           && std::ifstream(kModels + "upscayl-standard-4x.bin").good();
}

// FAIL and GTEST_SKIP return from the enclosing function, so this works directly in a test body
// but would not end the test from within a helper. A run that demands the real upscaler fails
// here, and other runs skip.
#define REQUIRE_MODELS()                                                                                               \
    do {                                                                                                               \
        if (!modelsInstalled()) {                                                                                      \
            if (realUpscalerRequired())                                                                                \
                FAIL() << "the bundled models are missing; run scripts/setup";                                         \
            GTEST_SKIP() << "the bundled models are not installed (scripts/setup)";                                    \
        }                                                                                                              \
    } while (0)

// The id is the file name without its extension; the .param and .bin of one model share it.
Upscaler loadUpscaler(const std::string &id, UpscaleOptions options)
{
    return Upscaler::fromBytes(fileBytes(kModels + id + ".param"), fileBytes(kModels + id + ".bin"), options);
}

struct Result {
    std::vector<std::uint8_t> pixels;
    // The first output row of each band in order of arrival, which lets a test see bands that
    // repeat or come out of order.
    std::vector<int> bandStarts;
    // The last count reported by the progress callback. With TTA it counts runs, eight for a tile.
    int tiles = 0;
};

// Upscales a tightly packed RGB image and joins the bands into one buffer. Both callbacks write to
// the local result, so it must stay alive until upscale() returns.
Result upscaleWhole(Upscaler &upscaler, const std::vector<std::uint8_t> &rgb, int width, int height)
{
    const int s = upscaler.scale();
    Result result;
    // Filled with zeros, so a band that never arrives stays black and shows up in the comparison.
    result.pixels.assign(static_cast<std::size_t>(width) * s * height * s * 3, 0);
    const auto outcome = upscaler.upscale(
            rgb.data(), width, height, static_cast<std::size_t>(width) * 3,
            [&](int first, int count, const std::uint8_t *rows, std::size_t stride) {
                // Rows are copied one at a time because the band has its own stride, while the
                // result is packed without gaps.
                result.bandStarts.push_back(first);
                for (int y = 0; y < count; ++y)
                    std::memcpy(&result.pixels[(static_cast<std::size_t>(first) + y) * width * s * 3],
                                rows + y * stride, static_cast<std::size_t>(width) * s * 3);
            },
            [&](int done, int) { result.tiles = done; });
    // Not fatal, since an ASSERT cannot be used in a function that returns a value. The caller
    // still gets the pixels.
    EXPECT_EQ(outcome, Upscaler::Outcome::Finished);
    return result;
}

} // namespace

TEST(TileGrid, TilesCoverTheImageAndWindowsStayInsideThePadding)
{
    struct Case {
        int width, height, side, halo, border;
        int columns, rows, windowWidth, windowHeight;
    };
    // Traced for 65x17 with side 16, halo 12 and border 10: five columns cover 65 and two rows
    // cover 17. A window would be 16 + 2 × 12 = 40 each way, but the padded image is just 17 + 2 ×
    // 10 = 37 high, so the window is 40x37.
    const Case cases[] = {
            {100, 50, 32, 8, 10, 4, 2, 52, 52},  // the halo never falls below the edge padding
            {100, 50, 32, 32, 10, 4, 2, 96, 70}, // a window never wider than the padded image
            {24, 16, 512, 32, 10, 1, 1, 44, 36}, // one tile: the whole padded image
            {65, 17, 16, 12, 10, 5, 2, 40, 37},  {1, 1, 16, 32, 10, 1, 1, 21, 21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " side " + std::to_string(c.side));
        const TileGrid g = computeTileGrid(c.width, c.height, c.side, c.halo, c.border);
        EXPECT_EQ(g.columns, c.columns);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_EQ(g.windowWidth, c.windowWidth);
        EXPECT_EQ(g.windowHeight, c.windowHeight);
        for (int i = 0; i < g.columns; ++i) {
            const int x0 = i * g.innerWidth;
            // The last column may be narrower than the others: at width 100 and side 32 it covers
            // 96 to 100.
            const int x1 = std::min(x0 + g.innerWidth, c.width);
            // The window has to contain the column's own pixels and stay inside the padded image,
            // so windows near an edge have to shift inward instead of shrinking, as all windows
            // share one size.
            const int wx = g.windowX(i, c.width);
            EXPECT_LE(wx, x0);
            EXPECT_GE(wx + g.windowWidth, x1);
            EXPECT_GE(wx, -c.border);
            EXPECT_LE(wx + g.windowWidth, c.width + c.border);
        }
        // Together these two lines fix the number of columns: enough to cover the width, with none
        // to spare. For width 100 and side 32, 4 × 32 = 128 reaches it and 3 × 32 = 96 does not.
        EXPECT_GE(g.columns * g.innerWidth, c.width);
        EXPECT_LT((g.columns - 1) * g.innerWidth, c.width);
    }
}

TEST(TileGrid, TheCheapestGridSpendsLittleOnHalos)
{
    struct Case {
        int width, height;
        double maxWindow;
        int tiles; // 0: only the bounds are checked
    };
    // The first budget is exactly the padded image, 320 + 20 by 240 + 20, so one tile has to be
    // accepted at equality. A zero in the last field is for cases where several grids may be
    // right.
    const Case cases[] = {
            {320, 240, 340 * 260, 1}, // the whole padded image fits: one tile, not four squares
            {320, 240, 60000, 2},     // two halves, not the four squares the largest side gives
            {4000, 3000, 300000, 0},  // the side bound, not the budget, limits a tile
            {2000, 1500, 120000, 0},  // the budget does
            {17, 5000, 50000, 0},     // a thin image: tall tiles
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // The fixed arguments are the largest side of 512, a halo of 32 and an edge padding of 10.
        const TileGrid g = cheapestTileGrid(c.width, c.height, c.maxWindow, 512, 32, 10);
        if (c.tiles) {
            EXPECT_EQ(g.columns * g.rows, c.tiles);
        }
        // The budget applies to the window with its halos, not just to the inner part of the tile
        // that ends up in the output.
        EXPECT_LE(static_cast<double>(g.windowWidth) * g.windowHeight, c.maxWindow);
        EXPECT_LE(g.innerWidth, 512);
        EXPECT_LE(g.innerHeight, 512);
        EXPECT_GE(g.columns * g.innerWidth, c.width);
        EXPECT_GE(g.rows * g.innerHeight, c.height);
        // Never more input run than square tiles of the largest side that fits.
        const int side = std::min(512, static_cast<int>(std::sqrt(c.maxWindow)) - 64);
        // 64 is the halo on both sides. For a budget of 60000 the root is 244, so the side is 180
        // and a 320x240 image takes 2 × 2 squares.
        const TileGrid square = computeTileGrid(c.width, c.height, side, 32, 10);
        // Window area times the number of tiles is the input actually run, halos included, which
        // is what the choice of grid should keep low.
        EXPECT_LE(static_cast<double>(g.windowWidth) * g.windowHeight * g.columns * g.rows,
                  static_cast<double>(square.windowWidth) * square.windowHeight * square.columns * square.rows);
    }
}

TEST(Upscaler, BundledModelsRunOnFastKernelsInOneTileForASmallImage)
{
    REQUIRE_MODELS();
    for (const char *id : {"upscayl-lite-4x", "upscayl-standard-4x"}) {
        const ModelGraph graph = loadModel(fileBytes(kModels + id + ".param"), fileBytes(kModels + id + ".bin"));
        for (auto mode : {UpscaleOptions::Mode::Float32, UpscaleOptions::Mode::BFloat16}) {
            // bfloat16 is left out on processors without it; float32 is checked either way.
            if (mode == UpscaleOptions::Mode::BFloat16 && !bfloat16Supported())
                continue;
            SCOPED_TRACE(std::string(id) + (mode == UpscaleOptions::Mode::Float32 ? " float32" : " bfloat16"));
            UpscaleOptions options;
            options.precision = mode;
            // The default budget holds a 320x240 image's whole run in either precision.
            const TileGrid grid = Upscaler(graph, options).tileGrid(320, 240);
            // A second tile would run its halos again, so a small image that fits the budget must
            // not be split.
            EXPECT_EQ(grid.columns * grid.rows, 1);
            // oneDNN's reference kernels are a hundred times slower than its others.
            Network network(graph, mode == UpscaleOptions::Mode::Float32 ? Precision::Float32 : Precision::BFloat16, 24,
                            20);
            // The kernel names come from a small 24x20 network, which is enough to see what was
            // picked. Names containing "ref" are the reference kernels.
            for (const std::string &kernel : network.kernels())
                EXPECT_EQ(kernel.find("ref"), std::string::npos) << kernel;
        }
    }
}

// The largest difference, in 8-bit levels, between the upscaler's output and the model run by
// direct loops in double precision on the same edge padding: replicated pixels, then zeros.
int worstAgainstDirectLoops(const std::string &id, const std::vector<std::uint8_t> &rgb, int width, int height)
{
    UpscaleOptions options;
    // Fixed to float32, so that bfloat16 rounding does not enter a comparison meant to be within
    // one level.
    options.precision = UpscaleOptions::Mode::Float32;
    options.threads = 2;
    Upscaler upscaler = loadUpscaler(id, options);
    const Result ours = upscaleWhole(upscaler, rgb, width, height);
    // The same padding as the upscaler's, so both sides see the same surroundings at the image
    // edge.
    const int pad = kBorderPadPx;
    Tensor input;
    input.channels = 3;
    input.height = height + 2 * pad;
    input.width = width + 2 * pad;
    for (int y = 0; y < input.height; ++y)
        for (int x = 0; x < input.width; ++x)
            for (int c = 0; c < 3; ++c) {
                // Clamping repeats the edge pixels: rows above the image read row 0 and rows below
                // it read row height - 1. The zeros beyond come from the padding of the
                // convolutions.
                const int sy = std::clamp(y - pad, 0, height - 1);
                const int sx = std::clamp(x - pad, 0, width - 1);
                // The product is rounded to float before it is stored as a double, so the
                // reference starts from float inputs.
                input.values.push_back(static_cast<float>(rgb[(sy * width + sx) * 3 + c] * (1.f / 255.f)));
            }
    const ModelGraph graph = loadModel(fileBytes(kModels + id + ".param"), fileBytes(kModels + id + ".bin"));
    const Tensor expected = referenceRun(graph, input);
    const int s = graph.scale;
    int worst = 0;
    for (int y = 0; y < height * s; ++y)
        for (int x = 0; x < width * s; ++x)
            for (int c = 0; c < 3; ++c) {
                // The reference output still includes the enlarged padding, so image pixel (0, 0)
                // sits at (pad × s, pad × s). Clamping comes before rounding, as the model can go
                // below 0 or above 1.
                const double v = std::clamp(expected.at(c, y + pad * s, x + pad * s) * 255, 0.0, 255.0);
                const int ourValue = ours.pixels[(static_cast<std::size_t>(y) * width * s + x) * 3 + c];
                // The reference is rounded to a whole level first, so the difference is a count of
                // 8-bit levels.
                worst = std::max(worst, std::abs(ourValue - static_cast<int>(std::lround(v))));
            }
    return worst;
}

// Half of this photo-like image is clipped at white.
constexpr int kClippedSeed = 4;

TEST(Upscaler, UsesEveryProcessorOfItsAffinityMaskByDefault)
{
    // OpenMP counted the processors when the process started; the mask is narrowed since.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    // The narrowed mask holds just the first processor the process may use. Taking it from the
    // saved mask matters, as processor 0 may not be allowed.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &saved)) {
            CPU_SET(i, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // A single convolution with 3 × 3 × 3 × 3 = 81 weights is enough here, so the test also runs
    // without the bundled models.
    BinWriter bin;
    bin.float32(halfExactValues(81, 1));
    const Upscaler upscaler = Upscaler::fromBytes(
            textBytes("7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data output 0=3 1=3 4=1 6=81\n"), bin.bytes,
            {});
    // Restored before the expectations, so that later tests get all their processors back even if
    // these fail.
    sched_setaffinity(0, sizeof saved, &saved);
    // Still 1 although the mask is wide again: the upscaler settled its thread count when it was
    // built.
    EXPECT_EQ(upscaler.threads(), 1);
    // In contrast, this count follows the mask in force at the time of the call.
    EXPECT_EQ(affinityProcessorCount(), CPU_COUNT(&saved));
}

TEST(Upscaler, LiteModelMatchesDirectLoopsWithinOneLevel)
{
    REQUIRE_MODELS();
    // One level leaves room for a value near a half that rounds up on one side and down on the
    // other.
    EXPECT_LE(worstAgainstDirectLoops("upscayl-lite-4x", photoLike(24, 16, 5), 24, 16), 1);
}

TEST(Upscaler, StandardModelMatchesDirectLoopsOnClippedHighlights)
{
    REQUIRE_MODELS();
    // A corner of the clipped image, a third of it white: the model's output there passes 1.0.
    // The Vulkan upscaler on llvmpipe comes out 3.6 levels darker on average where it is bright
    // (33.6 dB against these loops, which ours matches exactly): the low figures against it on
    // clipped images are its error, not ours.
    const auto photo = photoLike(64, 48, kClippedSeed);
    const int width = 8;
    const int height = 6;
    // Cuts out columns 20 to 27 and rows 10 to 15 of the 64 pixel wide photo. The direct loops run
    // on the crop plus its padding, so a small crop keeps them short.
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                rgb.push_back(photo[((y + 10) * 64 + x + 20) * 3 + c]);
    // The reference is clamped at 255, so an output above 1.0 has to saturate in ours too;
    // wrapping around would show as a huge difference.
    EXPECT_LE(worstAgainstDirectLoops("upscayl-standard-4x", rgb, width, height), 1);
}

TEST(Upscaler, TiledAgreesWithOneTileWithoutSeams)
{
    REQUIRE_MODELS();
    const int width = 64;
    const int height = 48;
    // Divides both 64 and 48 evenly, so all tiles are full and the expected counts below are
    // exact.
    const int side = 16;
    const auto rgb = photoLike(width, height, 9);
    for (const char *id : {"upscayl-lite-4x", "upscayl-standard-4x"}) {
        SCOPED_TRACE(id);
        UpscaleOptions whole;
        whole.precision = UpscaleOptions::Mode::Float32;
        // Larger than the image in both directions, which gives the one tile that serves as the
        // reference.
        whole.tileSidePx = 4096;
        UpscaleOptions tiled = whole;
        tiled.tileSidePx = side;
        Upscaler one = loadUpscaler(id, whole);
        Upscaler many = loadUpscaler(id, tiled);
        const Result a = upscaleWhole(one, rgb, width, height);
        const Result b = upscaleWhole(many, rgb, width, height);
        EXPECT_EQ(a.tiles, 1);
        // 64 / 16 = 4 columns and 48 / 16 = 3 rows make 12 tiles.
        EXPECT_EQ(b.tiles, (width / side) * (height / side));
        // Each band of tile rows arrives once, top to bottom.
        EXPECT_EQ(b.bandStarts, (std::vector<int>{0, 64, 128}));
        EXPECT_GE(psnr(a.pixels, b.pixels), 50.0);

        // A seam would show as larger differences on the two output rows and columns either
        // side of a tile border than anywhere else.
        const int s = one.scale();
        int onBorders = 0;
        int elsewhere = 0;
        for (int y = 0; y < height * s; ++y)
            for (int x = 0; x < width * s; ++x) {
                // With side 16 and scale 4 a tile is 64 output pixels wide, so columns 62 to 65
                // count as the first border. The outermost two pixels of the image are no border
                // between tiles and fall under elsewhere.
                const bool border = (x % (side * s) < 2 || x % (side * s) >= side * s - 2 || y % (side * s) < 2
                                     || y % (side * s) >= side * s - 2)
                                    && x >= 2 && y >= 2 && x < width * s - 2 && y < height * s - 2;
                for (int c = 0; c < 3; ++c) {
                    const std::size_t i = (static_cast<std::size_t>(y) * width * s + x) * 3 + c;
                    const int d = std::abs(a.pixels[i] - b.pixels[i]);
                    (border ? onBorders : elsewhere) = std::max(border ? onBorders : elsewhere, d);
                }
            }
        // The floor of one level keeps the test from failing on a single rounding step when the
        // rest of the image agrees exactly.
        EXPECT_LE(onBorders, std::max(elsewhere, 1));
    }
}

TEST(Upscaler, CancelStopsBetweenTilesAndIsNotAFailure)
{
    REQUIRE_MODELS();
    UpscaleOptions options;
    options.tileSidePx = 16;
    Upscaler upscaler = loadUpscaler("upscayl-lite-4x", options);
    const auto rgb = photoLike(48, 32, 3);
    std::atomic<bool> cancel{false};
    int tiles = 0;
    int bands = 0;
    // The band callback just counts and the progress callback raises the flag, so the cancel
    // request comes from inside the run, after the second tile.
    const auto outcome = upscaler.upscale(
            rgb.data(), 48, 32, 48 * 3, [&](int, int, const std::uint8_t *, std::size_t) { ++bands; },
            [&](int done, int total) {
                tiles = done;
                // 48 / 16 = 3 columns times 32 / 16 = 2 rows.
                EXPECT_EQ(total, 6);
                if (done == 2)
                    cancel = true;
            },
            &cancel);
    EXPECT_EQ(outcome, Upscaler::Outcome::Cancelled);
    // No third tile may finish once the flag is up.
    EXPECT_EQ(tiles, 2);
    // A band needs a full row of three tiles. With two done there is none to deliver, and an
    // incomplete one must not be passed on.
    EXPECT_EQ(bands, 0);
}

TEST(Upscaler, TileSizeFollowsTheMemoryBudget)
{
    REQUIRE_MODELS();
    UpscaleOptions small;
    // 256 MiB against 1 GiB below. Both have to be tight enough for a 4000x3000 image that the
    // budget decides the tile size.
    small.memoryBudgetBytes = std::size_t{256} << 20;
    UpscaleOptions large = small;
    large.memoryBudgetBytes = std::size_t{1} << 30;
    const Upscaler smaller = loadUpscaler("upscayl-standard-4x", small);
    const TileGrid a = smaller.tileGrid(4000, 3000);
    const TileGrid b = loadUpscaler("upscayl-standard-4x", large).tileGrid(4000, 3000);
    EXPECT_LT(a.innerWidth, b.innerWidth);
    // Asks for the figure in the precision the upscaler chose by itself, since the bytes needed
    // for a pixel depend on it.
    const double perPixel = Network::peakBytesPerInputPixel(
            loadModel(fileBytes(kModels + "upscayl-standard-4x.param"), fileBytes(kModels + "upscayl-standard-4x.bin")),
            smaller.precision());
    // The bound is on the whole window with its halos, because that is the area the tensors cover.
    EXPECT_LE(perPixel * a.windowWidth * a.windowHeight, 256.0 * (1 << 20));
    // With TTA both orientations of a window have their tensors.
    UpscaleOptions tta = small;
    // The factor of 2 below stands for the upright and the transposed window, so the same budget
    // has to yield windows of half the area.
    tta.tta = true;
    const TileGrid c = loadUpscaler("upscayl-standard-4x", tta).tileGrid(4000, 3000);
    EXPECT_LE(2 * perPixel * c.windowWidth * c.windowHeight, 256.0 * (1 << 20));
}

// upscayl-bin on Mesa's processor device, alone in the Vulkan loader's list so that device 0 is it.
std::vector<std::uint8_t> vulkanUpscale(const std::string &id, const std::vector<std::uint8_t> &rgb, int width,
                                        int height, const QStringList &extra = {})
{
    // Removes the directory and both images when the function returns, so the output has to be
    // read into memory before that.
    QTemporaryDir dir;
    const std::string in = dir.filePath("in.png").toStdString();
    const std::string out = dir.filePath("out.png").toStdString();
    // libvips wraps this memory without copying it, so rgb must stay alive until the PNG is saved.
    vips::VImage::new_from_memory(const_cast<std::uint8_t *>(rgb.data()), rgb.size(), width, height, 3,
                                  VIPS_FORMAT_UCHAR)
            .pngsave(in.c_str());
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
    process.setProcessEnvironment(env);
    // Both output streams end up in one log, so the device name is found whichever stream carries
    // it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The scale is fixed at 4, which the width check below relies on.
    process.start(QUOREL_SOURCE_DIR "/Resources/bin/upscayl-bin",
                  QStringList{"-i", QString::fromStdString(in), "-o", QString::fromStdString(out), "-m",
                              QString::fromStdString(kModels), "-n", QString::fromStdString(id), "-s", "4", "-f", "png",
                              "-g", "0"}
                          + extra);
    // Waits up to five minutes, as the model runs on the processor here. A program that fails to
    // start also gives false.
    EXPECT_TRUE(process.waitForFinished(300000));
    const QByteArray log = process.readAll();
    // Proof that the run used the processor device. On other hardware the comparison would measure
    // something else.
    EXPECT_TRUE(log.contains("llvmpipe")) << log.toStdString();
    vips::VImage image = vips::VImage::new_from_file(out.c_str(), vips::VImage::option()->set("access", "sequential"));
    EXPECT_EQ(image.width(), width * 4);
    EXPECT_EQ(image.bands(), 3);
    std::size_t size = 0;
    // The buffer belongs to the caller and comes from GLib's allocator, so it is copied into the
    // vector and released with g_free().
    void *memory = image.write_to_memory(&size);
    std::vector<std::uint8_t> pixels(static_cast<std::uint8_t *>(memory), static_cast<std::uint8_t *>(memory) + size);
    g_free(memory);
    return pixels;
}

TEST(Upscaler, TestTimeAugmentationOfASymmetricImageIsSymmetric)
{
    REQUIRE_MODELS();
    // Alike under every flip and rotation; the model itself is not, so a plain run's output is not.
    const int side = 20;
    const auto photo = photoLike(side, side, 12);
    std::vector<std::uint8_t> rgb(photo.size());
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Folds a pixel to its distances from the nearest edges, and the sorted pair then
            // picks the source pixel. With side 20, (17, 4) folds to 2 and 4, and its mirror
            // across the diagonal, (4, 17), to 4 and 2; both read row 4, column 2.
            const int dx = std::min(x, side - 1 - x);
            const int dy = std::min(y, side - 1 - y);
            for (int c = 0; c < 3; ++c)
                rgb[(y * side + x) * 3 + c] = photo[(std::max(dx, dy) * side + std::min(dx, dy)) * 3 + c];
        }
    for (const char *id : {"upscayl-lite-4x", "upscayl-standard-4x"}) {
        SCOPED_TRACE(id);
        UpscaleOptions options;
        options.precision = UpscaleOptions::Mode::Float32;
        Upscaler plain = loadUpscaler(id, options);
        options.tta = true;
        Upscaler tta = loadUpscaler(id, options);
        const Result once = upscaleWhole(plain, rgb, side, side);
        const Result eight = upscaleWhole(tta, rgb, side, side);
        // Progress counts each of the eight orientations as a step of its own.
        EXPECT_EQ(eight.tiles, 8 * once.tiles);
        const int out = side * plain.scale();
        auto asymmetry = [&](const std::vector<std::uint8_t> &pixels) {
            int worst = 0;
            for (int y = 0; y < out; ++y)
                for (int x = 0; x < out; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const int v = pixels[(y * out + x) * 3 + c];
                        // Left-right flip, top-bottom flip and transposition. The other flips and
                        // rotations are combinations of these three, so checking them covers all
                        // eight orientations.
                        for (auto [mx, my] : {std::pair{out - 1 - x, y}, {x, out - 1 - y}, {y, x}})
                            worst = std::max(worst, std::abs(v - pixels[(my * out + mx) * 3 + c]));
                    }
            return worst;
        };
        // Averaging the eight runs should cancel the model's own asymmetry, which leaves one level
        // for rounding.
        EXPECT_LE(asymmetry(eight.pixels), 1);
        // Each run saw the same image: the eight differ only by the model's own asymmetry.
        EXPECT_GE(psnr(once.pixels, eight.pixels), 45.0);
        // The asymmetry of the plain run is printed for comparison and not checked.
        std::printf("%s: asymmetry plain %d, with TTA %d; TTA against plain %.2f dB\n", id, asymmetry(once.pixels),
                    asymmetry(eight.pixels), psnr(once.pixels, eight.pixels));
    }
}

// Checks the models first and then the program, with the same choice between failing and skipping.
// It has to stand directly in a test body for the same reason.
#define REQUIRE_VULKAN_UPSCALER()                                                                                      \
    do {                                                                                                               \
        REQUIRE_MODELS();                                                                                              \
        if (!realUpscalerInstalled()) {                                                                                \
            if (realUpscalerRequired())                                                                                \
                FAIL() << "upscayl-bin is missing; run scripts/setup";                                                 \
            GTEST_SKIP() << "upscayl-bin is not installed (scripts/setup)";                                            \
        }                                                                                                              \
    } while (0)

TEST(Upscaler, BothModelsMatchTheVulkanUpscalerInBothPrecisions)
{
    REQUIRE_VULKAN_UPSCALER();
    const int width = 64;
    const int height = 48;
    // The clipped image is included because outputs above white are where the two programs can
    // differ most.
    const struct {
        const char *name;
        std::vector<std::uint8_t> rgb;
    } images[] = {{"photo-like", photoLike(width, height, 3)},
                  {"half clipped at white", photoLike(width, height, kClippedSeed)}};
    for (const auto &image : images)
        for (const char *id : {"upscayl-lite-4x", "upscayl-standard-4x"}) {
            SCOPED_TRACE(std::string(id) + ", " + image.name);
            const auto &rgb = image.rgb;
            const auto theirs = vulkanUpscale(id, rgb, width, height);
            UpscaleOptions options;
            options.precision = UpscaleOptions::Mode::Float32;
            Upscaler fp32 = loadUpscaler(id, options);
            const auto ours = upscaleWhole(fp32, rgb, width, height).pixels;
            // Fatal, as psnr() needs two buffers of one size.
            ASSERT_EQ(ours.size(), theirs.size());
            const double vsVulkan = psnr(ours, theirs);
            EXPECT_GE(vsVulkan, 40.0);
            // Stored with the test result, so the figure can be followed across runs while it
            // stays above the bound.
            RecordProperty(std::string(id) + "_" + image.name + "_float32_psnr_vs_vulkan", std::to_string(vsVulkan));
            std::printf("%s, %s: float32 against upscayl-bin %.2f dB\n", id, image.name, vsVulkan);
            // The float32 comparison above has already been made, so this skips just the bfloat16
            // half.
            if (!bfloat16Supported())
                continue;
            // bfloat16 is chosen automatically only because it keeps this bound against float32.
            options.precision = UpscaleOptions::Mode::Auto;
            Upscaler automatic = loadUpscaler(id, options);
            // Confirms that Auto really picked bfloat16; otherwise the figures below would compare
            // float32 with itself.
            EXPECT_EQ(automatic.precision(), Precision::BFloat16);
            const auto bf16 = upscaleWhole(automatic, rgb, width, height).pixels;
            // Measured against our own float32 output, which separates the loss from bfloat16 from
            // differences to the Vulkan program.
            const double vsFloat = psnr(bf16, ours);
            EXPECT_GE(vsFloat, 40.0);
            EXPECT_GE(psnr(bf16, theirs), 40.0);
            std::printf("%s, %s: bfloat16 against float32 %.2f dB, against upscayl-bin %.2f dB\n", id, image.name,
                        vsFloat, psnr(bf16, theirs));
        }
}

TEST(Upscaler, TestTimeAugmentationMatchesTheVulkanUpscalers)
{
    REQUIRE_VULKAN_UPSCALER();
    const int width = 24;
    const int height = 20;
    const auto rgb = photoLike(width, height, 11);
    for (const char *id : {"upscayl-lite-4x", "upscayl-standard-4x"}) {
        SCOPED_TRACE(id);
        // -x switches on the same augmentation in upscayl-bin.
        const auto theirs = vulkanUpscale(id, rgb, width, height, {"-x"});
        UpscaleOptions options;
        options.tta = true;
        options.tileSidePx = 16; // windows of 44x40, so the transposed runs have a plan of their own
        Upscaler upscaler = loadUpscaler(id, options);
        const Result ours = upscaleWhole(upscaler, rgb, width, height);
        // 24 / 16 and 20 / 16 both round up to 2, which makes four tiles and 32 runs.
        EXPECT_EQ(ours.tiles, 8 * 4); // every run of every tile
        const double db = psnr(ours.pixels, theirs);
        // The same 40 dB bound as for the plain runs: augmentation must not widen the gap to the
        // Vulkan output.
        EXPECT_GE(db, 40.0);
        std::printf("%s: with TTA against upscayl-bin -x %.2f dB\n", id, db);
    }
}
