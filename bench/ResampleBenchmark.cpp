// Our resampler against libvips 8.14 on the same in-memory RGBA image: a 6000x4000 photo-sized
// reduction to a quarter and the opposite enlargement, for several kernels. Both sides read one
// source buffer and write into one target buffer that is allocated and written once before any
// timing, so neither pays for allocating or faulting in its output. Prints the median of several
// runs after a warm-up, the scratch memory one resize of ours needs on top of its source and
// target, and the largest error of our output against a plain double-precision resize with the
// same kernel. The ratio lines (ours/vips, one thread/two threads) are medians of per-pair ratios
// from interleaved runs.

#include "resample/Resample.h"
#include "resample/ResampleInternal.h"

#include <vips/vips8>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace quorel;

// Counts every C++ allocation in the process so a resize's scratch can be measured.
namespace {
// Constant-initialised, so allocations made by static initialisers before main are counted too.
// Atomic because operator new may run on several threads at once.
std::atomic<long long> liveBytes{0};
// High-water mark of liveBytes. It only rises by itself; main sets it back to the current live
// total before the resize it measures.
std::atomic<long long> peakBytes{0};

void *track(void *p)
{
    // operator new may not return null, so a failed malloc or aligned_alloc becomes bad_alloc
    // here, before anything is counted.
    if (p == nullptr)
        throw std::bad_alloc();
    // Counts the size the allocator really handed out, which untrack can ask for again, so no size
    // has to be stored with the block. The atomic += returns the new total, so `now` includes this
    // thread's own addition.
    const long long now = liveBytes += (long long)malloc_usable_size(p);
    long long peak = peakBytes.load();
    // A failed exchange reloads `peak`, so the loop ends once this total is stored or another
    // thread has stored one at least as high. With a peak of 100 and now at 120, losing to a
    // thread that stored 130 ends the loop and keeps 130.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void untrack(void *p)
{
    if (p != nullptr) {
        // The size must be read before the free, since the block can't be queried afterwards.
        // Deleting null is legal and changes nothing.
        liveBytes -= (long long)malloc_usable_size(p);
        std::free(p);
    }
}
} // namespace

// A request for zero bytes asks for one: malloc(0) may return null, which track would take for a
// failure.
void *operator new(std::size_t n) { return track(std::malloc(std::max<std::size_t>(n, 1))); }
void *operator new[](std::size_t n) { return track(std::malloc(std::max<std::size_t>(n, 1))); }
void *operator new(std::size_t n, std::align_val_t a)
{
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
    // at alignment 64 become (100 + 63) / 64 * 64 = 128.
    return track(std::aligned_alloc(std::size_t(a), (std::max<std::size_t>(n, 1) + std::size_t(a) - 1) / std::size_t(a) * std::size_t(a)));
}
void *operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// All the delete forms end in untrack. The size and alignment arguments aren't needed, because
// free takes blocks from malloc and aligned_alloc alike and the size comes from the allocator.
void operator delete(void *p) noexcept { untrack(p); }
void operator delete[](void *p) noexcept { untrack(p); }
void operator delete(void *p, std::size_t) noexcept { untrack(p); }
void operator delete[](void *p, std::size_t) noexcept { untrack(p); }
void operator delete(void *p, std::align_val_t) noexcept { untrack(p); }
void operator delete[](void *p, std::align_val_t) noexcept { untrack(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { untrack(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { untrack(p); }

namespace {

using namespace quorel::resample;
namespace detail = quorel::resample::detail;

// QUOREL_BENCH_PAIRS, as the other benchmarks read it, sets the runs and pairs of each case.
const int runs = [] {
    const char *value = std::getenv("QUOREL_BENCH_PAIRS");
    // atoi gives 0 for text that is not a number, so an unset, unreadable, zero or negative value
    // falls back to 9. The count is therefore at least 1 and the medians below have an element to
    // pick.
    const int count = value != nullptr ? std::atoi(value) : 0;
    return count > 0 ? count : 9;
}();

// An interleaved four-channel image that owns its bytes. The views only point into `bytes`, so the
// object must outlive them and the vector must not be resized while one is in use.
struct Pixels {
    int width;
    int height;
    std::vector<std::uint8_t> bytes;
    Depth depth = Depth::eight;
    // Rows are packed without padding. The libvips images made over `bytes` are given no stride,
    // so they rely on this.
    std::ptrdiff_t rowBytes() const { return std::ptrdiff_t(width) * pixelBytes(depth); }
    ImageView view() const { return {bytes.data(), width, height, rowBytes(), depth}; }
    MutableImageView mutableView() { return {bytes.data(), width, height, rowBytes(), depth}; }
    // Channel `i` of row `y`.
    int sample(int y, std::size_t i) const
    {
        // `i` counts samples along the whole row, not channels of one pixel: the alpha of pixel x
        // is at x * 4 + 3.
        const std::uint8_t *row = bytes.data() + std::ptrdiff_t(y) * rowBytes();
        if (depth == Depth::eight)
            return row[i];
        std::uint16_t v;
        // Copied rather than read through a cast pointer, since the storage is a byte vector and
        // not an array of 16-bit values.
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
};

// The same picture at 16 bits: each value times 257, with grain below an 8-bit step.
Pixels widened(const Pixels &narrow)
{
    Pixels wide{narrow.width, narrow.height, std::vector<std::uint8_t>(narrow.bytes.size() * 2), Depth::sixteen};
    // A fixed seed, so the grain and with it the printed errors are the same from run to run.
    std::mt19937 rng(16);
    std::uniform_int_distribution<int> grain(-128, 128);
    for (std::size_t i = 0; i < narrow.bytes.size(); ++i) {
        // 257 maps 0 to 0 and 255 to 65535, so the full range is used; 100 becomes 25700, and the
        // grain moves it by at most 128, about half a step of 257. Without the clamp, 0 with
        // negative grain would wrap round to a value near white.
        const std::uint16_t v = std::uint16_t(std::clamp(narrow.bytes[i] * 257 + grain(rng), 0, 65535));
        std::memcpy(wide.bytes.data() + 2 * i, &v, 2);
    }
    return wide;
}

// Smooth colour fields, some edges and sensor-like noise, with a soft transparent corner.
Pixels photoLike(int w, int h)
{
    Pixels image{w, h, std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
    // Seeded with a constant, so each run of the benchmark resizes the same picture.
    std::mt19937 rng(2024);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t *p = &image.bytes[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
            const float fx = float(x) / float(w);
            const float fy = float(y) / float(h);
            // A checkerboard of 400 × 300 tiles, every other one 30 levels brighter: x = 450, y =
            // 0 gives 1 + 0, which is odd, so it is raised. The tile borders are the hard edges.
            const float edge = ((x / 400 + y / 300) % 2) != 0 ? 30.0f : 0.0f;
            const float base[3] = {90 + 80 * std::sin(6 * fx + 1), 110 + 70 * std::cos(5 * fy), 100 + 60 * fx * fy};
            for (int c = 0; c < 3; ++c)
                p[c] = std::uint8_t(std::clamp(base[c] + edge + noise(rng), 0.0f, 255.0f));
            // Distance from the top left corner in fractions of the width and height. Alpha is 0
            // up to 0.1, reaches (0.2 - 0.1) * 2550 = 255 at 0.2 and stays opaque beyond, so fully
            // transparent, partly transparent and opaque pixels all occur.
            const float corner = std::hypot(fx, fy);
            p[3] = std::uint8_t(std::clamp((corner - 0.1f) * 2550.0f, 0.0f, 255.0f));
        }
    }
    return image;
}

double processCpuMs()
{
    // This clock adds up the time of all the process's threads, libvips' workers included, so the
    // figure can exceed the wall time of the same run.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// Median wall time and median CPU time (all threads) over the runs. CPU time is the steadier
// figure when other work shares the machine.
struct Timing {
    double wallMs;
    double cpuMs;
};

Timing median(const std::function<void()> &work)
{
    work(); // warm-up
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        const double cpuStart = processCpuMs();
        const auto start = std::chrono::steady_clock::now();
        work();
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(processCpuMs() - cpuStart);
    }
    // The two lists are sorted separately, so the returned wall and CPU figures may come from
    // different runs. With 9 runs each is the fifth value; with an even count it is the upper of
    // the two middle ones.
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// The median of per-pair wall-time ratios a/b, the pairs run interleaved (each pair in turn
// starting with the other side), so load that comes and goes weighs on both sides alike.
double pairedRatio(const std::function<void()> &a, const std::function<void()> &b)
{
    a(); // warm-up
    b();
    const auto wallMs = [](const std::function<void()> &work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        double ta = 0;
        double tb = 0;
        if (i % 2 == 0) {
            ta = wallMs(a);
            tb = wallMs(b);
        } else {
            tb = wallMs(b);
            ta = wallMs(a);
        }
        // The quotient is taken within the pair, before any median. Below 1 means `a` was the
        // faster side.
        ratios.push_back(ta / tb);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

// One of our filters with the libvips kernel it is timed against. The two must name the same
// kernel, or the times compare different work.
struct Kernel {
    const char *name;
    Filter ours;
    VipsKernel vips;
    // vips_resize enlarges with an interpolator, not the kernel asked for.
    const char *vipsEnlargesWith;
};

// ---- A plain double-precision reference: the same formula as the resampler's accuracy test, with
// each axis's weights kept sparse so that photo-sized images take seconds, not days. ----

double mitchellNetravali(double b, double c, double t)
{
    // The kernel is even, so only the distance counts. Its two cubic pieces meet at 1, and the
    // outer one reaches 0 at 2: with b = 0 and c = 0.5 the value is 1 at t = 0 and 0 at both t = 1
    // and t = 2.
    t = std::fabs(t);
    if (t < 1)
        return ((12 - 9 * b - 6 * c) * t * t * t + (-18 + 12 * b + 6 * c) * t * t + (6 - 2 * b)) / 6;
    if (t < 2)
        return ((-b - 6 * c) * t * t * t + (6 * b + 30 * c) * t * t + (-12 * b - 48 * c) * t + (8 * b + 24 * c)) / 6;
    return 0;
}

double referenceKernel(Filter filter, double t)
{
    // The value at 0 is the limit, given explicitly because the formula would divide 0 by 0 there.
    const auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); };
    switch (filter) {
    case Filter::lanczos3:
        return std::fabs(t) < 3 ? sinc(t) * sinc(t / 3) : 0;
    case Filter::mitchell:
        return mitchellNetravali(1.0 / 3, 1.0 / 3, t);
    case Filter::catmullRom:
        return mitchellNetravali(0, 0.5, t);
    case Filter::cubicBSpline:
        return mitchellNetravali(1, 0, t);
    case Filter::triangle:
        return std::max(0.0, 1 - std::fabs(t));
    // Half open, so a source pixel lying exactly on the border between two neighbouring output
    // positions counts for one of them and not for both.
    case Filter::box:
        return t >= -0.5 && t < 0.5 ? 1 : 0;
    // referenceWeights answers nearest before it evaluates any kernel, so this case is only here
    // to complete the switch.
    case Filter::nearest:
        break;
    }
    return 0;
}

// The distance from the centre beyond which referenceKernel is zero, in units of the unstretched
// kernel. The three cubics share the default of 2.
double referenceSupport(Filter filter)
{
    switch (filter) {
    case Filter::lanczos3:
        return 3;
    case Filter::triangle:
        return 1;
    case Filter::box:
    case Filter::nearest:
        return 0.5;
    default:
        return 2;
    }
}

// Weights of one output position over source indices first, first + 1, ... (edge-clamped).
struct SparseWeights {
    int first = 0;
    std::vector<double> weights;
};

SparseWeights referenceWeights(Filter filter, int sourceSize, int targetSize, int i)
{
    // Takes the one source pixel under the centre of the output pixel. From 6000 to 1500, output 0
    // reads floor(0.5 * 4) = 2; from 1500 to 6000, output 5 reads floor(5.5 / 4) = 1. The min
    // keeps rounding from stepping past the last pixel.
    if (filter == Filter::nearest)
        return {std::min(sourceSize - 1, int(std::floor((i + 0.5) * sourceSize / targetSize))), {1.0}};
    const double scale = double(targetSize) / sourceSize;
    // When reducing, the kernel is stretched over the source so that it covers all the pixels
    // being merged; when enlarging it keeps its size. At scale 0.25 Lanczos 3 reaches 3 / 0.25 =
    // 12 source pixels to each side, at scale 4 it reaches 3.
    const double kernelScale = std::min(1.0, scale);
    const double radius = referenceSupport(filter) / kernelScale;
    // Pixel centres lie at half positions, hence the two halves. At scale 0.25 output 0 is centred
    // on 0.5 / 0.25 - 0.5 = 1.5, the middle of source pixels 0 to 3.
    const double centre = (i + 0.5) / scale - 0.5;
    // One more position on each side than the radius needs, so rounding can't drop a contributing
    // pixel; the surplus ones get weight 0. For centre 1.5 and radius 12 the range is -12 to 15.
    const long from = long(std::floor(centre - radius)) - 1;
    const long to = long(std::ceil(centre + radius)) + 1;
    SparseWeights result;
    result.first = int(std::clamp<long>(from, 0, sourceSize - 1));
    result.weights.assign(std::size_t(std::clamp<long>(to, 0, sourceSize - 1) - result.first + 1), 0.0);
    double sum = 0;
    for (long s = from; s <= to; ++s) {
        const double w = referenceKernel(filter, (double(s) - centre) * kernelScale);
        // Positions outside the image add their weight to the nearest edge pixel, as if that pixel
        // were repeated. In the range -12 to 15, everything from -12 to 0 gathers in the first
        // entry.
        result.weights[std::size_t(std::clamp<long>(s, 0, sourceSize - 1) - result.first)] += w;
        sum += w;
    }
    // Sampled kernel values seldom add up to exactly 1. Dividing by their sum keeps an even area
    // at its own level.
    for (double &w : result.weights)
        w /= sum;
    return result;
}

// Largest channel difference between our output and the reference, in levels of the depth's range,
// computed one output row at a time (vertical sums of premultiplied values, then horizontal).
// Colour only counts where both sides are visible: a transparent pixel's colour is 0 by definition.
int maxErrorAgainstReference(const Pixels &source, const Pixels &ours, Filter filter)
{
    const double top = source.depth == Depth::sixteen ? 65535.0 : 255.0;
    std::vector<SparseWeights> wx;
    // Horizontal weights are the same for every row, so they are worked out once; the vertical
    // ones change with y and are made inside the loop.
    for (int x = 0; x < ours.width; ++x)
        wx.push_back(referenceWeights(filter, source.width, ours.width, x));
    // One output row's vertical sums at full source width, reused for each y, so no intermediate
    // image is stored.
    std::vector<double> column(std::size_t(source.width) * 4);
    int worst = 0;
    for (int y = 0; y < ours.height; ++y) {
        const SparseWeights wy = referenceWeights(filter, source.height, ours.height, y);
        std::fill(column.begin(), column.end(), 0.0);
        for (std::size_t k = 0; k < wy.weights.size(); ++k) {
            const double w = wy.weights[k];
            const int sy = wy.first + int(k);
            for (int sx = 0; sx < source.width; ++sx) {
                const std::size_t i = std::size_t(sx) * 4;
                const double a = source.sample(sy, i + 3);
                double *c = &column[i];
                // Colour is weighted by alpha so that invisible pixels don't bleed in. The product
                // isn't scaled by the alpha range, as the later division by the alpha sum cancels
                // it: half of 200 at alpha 255 plus half of 0 at alpha 0 gives 25500 / 127.5 =
                // 200, where a plain average would give 100.
                c[0] += w * source.sample(sy, i) * a;
                c[1] += w * source.sample(sy, i + 1) * a;
                c[2] += w * source.sample(sy, i + 2) * a;
                c[3] += w * a;
            }
        }
        for (int x = 0; x < ours.width; ++x) {
            double sum[4] = {};
            for (std::size_t k = 0; k < wx[std::size_t(x)].weights.size(); ++k) {
                const double w = wx[std::size_t(x)].weights[k];
                const double *c = &column[std::size_t(wx[std::size_t(x)].first + int(k)) * 4];
                for (int b = 0; b < 4; ++b)
                    sum[b] += w * c[b];
            }
            // Kernels with negative lobes can overshoot the range, so the sum is clamped before
            // rounding. The colour division below uses the unclamped sum, which belongs to the
            // same weights as the colour sums.
            const int alpha = int(std::lround(std::clamp(sum[3], 0.0, top)));
            const std::size_t i = std::size_t(x) * 4;
            const int ourAlpha = ours.sample(y, i + 3);
            worst = std::max(worst, std::abs(ourAlpha - alpha));
            // A rounded alpha other than 0 also means that sum[3] is at least 0.5, so the division
            // can't be by zero.
            if (ourAlpha != 0 && alpha != 0)
                for (int b = 0; b < 3; ++b)
                    worst = std::max(worst, std::abs(ours.sample(y, i + std::size_t(b))
                                                     - int(std::lround(std::clamp(sum[b] / sum[3], 0.0, top)))));
        }
    }
    return worst;
}

// The same pictures at 16 bits a sample: every kernel's time and largest error against the double
// reference (in levels of 65535), and for Lanczos 3 libvips' resize of the same ushort image.
void wideCases(const Pixels &large, const Pixels &small)
{
    // Indexed by `direction` below: 0 is the large picture to be reduced, 1 the small one to be
    // enlarged.
    const Pixels sources[] = {widened(large), widened(small)};
    struct WideKernel {
        const char *name;
        Filter filter;
    };
    const WideKernel kernels[] = {{"lanczos3", Filter::lanczos3},     {"mitchell", Filter::mitchell},
                                  {"catmullRom", Filter::catmullRom}, {"cubicBSpline", Filter::cubicBSpline},
                                  {"triangle", Filter::triangle},     {"box", Filter::box}};
    std::printf("\n16-bit RGBA (the same pictures, values times 257 with grain below an 8-bit step)\n"
                "wall ms (cpu ms)\n%-24s %-13s %17s %17s\n",
                "case", "kernel", "ours", "ours portable");
    for (int direction = 0; direction < 2; ++direction) {
        const Pixels &source = sources[direction];
        const int width = direction == 0 ? 1500 : 6000;
        const int height = direction == 0 ? 1000 : 4000;
        const char *name = direction == 0 ? "6000x4000 -> 1500x1000" : "1500x1000 -> 6000x4000";
        Pixels target{width, height, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 8),
                      Depth::sixteen};
        for (const WideKernel &k : kernels) {
            const auto ours = [&](detail::Path path) {
                // `path` is captured by copy because it is a parameter of the outer lambda and is
                // gone by the time the returned one runs. The images are captured by reference and
                // outlive both.
                return [&, path] { detail::resizeWith(source.view(), target.mutableView(), k.filter, {0, path}); };
            };
            const Timing simd = median(ours(detail::Path::automatic));
            const Timing portable = median(ours(detail::Path::portable));
            std::printf("%-24s %-13s %7.1f (%7.1f) %7.1f (%7.1f)\n", name, k.name, simd.wallMs, simd.cpuMs,
                        portable.wallMs, portable.cpuMs);
            // The portable runs wrote the target last, so it is filled again by the automatic path
            // before its error is measured.
            detail::resizeWith(source.view(), target.mutableView(), k.filter, {0, detail::Path::automatic});
            std::printf("resample 16-bit %s %s max error vs double reference = %d levels of 65535 (goal <= 1)\n", name,
                        k.name, maxErrorAgainstReference(source, target, k.filter));
        }
        // libvips is timed for the reduction only; the enlargement ends with our own figures.
        if (direction != 0)
            continue;
        const vips::VImage vipsSource =
                vips::VImage::new_from_memory(const_cast<std::uint8_t *>(source.bytes.data()), source.bytes.size(),
                                              source.width, source.height, 4, VIPS_FORMAT_USHORT);
        // A copy of an image already written, so this buffer has the right size and its memory has
        // been touched before the timing.
        Pixels vipsTarget = target;
        const auto vipsResize = [&] {
            // A gap of 0 turns off libvips' box shrink ahead of the kernel, so both sides apply
            // the kernel over the whole reduction. The 0.25 must match 6000 to 1500, because the
            // result is written into a buffer of fixed size.
            vipsSource.resize(0.25, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0))
                    .write(vips::VImage::new_from_memory(vipsTarget.bytes.data(), vipsTarget.bytes.size(),
                                                         vipsTarget.width, vipsTarget.height, 4, VIPS_FORMAT_USHORT));
        };
        const auto oursLanczos = [&] {
            detail::resizeWith(source.view(), target.mutableView(), Filter::lanczos3, {0, detail::Path::automatic});
        };
        const Timing vips = median(vipsResize);
        std::printf("%-24s %-13s libvips %.1f (%.1f)\n", name, "lanczos3", vips.wallMs, vips.cpuMs);
        std::printf("resample 16-bit %s lanczos3 ours/vips = %.2f (wall, paired)\n", name,
                    pairedRatio(oursLanczos, vipsResize));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    (void)argc;
    // With the operation cache on, a repeated resize of the same image with the same options could
    // be answered from it, and the runs after the warm-up would not do the same work.
    vips_cache_set_max(0);

    const Pixels large = photoLike(6000, 4000);
    Pixels small{1500, 1000, std::vector<std::uint8_t>(1500 * 1000 * 4)};
    // The enlargement's source comes from our own resizer, but both sides then read these same
    // bytes.
    resize(large.view(), small.mutableView(), Filter::lanczos3);

    const Kernel kernels[] = {{"lanczos3", Filter::lanczos3, VIPS_KERNEL_LANCZOS3, "bicubic"},
            {"mitchell", Filter::mitchell, VIPS_KERNEL_MITCHELL, "bicubic"},
            {"triangle", Filter::triangle, VIPS_KERNEL_LINEAR, "bilinear"},
            {"nearest", Filter::nearest, VIPS_KERNEL_NEAREST, "nearest"}};
    // One resize case. libvips takes a factor instead of a size, so vipsScale has to agree with
    // width and height over the source's size: 1500 / 6000 = 0.25.
    struct Direction {
        const char *name;
        const Pixels *source;
        int width;
        int height;
        double vipsScale;
    };
    const Direction directions[] = {{"6000x4000 -> 1500x1000", &large, 1500, 1000, 0.25},
            {"1500x1000 -> 6000x4000", &small, 6000, 4000, 4.0}};

    std::printf("AVX2 available: %s; %d runs after a warm-up, median ms; vips concurrency %d\n",
            detail::avx2Available() ? "yes" : "no", runs, vips_concurrency_get());
    std::printf("ours: resample::resize into a warm target buffer (ours portable: the same, SIMD off)\n"
                "libvips: vips_resize --gap 0 from the same source, written with vips_image_write into a warm\n"
                "         target buffer of the same size; where it enlarges, vips_resize uses the interpolator in\n"
                "         [brackets] instead of the kernel named (bicubic for lanczos3 and mitchell)\n\n");
    std::printf("wall ms (cpu ms)\n%-24s %-21s %17s %17s %17s %10s %10s %8s\n", "case", "kernel", "ours",
            "ours portable", "libvips", "vips/ours", "(cpu)", "scratch");
    for (const Direction &d : directions) {
        Pixels target{d.width, d.height, std::vector<std::uint8_t>(std::size_t(d.width) * std::size_t(d.height) * 4)};
        Pixels vipsTarget = target;
        const vips::VImage vipsSource = vips::VImage::new_from_memory(const_cast<std::uint8_t *>(d.source->bytes.data()),
                d.source->bytes.size(), d.source->width, d.source->height, 4, VIPS_FORMAT_UCHAR);
        const bool enlarging = d.vipsScale > 1;
        for (const Kernel &k : kernels) {
            const auto ours = [&](detail::Path path) {
                return [&, path] {
                    detail::resizeWith(d.source->view(), target.mutableView(), k.ours, {0, path});
                };
            };
            const auto vipsResize = [&] {
                // libvips only sets up the pipeline here and computes the pixels during the write,
                // so both steps belong inside the timed work.
                const vips::VImage out = vipsSource.resize(
                        d.vipsScale, vips::VImage::option()->set("kernel", k.vips)->set("gap", 0.0));
                // Checked before the write, since the buffer behind it holds exactly the expected
                // size. The lambda returns nothing, so a mismatch ends the process from here.
                if (out.width() != vipsTarget.width || out.height() != vipsTarget.height) {
                    std::fprintf(stderr, "vips_resize made %dx%d, not %dx%d\n", out.width(), out.height(),
                            vipsTarget.width, vipsTarget.height);
                    std::exit(1);
                }
                // A fresh image over the same warm bytes each run: an image is written only once.
                out.write(vips::VImage::new_from_memory(vipsTarget.bytes.data(), vipsTarget.bytes.size(),
                        vipsTarget.width, vipsTarget.height, 4, VIPS_FORMAT_UCHAR));
            };
            // The warm buffer must hold what vips_resize makes, or the libvips timings mean nothing.
            vipsResize();
            {
                std::size_t size = 0;
                void *fresh = vipsSource.resize(d.vipsScale, vips::VImage::option()->set("kernel", k.vips)->set("gap", 0.0))
                                      .write_to_memory(&size);
                // The sizes are compared first, so memcmp never reads past the shorter buffer.
                const bool same = size == vipsTarget.bytes.size() && std::memcmp(fresh, vipsTarget.bytes.data(), size) == 0;
                // write_to_memory hands its buffer to the caller, who has to release it with
                // g_free.
                g_free(fresh);
                if (!same) {
                    std::fprintf(stderr, "vips_resize written into the warm buffer differs from write_to_memory\n");
                    return 1;
                }
            }
            const Timing simd = median(ours(detail::Path::automatic));
            const Timing portable = median(ours(detail::Path::portable));
            const Timing vips = median(vipsResize);
            // The target still holds the portable path's output from the last timing, so the
            // automatic path runs once more and the error printed is its own.
            detail::resizeWith(d.source->view(), target.mutableView(), k.ours, {0, detail::Path::automatic});
            const int error = maxErrorAgainstReference(*d.source, target, k.ours);
            // The source, the targets and everything else alive are in this baseline, so what
            // rises above it is the resize's own. The peak is lowered to it first, or an earlier,
            // higher peak would be reported: 200 MiB live and a peak of 203 give 3 MiB of scratch.
            // Memory taken straight from malloc isn't counted.
            const long long baseline = liveBytes.load();
            peakBytes = baseline;
            resize(d.source->view(), target.mutableView(), k.ours);
            const double scratchMiB = double(peakBytes.load() - baseline) / (1024.0 * 1024.0);
            const std::string kernelLabel = enlarging ? std::string(k.name) + " [" + k.vipsEnlargesWith + "]" : k.name;
            std::printf("%-24s %-21s %7.1f (%7.1f) %7.1f (%7.1f) %7.1f (%7.1f) %9.1fx %9.1fx %5.2f MiB\n", d.name,
                    kernelLabel.c_str(), simd.wallMs, simd.cpuMs, portable.wallMs, portable.cpuMs, vips.wallMs, vips.cpuMs,
                    vips.wallMs / simd.wallMs, vips.cpuMs / simd.cpuMs, scratchMiB);
            const auto threads = [&](int count) {
                return [&, count] {
                    detail::resizeWith(d.source->view(), target.mutableView(), k.ours, {count, detail::Path::automatic});
                };
            };
            const double oursOverVips = pairedRatio(ours(detail::Path::automatic), vipsResize);
            // One thread's time over that of two: 2 would be perfect scaling, 1 no gain at all.
            const double scaling = pairedRatio(threads(1), threads(2));
            // The note for enlargements is a temporary string; its c_str() stays valid because the
            // temporary lives until the whole printf statement ends.
            std::printf("resample %s %s ours/vips = %.2f (wall, paired%s)  one thread / two threads = %.2fx (goal >= 1.7)\n",
                    d.name, k.name, oursOverVips,
                    enlarging ? (std::string("; vips enlarges ") + k.vipsEnlargesWith).c_str() : "", scaling);
            std::printf("resample %s %s max error vs double reference = %d levels (goal <= 1)\n", d.name, k.name,
                    error);
        }
    }
    // The order matters: the first picture is reduced and the second enlarged, to sizes fixed
    // inside.
    wideCases(large, small);
    std::printf("\ntarget buffer: 1500x1000 = %.1f MiB, 6000x4000 = %.1f MiB\n", 1500.0 * 1000 * 4 / 1048576,
            6000.0 * 4000 * 4 / 1048576);
    // Comes after the loop and wideCases, whose libvips images are local to them and so already
    // released.
    vips_shutdown();
    return 0;
}
