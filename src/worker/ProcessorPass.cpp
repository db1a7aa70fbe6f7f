#include "worker/ProcessorPass.h"

#include "codec/ImageEncoder.h"
#include "codec/UprightDecoder.h"
#include "engine/JobError.h"
#include "engine/OptionEnums.h"
#include "engine/PathNames.h"
#include "inference/ModelError.h"
#include "inference/Upscaler.h"
#include "resample/Resample.h"

#include <QDir>

#include <omp.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

namespace quorel::worker {

namespace {

using inference::Upscaler;

// One 1×1 convolution of three channels: enough to set up the engine, its generated code and
// its threads.
constexpr char kWarmUpParam[] = "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data output 0=3 1=1 5=1 6=9\n";

std::span<const std::byte> bytesOf(QByteArrayView view)
{
    return {reinterpret_cast<const std::byte *>(view.data()), std::size_t(view.size())};
}

// The Vulkan upscaler enlarges alpha by bicubic interpolation, not by the model: a = -0.75,
// sample centres at half pixels, the edge pixels replicated outwards. Values it would take below 0
// it writes as 255, a fault not repeated here: they are clamped.
double cubicWeight(double x)
{
    constexpr double a = -0.75;
    x = std::abs(x);
    if (x < 1)
        return ((a + 2) * x - (a + 3)) * x * x + 1;
    if (x < 2)
        return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
    return 0;
}

// For each output position along an axis of `size` input pixels: its four inputs and weights.
struct Taps {
    std::vector<std::array<int, 4>> index;
    std::vector<std::array<double, 4>> weight;
};

Taps tapsFor(int size, int scale)
{
    Taps taps;
    const int out = size * scale;
    taps.index.resize(std::size_t(out));
    taps.weight.resize(std::size_t(out));
    for (int o = 0; o < out; ++o) {
        const double at = (o + 0.5) / scale - 0.5;
        const int first = int(std::floor(at));
        const double t = at - first;
        for (int k = 0; k < 4; ++k) {
            taps.index[std::size_t(o)][std::size_t(k)] = std::clamp(first - 1 + k, 0, size - 1);
            taps.weight[std::size_t(o)][std::size_t(k)] = cubicWeight(k - 1 - t);
        }
    }
    return taps;
}

// Writes the bicubic enlargement of `source`'s alpha into `target`'s (RGBA8, `scale` times larger).
void enlargeAlpha(const codec::RgbaImage &source, codec::RgbaImage &target, int scale)
{
    const Taps across = tapsFor(source.width, scale);
    const Taps down = tapsFor(source.height, scale);
    // Rows of the source enlarged across, then columns down.
    std::vector<double> wide(std::size_t(source.height) * std::size_t(target.width));
    const std::uint8_t *in = source.pixels.get();
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t *row = in + std::size_t(y) * std::size_t(source.rowBytes());
        double *out = wide.data() + std::size_t(y) * std::size_t(target.width);
        for (int x = 0; x < target.width; ++x) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += across.weight[std::size_t(x)][std::size_t(k)]
                       * row[std::size_t(across.index[std::size_t(x)][std::size_t(k)]) * 4 + 3];
            out[x] = sum;
        }
    }
    std::uint8_t *pixels = target.pixels.get();
    for (int y = 0; y < target.height; ++y) {
        std::uint8_t *row = pixels + std::size_t(y) * std::size_t(target.rowBytes());
        const auto &index = down.index[std::size_t(y)];
        const auto &weight = down.weight[std::size_t(y)];
        for (int x = 0; x < target.width; ++x) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += weight[std::size_t(k)]
                       * wide[std::size_t(index[std::size_t(k)]) * std::size_t(target.width) + std::size_t(x)];
            row[std::size_t(x) * 4 + 3] = std::uint8_t(std::clamp(std::lround(sum), 0L, 255L));
        }
    }
}

bool opaque(const codec::RgbaImage &image)
{
    const std::uint8_t *pixels = image.pixels.get();
    for (std::size_t i = 3; i < image.byteCount(); i += 4) {
        if (pixels[i] != 255)
            return false;
    }
    return true;
}

// The size the pass's result must have: its factor's, or the plan's target.
TargetDimensions resultSize(const JobPlan &plan, const AIPassRequest &pass, int width, int height)
{
    if (pass.resize == AIPassRequest::Resize::byFactor)
        return {std::int64_t(width) * pass.scaleFactor, std::int64_t(height) * pass.scaleFactor};
    if (plan.target)
        return *plan.target;
    if (pass.resize == AIPassRequest::Resize::toSize)
        return {pass.targetWidth, pass.targetHeight};
    return {pass.targetWidth,
            std::max<std::int64_t>(1, std::llround(double(height) * double(pass.targetWidth) / double(width)))};
}

resample::Filter filterFor(const AIPassRequest &pass)
{
    return filterRow(filterNamed(pass.resizeFilter).value_or(ResizeFilter::automatic)).kernel;
}

// The file a confined path stands for, as it was when handed in.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

FileIdentity fileIdentity(const PathNames::ConfinedFiles &files, const QString &path)
{
    struct stat status {};
    const std::optional<PathNames::ConfinedFiles::Entry> entry = files.find(path);
    if (!entry || ::fstat(entry->descriptor, &status) != 0)
        return {};
    return {status.st_dev, status.st_ino, status.st_size,
            std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// The model the last pass loaded, kept with the engine's plans for the tile sizes it ran: a
// batch's next item with the same model and options loads and plans nothing again.
struct ModelKey {
    FileIdentity param;
    FileIdentity bin;
    int threads = 0;
    bool tta = false;
    friend bool operator==(const ModelKey &, const ModelKey &) = default;
};
struct LoadedModel {
    ModelKey key;
    Upscaler upscaler;
};
std::optional<LoadedModel> loaded;

} // namespace

void warmUpProcessorEngine()
{
    // The pool, as large as any pass may ask: its threads are then among those confined at lock-down.
    cpu_set_t processors;
    CPU_ZERO(&processors);
    const int threads = ::sched_getaffinity(0, sizeof processors, &processors) == 0
                                ? std::max(1, CPU_COUNT(&processors))
                                : resample::processorCount();
    omp_set_num_threads(threads);
#pragma omp parallel num_threads(threads)
    {
        (void)omp_get_thread_num();
    }
    // Weights (behind the float32 tag) and bias of the convolution: it passes its input through.
    std::array<float, 1 + 9 + 3> bin{};
    for (int c = 0; c < 3; ++c)
        bin[std::size_t(1 + c * 3 + c)] = 1.f;
    const std::span<const std::byte> weights{reinterpret_cast<const std::byte *>(bin.data()), sizeof bin};
    try {
        Upscaler upscaler =
                Upscaler::fromBytes(bytesOf(QByteArrayView(kWarmUpParam, sizeof kWarmUpParam - 1)), weights, {});
        const std::array<std::uint8_t, 8 * 8 * 3> rgb{};
        (void)upscaler.upscale(rgb.data(), 8, 8, 8 * 3, [](int, int, const std::uint8_t *, std::size_t) {});
    } catch (const std::exception &) {
        // The first pass meets the same failure and reports it.
    }
}

QString runProcessorPass(const JobPlan &plan, int index, int threads, const PathNames::ConfinedFiles &files,
                         const ProgressCallback &progress)
{
    if (index < 0 || index >= plan.passes.size())
        throw JobError::processFailed(QStringLiteral("The AI engine was given a pass it cannot read."));
    const AIPassRequest &pass = plan.passes[index];
    const QString model = QDir(pass.modelsPath).filePath(pass.modelId);
    const std::optional<QByteArrayView> param = PathNames::confinedBytes(model + QStringLiteral(".param"));
    const std::optional<QByteArrayView> bin = PathNames::confinedBytes(model + QStringLiteral(".bin"));
    if (!param || !bin)
        throw JobError::processFailed(QStringLiteral("The model '%1' could not be read.").arg(pass.modelId));

    const std::optional<codec::RgbaImage> input = codec::decodeUpright(pass.inputPath);
    if (!input)
        throw JobError::processFailed(QStringLiteral("Could not decode the AI engine's input image."));

    inference::UpscaleOptions options;
    options.threads = threads;
    options.tta = pass.enableTTA;
    const ModelKey key{fileIdentity(files, model + QStringLiteral(".param")),
                       fileIdentity(files, model + QStringLiteral(".bin")), threads, pass.enableTTA};
    if (!loaded || !(loaded->key == key)) {
        loaded.reset();
        try {
            loaded.emplace(LoadedModel{key, Upscaler::fromBytes(bytesOf(*param), bytesOf(*bin), options)});
        } catch (const inference::ModelError &error) {
            throw JobError::processFailed(QStringLiteral("The model '%1' could not be loaded: %2")
                                                  .arg(pass.modelId, QString::fromUtf8(error.what())));
        }
    }
    Upscaler *const upscaler = &loaded->upscaler;
    const int scale = upscaler->scale();
    const int width = input->width;
    const int height = input->height;
    if (std::int64_t(width) * scale > std::numeric_limits<int>::max() / 4
        || std::int64_t(height) * scale > std::numeric_limits<int>::max() / 4)
        throw JobError::processFailed(QStringLiteral("The enlarged image would be too large."));

    // The model sees RGB; its rows go straight into the enlarged picture.
    std::vector<std::uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    const std::uint8_t *in = input->pixels.get();
    for (std::size_t i = 0, n = std::size_t(width) * std::size_t(height); i < n; ++i)
        std::memcpy(&rgb[i * 3], &in[i * 4], 3);
    codec::RgbaImage enlarged = codec::RgbaImage::allocate(width * scale, height * scale);
    if (!enlarged.pixels)
        throw JobError::processFailed(QStringLiteral("Not enough memory to process this image."));
    enlarged.iccProfile = input->iccProfile;
    const std::size_t outRowBytes = std::size_t(enlarged.rowBytes());
    std::uint8_t *out = enlarged.pixels.get();
    const auto keepRows = [&](int first, int count, const std::uint8_t *rows, std::size_t stride) {
        for (int y = 0; y < count; ++y) {
            const std::uint8_t *from = rows + std::size_t(y) * stride;
            std::uint8_t *to = out + std::size_t(first + y) * outRowBytes;
            for (int x = 0; x < enlarged.width; ++x) {
                std::memcpy(to + std::size_t(x) * 4, from + std::size_t(x) * 3, 3);
                to[std::size_t(x) * 4 + 3] = 255;
            }
        }
    };
    // As the Vulkan upscaler reports: the pass's share of the bar, a first pass from a sliver on.
    double highest = pass.progressBase == 0.0 ? 0.02 : pass.progressBase;
    const auto reportTiles = [&](int done, int total) {
        if (total <= 0 || !progress)
            return;
        const double percent = 100.0 * done / total;
        highest = std::max(highest, std::min(pass.progressBase + pass.progressSpan * percent / 100.0,
                                             pass.progressBase + pass.progressSpan));
        const QString amount = QString::number(int(percent)) + QLatin1Char('%');
        progress(highest, pass.progressPrefix.isEmpty() ? amount : pass.progressPrefix + QLatin1String(": ") + amount);
    };
    // Told once the model is loaded and its run begins, as the Vulkan upscaler's first line.
    const inference::TileGrid grid = upscaler->tileGrid(width, height);
    reportTiles(0, grid.columns * grid.rows);
    try {
        (void)upscaler->upscale(rgb.data(), width, height, std::size_t(width) * 3, keepRows, reportTiles);
    } catch (const inference::ModelError &error) {
        throw JobError::processFailed(QString::fromUtf8(error.what()));
    }
    rgb = {};
    if (!opaque(*input))
        enlargeAlpha(*input, enlarged, scale);

    const TargetDimensions size = resultSize(plan, pass, width, height);
    const codec::RgbaImage *result = &enlarged;
    codec::RgbaImage resized;
    if (size.width != enlarged.width || size.height != enlarged.height) {
        if (size.width <= 0 || size.height <= 0 || size.width > std::numeric_limits<int>::max() / 4
            || size.height > std::numeric_limits<int>::max() / 4)
            throw JobError::processFailed(QStringLiteral("The enlarged image would be too large."));
        resized = codec::RgbaImage::allocate(int(size.width), int(size.height));
        if (!resized.pixels)
            throw JobError::processFailed(QStringLiteral("Not enough memory to process this image."));
        resized.iccProfile = enlarged.iccProfile;
        resample::resize({enlarged.pixels.get(), enlarged.width, enlarged.height, enlarged.rowBytes()},
                         {resized.pixels.get(), resized.width, resized.height, resized.rowBytes()}, filterFor(pass),
                         threads);
        enlarged = {};
        result = &resized;
    }

    // The last pass may write the item's result itself, as the conversion after it would have.
    const bool final = pass.outputPath == plan.resultPath;
    const codec::EncodeResult written =
            final ? codec::encodeImage(*result, pass.outputPath, plan.targetExtension, plan.compression, &plan.metadata)
                  : codec::encodeImage(*result, pass.outputPath, QStringLiteral("png"), 0.0);
    if (!written.ok)
        throw JobError::processFailed(written.message);
    return written.note;
}

} // namespace quorel::worker
