/*
 * Checks the resizer by driving it over small synthetic images and comparing the results in three
 * ways: against a slow double-precision reference, against another route through the same code,
 * and against values worked out by hand. Test images carry marker bytes after each row, and the
 * resized() helper checks those bytes and the return value on every in-memory resize before
 * handing the result on. Options pick the thread count, code path and pass order, so a comparison
 * can vary one while the rest stay fixed. The parameterised suite repeats its checks for each
 * filter. Separate tests cover the row kernels, nearest neighbour, hand-computed pixels and
 * rejected arguments.
 */
#include "resample/Resample.h"
#include "resample/ResampleInternal.h"
#include "resample/RowOps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace quorel;

namespace quorel::resample {
namespace {

using detail::Options;
using detail::Order;
using detail::Path;

// Rows carry a few bytes of padding so stride mistakes show, and the padding must survive.
constexpr int rowPadding = 12;
// The whole buffer starts out filled with this byte, pixels included, so a target pixel that a
// resize never writes shows up as 0xA5 instead of passing for a legitimate zero.
constexpr std::uint8_t paddingByte = 0xA5;

// 8-bit or 16-bit RGBA; pixel() is the first byte of a pixel, sample() one channel's value.
struct Image {
    int width = 0;
    int height = 0;
    Depth depth = Depth::eight;
    // Distance between row starts, padding included: an 8-bit image 3 pixels wide has 3 * 4 + 12 =
    // 24. It must stay declared before bytes, whose size is computed from it, because members are
    // initialised in declaration order.
    std::ptrdiff_t rowBytes = 0;
    std::vector<std::uint8_t> bytes;

    // Every row gets its padding, the last one too, so a write running slightly past the final
    // pixel still lands inside the buffer, where paddingIntact() can see it.
    Image(int w, int h, Depth d = Depth::eight)
        : width(w)
        , height(h)
        , depth(d)
        , rowBytes(std::ptrdiff_t(w) * pixelBytes(d) + rowPadding)
        , bytes(std::size_t(rowBytes) * std::size_t(h), paddingByte)
    {
    }
    // No bounds check. pixel(width, y) is deliberately usable as the end of row y, just before the
    // padding; samePixels() relies on that.
    std::uint8_t *pixel(int x, int y) { return bytes.data() + y * rowBytes + pixelBytes(depth) * x; }
    const std::uint8_t *pixel(int x, int y) const { return bytes.data() + y * rowBytes + pixelBytes(depth) * x; }
    int maxValue() const { return depth == Depth::sixteen ? 65535 : 255; }
    int sample(int x, int y, int c) const
    {
        if (depth == Depth::eight)
            return pixel(x, y)[c];
        // The storage is a byte array, so a 16-bit sample is copied out with memcpy rather than
        // read through a cast pointer, which would break the aliasing rules. The sample is in the
        // machine's own byte order.
        std::uint16_t v;
        std::memcpy(&v, pixel(x, y) + 2 * c, 2);
        return v;
    }
    // The value is narrowed without clamping, so callers must keep it within 0 to maxValue(): 256
    // at 8 bits would be stored as 0.
    void setSample(int x, int y, int c, int value)
    {
        if (depth == Depth::eight) {
            pixel(x, y)[c] = std::uint8_t(value);
            return;
        }
        const std::uint16_t v = std::uint16_t(value);
        std::memcpy(pixel(x, y) + 2 * c, &v, 2);
    }
    std::size_t packedRowBytes() const { return std::size_t(width) * std::size_t(pixelBytes(depth)); }
    // The view borrows bytes, so the image has to outlive it and anything still reading through
    // it.
    ImageView view() const { return {bytes.data(), width, height, rowBytes, depth}; }
    MutableImageView mutableView() { return {bytes.data(), width, height, rowBytes, depth}; }
    // Looks at the 12 bytes after each row's packed pixels. A resize that confuses the stride with
    // the packed row length, or rounds its last vector store up past the row end, changes at least
    // one of them unless it happens to write 0xA5.
    bool paddingIntact() const
    {
        for (int y = 0; y < height; ++y)
            for (int i = 0; i < rowPadding; ++i)
                if (bytes[std::size_t(y * rowBytes) + packedRowBytes() + std::size_t(i)] != paddingByte)
                    return false;
        return true;
    }
};

// Loops over both depths use this list, so a test body covers the 8-bit and the 16-bit code with
// the same shapes.
const Depth allDepths[] = {Depth::eight, Depth::sixteen};

int bits(Depth depth)
{
    return depth == Depth::sixteen ? 16 : 8;
}

// The opaque mode removes alpha from the picture, leaving plain filtering of colour; the mixed
// mode brings in premultiplying and dividing back.
enum class AlphaMode { opaque, mixed };

// The generator is seeded by the caller, so a failing case can be run again with the same pixels.
// The two modes draw different numbers of random values, so the same seed does not give them the
// same colours beyond the first pixels.
Image randomImage(int w, int h, std::uint32_t seed, AlphaMode mode, Depth depth = Depth::eight)
{
    std::mt19937 rng(seed);
    Image image(w, h, depth);
    const int top = image.maxValue();
    std::uniform_int_distribution<int> value(0, top);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c)
                image.setSample(x, y, c, value(rng));
            // Mixed alpha leans on the extremes, where premultiplication matters most.
            const int pick = byte(rng);
            // A pick below 64 gives alpha 0, one from 64 to 127 gives full alpha, and the rest a
            // uniform value, so about a quarter, a quarter and a half of the pixels. Transparent
            // pixels keep their random colour, which lets a test notice when hidden colour leaks
            // into the output.
            image.setSample(x, y, 3, mode == AlphaMode::opaque ? top : pick < 64 ? 0 : pick < 128 ? top : value(rng));
        }
    }
    return image;
}

// 8-bit only: four bytes are copied to each pixel, and the image is built at the default depth.
Image constantImage(int w, int h, const std::uint8_t (&rgba)[4])
{
    Image image(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            std::copy_n(rgba, 4, image.pixel(x, y));
    return image;
}

// The target takes the source's depth, since views of different depths are refused. The checks are
// EXPECT rather than ASSERT because ASSERT needs a function returning void; after a failed resize
// the caller still gets an image, full of the marker byte.
Image resized(const Image &source, int w, int h, Filter filter, const Options &options = {})
{
    Image target(w, h, source.depth);
    EXPECT_TRUE(detail::resizeWith(source.view(), target.mutableView(), filter, options));
    EXPECT_TRUE(target.paddingIntact());
    return target;
}

const std::vector<Filter> allFilters{Filter::lanczos3, Filter::mitchell, Filter::catmullRom, Filter::cubicBSpline,
        Filter::triangle, Filter::box, Filter::nearest};

// These strings become part of the test names, so they must be unique and made of letters, digits
// or underscores.
std::string filterName(Filter filter)
{
    switch (filter) {
    case Filter::lanczos3:
        return "lanczos3";
    case Filter::mitchell:
        return "mitchell";
    case Filter::catmullRom:
        return "catmullRom";
    case Filter::cubicBSpline:
        return "cubicBSpline";
    case Filter::triangle:
        return "triangle";
    case Filter::box:
        return "box";
    case Filter::nearest:
        return "nearest";
    }
    // Reached only for a value outside the cases above. The question mark is not valid in a test
    // name, so a new filter needs its own case before it joins allFilters.
    return "?";
}

// ---- A deliberately plain double-precision reference: no tables, no folding, no SIMD. ----

double mitchellNetravali(double b, double c, double t)
{
    // The kernel is symmetric, so the two polynomials only need the distance from the centre. They
    // meet at b / 6 when t is 1, and the outer one falls to 0 at t = 2, so the curve has no jump
    // at either boundary. At t = 0 the value is (6 - 2b) / 6: 1 for b = 0, and 8/9 for b = 1/3.
    t = std::fabs(t);
    if (t < 1)
        return ((12 - 9 * b - 6 * c) * t * t * t + (-18 + 12 * b + 6 * c) * t * t + (6 - 2 * b)) / 6;
    if (t < 2)
        return ((-b - 6 * c) * t * t * t + (6 * b + 30 * c) * t * t + (-12 * b - 48 * c) * t + (8 * b + 24 * c)) / 6;
    return 0;
}

double referenceKernel(Filter filter, double t)
{
    // At 0 the formula would be 0 / 0, so the limit value 1 is given directly.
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
    case Filter::box:
        // The interval is half open so that a sample exactly on the border between two outputs is
        // not counted twice. Enlarging 2 pixels to 3, the middle output has its centre at 0.5:
        // source 0 lies at -0.5 and counts, source 1 lies at 0.5 and does not.
        return t >= -0.5 && t < 0.5 ? 1 : 0;
    case Filter::nearest:
        // Nearest has no kernel to evaluate; referenceWeights() deals with it before getting here.
        break;
    }
    return 0;
}

// Distance from the centre beyond which the kernel is zero, in source pixels when not shrinking.
// The default covers the three cubic filters, whose second polynomial ends at 2.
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

// Weight of every source index (edge-clamped) for one output position.
std::vector<double> referenceWeights(Filter filter, int sourceSize, int targetSize, int i)
{
    std::vector<double> weights(std::size_t(sourceSize), 0.0);
    if (filter == Filter::nearest) {
        // Picks the source pixel under the output centre. Going from 10 to 5, output 0 gives
        // floor(0.5 * 10 / 5) = 1. The min keeps a result that rounding pushed up to sourceSize
        // inside the array.
        const int s = std::min(sourceSize - 1, int(std::floor((i + 0.5) * sourceSize / targetSize)));
        weights[std::size_t(s)] = 1;
        return weights;
    }
    const double scale = double(targetSize) / sourceSize;
    // When shrinking, the kernel is stretched by the shrink factor so that every source pixel
    // contributes; when enlarging it keeps its natural width. Triangle from 4 to 2 has scale 0.5,
    // so its radius grows from 1 to 2.
    const double kernelScale = std::min(1.0, scale);
    const double radius = referenceSupport(filter) / kernelScale;
    // Pixel centres sit at half positions, so the output centre is mapped through i + 0.5 and
    // shifted back. Going from 4 to 2, output 0 lands at 0.5 / 0.5 - 0.5 = 0.5, midway between
    // sources 0 and 1.
    const double centre = (i + 0.5) / scale - 0.5;
    double sum = 0;
    // The range is one index wider than needed on each side, so rounding in centre or radius
    // cannot drop a contributing sample. Extra positions cost nothing because the kernel is 0
    // there.
    for (long s = long(std::floor(centre - radius)) - 1; s <= long(std::ceil(centre + radius)) + 1; ++s) {
        const double w = referenceKernel(filter, (double(s) - centre) * kernelScale);
        // Positions outside the image add their weight to the nearest edge pixel, as if the edge
        // were repeated. For triangle from 4 to 2 at output 0, positions -1 to 2 weigh 0.25, 0.75,
        // 0.75 and 0.25; the first folds into pixel 0, giving 1, 0.75 and 0.25.
        weights[std::size_t(std::clamp<long>(s, 0, sourceSize - 1))] += w;
        sum += w;
    }
    // Dividing by the sum makes the weights add up to 1, so flat areas keep their level. The
    // example above has a sum of 2 and ends as 0.5, 0.375 and 0.125.
    for (double &w : weights)
        w /= sum;
    return weights;
}

// Sums over the whole source for each output pixel, with no separate passes and no intermediate
// image. The cost grows with source area times target area, so the cases that use it are kept
// small.
Image referenceResize(const Image &source, int w, int h, Filter filter)
{
    Image target(w, h, source.depth);
    const double top = source.maxValue();
    for (int y = 0; y < h; ++y) {
        const std::vector<double> wy = referenceWeights(filter, source.height, h, y);
        for (int x = 0; x < w; ++x) {
            const std::vector<double> wx = referenceWeights(filter, source.width, w, x);
            // Colour is summed as sample times alpha, so these totals reach top squared (65025 at
            // 8 bits), while alpha stays on the 0 to top scale. Dividing one by the other brings
            // colour back to its own scale.
            double premultiplied[3] = {};
            double alpha = 0;
            for (int sy = 0; sy < source.height; ++sy) {
                for (int sx = 0; sx < source.width; ++sx) {
                    const double weight = wx[std::size_t(sx)] * wy[std::size_t(sy)];
                    if (weight == 0)
                        continue;
                    const int a = source.sample(sx, sy, 3);
                    for (int c = 0; c < 3; ++c)
                        premultiplied[c] += weight * source.sample(sx, sy, c) * a;
                    alpha += weight * a;
                }
            }
            // Filters with negative lobes can push the sum below 0 or above top, hence the clamp
            // before rounding.
            const long outAlpha = std::lround(std::clamp(alpha, 0.0, top));
            target.setSample(x, y, 3, int(outAlpha));
            // The divisor is the unrounded alpha, since the rounded one would shift faint colours:
            // with a sum of 1.4 the stored alpha is 1, but dividing by 1 would brighten the colour
            // by 40%. A nonzero outAlpha means alpha is at least 0.5, so the division never meets
            // zero.
            for (int c = 0; c < 3; ++c)
                target.setSample(x, y, c,
                                 outAlpha == 0 ? 0 : int(std::lround(std::clamp(premultiplied[c] / alpha, 0.0, top))));
        }
    }
    return target;
}

// Largest channel difference; colour is only compared where both sides are visible, since a
// transparent pixel's colour is 0 by definition.
int maxDifference(const Image &a, const Image &b)
{
    // Both images must have the same size and depth; the loops use the dimensions of a and index b
    // with them.
    int worst = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const int pa = a.sample(x, y, 3);
            const int qa = b.sample(x, y, 3);
            worst = std::max(worst, std::abs(pa - qa));
            // The alpha difference has already been counted, so a pixel visible on one side only
            // still registers. Skipping its colour also lets nearest, which copies hidden colour,
            // be compared with the reference, which writes 0 there.
            if (pa != 0 && qa != 0)
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(a.sample(x, y, c) - b.sample(x, y, c)));
        }
    }
    return worst;
}

bool samePixels(const Image &a, const Image &b)
{
    // Only the depth is compared, so the caller has to pass images of equal size. The comparison
    // is byte for byte within the packed pixels, includes the colour of transparent pixels and
    // leaves the padding out.
    if (a.depth != b.depth)
        return false;
    for (int y = 0; y < a.height; ++y)
        if (!std::equal(a.pixel(0, y), a.pixel(a.width, y), b.pixel(0, y)))
            return false;
    return true;
}

// ---- Invariants over every filter and a range of scales ----

struct Scale {
    double x;
    double y;
};

// The last two entries enlarge one axis while shrinking the other, so the two axes cannot share a
// scale by mistake without a test noticing.
const std::vector<Scale> scales{{0.25, 0.25}, {0.37, 0.37}, {0.5, 0.5}, {1.0, 1.0}, {1.6, 1.6}, {2.0, 2.0},
        {3.3, 3.3}, {0.5, 2.0}, {3.3, 0.37}};

// Each TEST_P on this class runs once per filter listed at the INSTANTIATE line, with GetParam()
// returning that filter.
class EveryFilter : public ::testing::TestWithParam<Filter> {};

// Demands exact equality, not closeness: weights that sum to slightly less or more than 1, or a
// rounding step that leans one way, would shift a flat colour by a level somewhere.
TEST_P(EveryFilter, ConstantImageStaysExactlyConstant)
{
    // The colour with alpha 1 is the delicate one: its premultiplied sums are tiny and must still
    // divide back to exactly 17, 230 and 90. The others cover opaque, half-transparent white and a
    // channel at 0.
    const std::uint8_t colours[][4] = {{200, 100, 50, 255}, {17, 230, 90, 1}, {255, 255, 255, 128}, {3, 0, 254, 77}};
    for (const auto &colour : colours) {
        const Image source = constantImage(40, 30, colour);
        for (const Scale s : scales) {
            // Both pass orders are forced, because each one rounds its intermediate values
            // differently and both have to land on the constant. A scale of 0.37 turns 40x30 into
            // 15x11.
            for (const Order order : {Order::horizontalFirst, Order::verticalFirst}) {
                const int w = std::max(1, int(std::lround(40 * s.x)));
                const int h = std::max(1, int(std::lround(30 * s.y)));
                SCOPED_TRACE(testing::Message() << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2])
                                                << "," << int(colour[3]) << " to " << w << "x" << h << " order "
                                                << int(order));
                const Image target = resized(source, w, h, GetParam(), {0, Path::automatic, order});
                EXPECT_TRUE(samePixels(target, constantImage(w, h, colour)));
            }
        }
    }
}

// Multiplying by alpha 0 discards the colour, so filtering filters have nothing to divide back and
// must write zeros instead of the hidden colour or the result of 0 / 0. Width grows from 21 to 34
// while height shrinks from 13 to 6.
TEST_P(EveryFilter, FullyTransparentImageComesOutAllZero)
{
    const Image source = constantImage(21, 13, {90, 40, 250, 0});
    const Image target = resized(source, 34, 6, GetParam());
    if (GetParam() == Filter::nearest)
        EXPECT_TRUE(samePixels(target, constantImage(34, 6, {90, 40, 250, 0}))) << "nearest copies pixels verbatim";
    else
        EXPECT_TRUE(samePixels(target, constantImage(34, 6, {0, 0, 0, 0})));
}

// Smooth content with a little noise: the mean is a stable statistic for it even under
// sub-sampling, and the edges are neither especially bright nor dark.
Image photoLikeImage(int w, int h, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    Image image(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t *p = image.pixel(x, y);
            for (int c = 0; c < 4; ++c) {
                // The wave stays between 58 and 198 and the noise adds at most 12 either way, so
                // samples lie between 46 and 210. Staying clear of 0 and 255 matters because
                // clipping would itself move the mean. Using c as a phase gives each channel a
                // different pattern.
                const double base = 128 + 70 * std::sin(0.11 * x + c) * std::cos(0.07 * y - c);
                p[c] = std::uint8_t(std::clamp(int(base) + noise(rng), 0, 255));
            }
            p[3] = std::max<std::uint8_t>(p[3], 40);
        }
    }
    return image;
}

// Reads single bytes, so it is for 8-bit images. Colour is averaged as stored, without weighting
// by alpha.
std::vector<double> channelMeans(const Image &image)
{
    std::vector<double> means(4, 0.0);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < 4; ++c)
                means[std::size_t(c)] += image.pixel(x, y)[c];
    for (double &m : means)
        m /= double(image.width) * image.height;
    return means;
}

TEST_P(EveryFilter, MeanMovesByAtMostOneLevel)
{
    const Image source = photoLikeImage(160, 120, 7);
    const std::vector<double> before = channelMeans(source);
    for (const Scale s : scales) {
        const int w = int(std::lround(160 * s.x));
        const int h = int(std::lround(120 * s.y));
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const std::vector<double> after = channelMeans(resized(source, w, h, GetParam()));
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(after[std::size_t(c)], before[std::size_t(c)], 1.0) << "channel " << c;
    }
}

// An opaque square on a transparent background whose hidden colour is garbage: every visible
// output pixel must keep the square's colour, or transparent colour leaked in (a dark or
// tinted fringe).
TEST_P(EveryFilter, NoFringeAroundOpaqueShape)
{
    const std::uint8_t square[4] = {200, 150, 100, 255};
    // Two hidden colours are tried because leaked black darkens an edge while leaked magenta tints
    // it, and a channel where hidden and visible colour are close would reveal little.
    for (const auto &hidden : {std::vector<std::uint8_t>{0, 0, 0, 0}, std::vector<std::uint8_t>{255, 0, 255, 0}}) {
        Image source = constantImage(24, 24, {hidden[0], hidden[1], hidden[2], 0});
        for (int y = 8; y < 16; ++y)
            for (int x = 8; x < 16; ++x)
                std::copy_n(square, 4, source.pixel(x, y));
        // The sizes come to 9, 12, 38, 48 and 79, so the square's edges fall at varied positions
        // between output pixels.
        for (const double s : {0.37, 0.5, 1.6, 2.0, 3.3}) {
            const int size = int(std::lround(24 * s));
            SCOPED_TRACE(testing::Message() << "hidden " << int(hidden[0]) << " size " << size);
            const Image target = resized(source, size, size, GetParam());
            int visible = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const std::uint8_t *p = target.pixel(x, y);
                    if (p[3] == 0)
                        continue;
                    // Counted so that an output with no visible pixel at all cannot pass merely
                    // because the colour check below never ran.
                    ++visible;
                    // One level of slack is for rounding after the division by alpha; the blend
                    // itself involves a single visible colour, so it has nothing to mix in.
                    for (int c = 0; c < 3; ++c)
                        ASSERT_NEAR(p[c], square[c], 1) << "at " << x << "," << y << " alpha " << int(p[3]);
                }
            }
            EXPECT_GT(visible, 0);
        }
    }
}

// The lambda names each instance after its filter, which makes failures readable and lets one
// filter be selected on the command line.
INSTANTIATE_TEST_SUITE_P(Filters, EveryFilter, ::testing::ValuesIn(allFilters),
        [](const auto &info) { return filterName(info.param); });

// ---- Accuracy against the plain reference ----

struct Case {
    // Also used by the row kernel tests, where only the widths matter and the heights are 1.
    int sourceWidth, sourceHeight, targetWidth, targetHeight;
};

const std::vector<Case> accuracyCases{
        {37, 29, 9, 7},   // about 0.25
        {37, 29, 14, 11}, // about 0.37
        {37, 29, 61, 47}, // 1.6
        {13, 11, 43, 37}, // 3.3
        {40, 30, 80, 15}, // up in x, down in y
        {33, 21, 33, 21}, // identity
        {1, 17, 3, 5},    // one pixel wide
        {19, 1, 7, 1},    // one pixel tall
        {19, 1, 40, 2},
        {1, 1, 5, 3},
        {1, 1, 1, 1},
        {5, 5, 1, 1},
};

// Within one level of the depth's range: of 255 for 8-bit samples, of 65535 for 16-bit ones.
TEST_P(EveryFilter, MatchesDoublePrecisionReference)
{
    const std::pair<AlphaMode, Depth> sources[] = {{AlphaMode::opaque, Depth::eight},
                                                   {AlphaMode::mixed, Depth::eight},
                                                   {AlphaMode::opaque, Depth::sixteen},
                                                   {AlphaMode::mixed, Depth::sixteen}};
    std::uint32_t seed = 100;
    for (const Case &c : accuracyCases) {
        for (const auto &[mode, depth] : sources) {
            const Image source = randomImage(c.sourceWidth, c.sourceHeight, ++seed, mode, depth);
            // Computed once outside the order and path loops: the reference does not depend on
            // either, it is the slow part, and all four variants have to approximate the same sum.
            const Image expected = referenceResize(source, c.targetWidth, c.targetHeight, GetParam());
            for (const Order order : {Order::horizontalFirst, Order::verticalFirst}) {
                for (const Path path : {Path::portable, Path::automatic}) {
                    SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " -> " << c.targetWidth
                                                    << "x" << c.targetHeight << " " << bits(depth)
                                                    << "-bit, mixed alpha " << (mode == AlphaMode::mixed) << " order "
                                                    << int(order) << " portable " << (path == Path::portable));
                    const Image actual = resized(source, c.targetWidth, c.targetHeight, GetParam(), {1, path, order});
                    // One level allows for the reference and the tested code falling on opposite
                    // sides of a rounding border. At 16 bits that is one part in 65535, a much
                    // tighter bound than at 8 bits.
                    EXPECT_LE(maxDifference(actual, expected), 1);
                }
            }
        }
    }
}

// ---- The vectorised path, the portable path and any thread count agree exactly ----

TEST_P(EveryFilter, VectorisedPathIsBitExactWithPortable)
{
    // The AVX2 path is forced further down, so a processor without those instructions has to leave
    // the test here.
    if (!detail::avx2Available())
        GTEST_SKIP() << "no AVX2 on this CPU";
    // Small and odd sizes leave pixels over after full vectors, and the 300-wide and 300-tall
    // cases exercise a long axis next to a short one. The last case keeps its size.
    const std::vector<Case> cases{{101, 67, 37, 29}, {37, 29, 131, 97}, {7, 5, 3, 11}, {1, 9, 3, 2},
            {300, 7, 299, 3}, {9, 300, 17, 41}, {64, 48, 64, 48}};
    std::uint32_t seed = 500;
    for (const Case &c : cases) {
        for (const Depth depth : allDepths) {
            const Image source = randomImage(c.sourceWidth, c.sourceHeight, ++seed, AlphaMode::mixed, depth);
            for (const Order order : {Order::horizontalFirst, Order::verticalFirst}) {
                SCOPED_TRACE(testing::Message()
                             << c.sourceWidth << "x" << c.sourceHeight << " -> " << c.targetWidth << "x"
                             << c.targetHeight << " " << bits(depth) << "-bit, order " << int(order));
                // Both runs use one thread and the same order, so the path is the only difference.
                // Comparing different orders would fail for harmless reasons, since floating-point
                // sums depend on the order of addition.
                const Image portable =
                        resized(source, c.targetWidth, c.targetHeight, GetParam(), {1, Path::portable, order});
                const Image avx2 = resized(source, c.targetWidth, c.targetHeight, GetParam(), {1, Path::avx2, order});
                EXPECT_TRUE(samePixels(portable, avx2));
            }
        }
    }
}

TEST_P(EveryFilter, ThreadCountDoesNotChangeResult)
{
    const Image source = randomImage(512, 384, 9, AlphaMode::mixed);
    // One case shrinks, one enlarges, and one keeps the width so that only the height changes.
    // Path and order stay at their defaults in both runs, leaving the thread count as the single
    // difference.
    for (const Case &c : {Case{512, 384, 200, 150}, Case{512, 384, 700, 520}, Case{512, 384, 512, 97}}) {
        SCOPED_TRACE(testing::Message() << c.targetWidth << "x" << c.targetHeight);
        const Image one = resized(source, c.targetWidth, c.targetHeight, GetParam(), {1});
        const Image many = resized(source, c.targetWidth, c.targetHeight, GetParam(), {5});
        EXPECT_TRUE(samePixels(one, many));
    }
}

// Rows handed over in order, a band at a time from another thread, give exactly what the
// in-memory horizontal-first resize gives; a failing reader stops the resize with false.
TEST_P(EveryFilter, StreamedRowsMatchTheInMemoryResize)
{
    if (GetParam() == Filter::nearest)
        GTEST_SKIP() << "point sampling copies pixels and never streams";
    for (const Depth depth : allDepths) {
        const Image source = randomImage(301, 257, 21, AlphaMode::mixed, depth);
        int lastRowHandedOut = -1;
        bool inOrder = true;
        // Rows are written tightly packed, so the padding of the source is dropped: at 8 bits a
        // row of 301 pixels is 1204 bytes here but 1216 in the image. The counters are captured by
        // reference and read only after resizeStreamed() has returned.
        const quorel::resample::RowSupplier supply = [&](int first, int count, std::uint8_t *rows) {
            // Starting from -1, the first request must begin at row 0, and each later one right
            // after the previous end: 64 rows from 0 set the mark to 63, so the next must start at
            // 64. A repeat or a gap clears the flag for good.
            inOrder = inOrder && first == lastRowHandedOut + 1;
            lastRowHandedOut = first + count - 1;
            for (int y = 0; y < count; ++y)
                std::copy_n(source.pixel(0, first + y), source.packedRowBytes(),
                            rows + std::size_t(y) * source.packedRowBytes());
            return true;
        };
        for (const Case &c :
             {Case{301, 257, 75, 64}, Case{301, 257, 300, 31}, Case{301, 257, 13, 257}, Case{301, 257, 1, 1}}) {
            SCOPED_TRACE(testing::Message() << c.targetWidth << "x" << c.targetHeight << " " << bits(depth) << "-bit");
            // Each resize reads the source from the top again, so the mark goes back to its start.
            // The order flag is not reset and keeps any earlier failure.
            lastRowHandedOut = -1;
            Image streamed(c.targetWidth, c.targetHeight, depth);
            ASSERT_TRUE(quorel::resample::resizeStreamed(source.width, source.height, supply, streamed.mutableView(),
                                                         GetParam()));
            EXPECT_TRUE(inOrder);
            // The whole source has to be consumed, even for the 1x1 target.
            EXPECT_EQ(lastRowHandedOut, source.height - 1);
            EXPECT_TRUE(streamed.paddingIntact());
            // The order is fixed to horizontal first because that is the order streaming works in;
            // the other order may round some pixels differently and break an exact comparison.
            const Image inMemory = resized(source, c.targetWidth, c.targetHeight, GetParam(),
                                           {1, Path::automatic, Order::horizontalFirst});
            EXPECT_TRUE(samePixels(streamed, inMemory));
        }

        int calls = 0;
        // The first two calls succeed and the third fails, so the failure comes after work has
        // begun. That needs the 257 rows to be requested in at least three calls. The row mark
        // still holds the end of the previous resize, so supply clears inOrder here, which nothing
        // reads afterwards.
        const quorel::resample::RowSupplier failing = [&](int first, int count, std::uint8_t *rows) {
            return ++calls < 3 && supply(first, count, rows);
        };
        Image target(60, 50, depth);
        EXPECT_FALSE(quorel::resample::resizeStreamed(source.width, source.height, failing, target.mutableView(),
                                                      GetParam()));
    }
}

// Bands of any height, in any order and on one or two threads, put together give exactly what
// one whole resize() writes; band edges fall inside kernel windows, and bands asked for out of
// order must not reuse the wrong rows a scratch set still holds.
TEST_P(EveryFilter, BandsMatchTheWholeResize)
{
    for (const Depth depth : allDepths) {
        const Image source = randomImage(97, 61, 31, AlphaMode::mixed, depth);
        struct Schedule {
            int bandRows;
            bool reverse;
            int threads;
        };
        // Bands of 1000 rows are taller than any target here, so that schedule is a single band.
        // The reversed ones make each request start above the rows used last. One resampler serves
        // all five, so leftovers from one schedule are there when the next begins.
        const Schedule schedules[] = {{1, false, 1}, {7, false, 2}, {13, true, 1}, {5, true, 2}, {1000, false, 2}};
        // The source either in memory or supplied on request; supplied rows must lie in the image.
        std::atomic_bool suppliedOutside = false;
        // Bands may ask for rows in any order, so unlike the streaming supplier this one checks
        // the range rather than the sequence. The flag is atomic because fill() may run on two
        // threads, and it is checked once after all the cases.
        const RowSupplier supply = [&](int firstRow, int count, std::uint8_t *rows) {
            if (firstRow < 0 || count <= 0 || firstRow + count > source.height) {
                suppliedOutside = true;
                return false;
            }
            for (int y = 0; y < count; ++y)
                std::memcpy(rows + std::size_t(y) * source.packedRowBytes(), source.pixel(0, firstRow + y),
                            source.packedRowBytes());
            return true;
        };
        const Case cases[] = {{97, 61, 211, 173}, {97, 61, 40, 150}, {97, 61, 96, 29}, {97, 61, 300, 20}};
        // Runs each case twice: i / 2 selects the case and the odd values of i use the supplier.
        // So i = 4 and i = 5 are both the 96x29 target, first from memory and then supplied.
        for (int i = 0; i < 2 * int(std::size(cases)); ++i) {
            const Case &c = cases[i / 2];
            const bool supplied = i % 2 == 1;
            const Image whole = resized(source, c.targetWidth, c.targetHeight, GetParam(), {1});
            // Both arms build the object in place, so no copy or move of the resampler is needed.
            // With the view constructor the resampler depends on source, which lives until the end
            // of the depth loop.
            const BandResampler bands =
                    supplied ? BandResampler(source.width, source.height, supply, c.targetWidth, c.targetHeight,
                                             GetParam(), depth)
                             : BandResampler(source.view(), c.targetWidth, c.targetHeight, GetParam());
            ASSERT_TRUE(bands.valid());
            for (const Schedule &schedule : schedules) {
                SCOPED_TRACE(testing::Message()
                             << c.targetWidth << "x" << c.targetHeight << " in bands of " << schedule.bandRows
                             << (schedule.reverse ? " backwards" : "") << " on " << schedule.threads << " threads"
                             << (supplied ? ", rows supplied" : "") << ", " << bits(depth) << "-bit");
                Image target(c.targetWidth, c.targetHeight, depth);
                std::vector<int> starts;
                // The last band takes what is left: with 173 rows in bands of 7 the starts run
                // from 0 to 168, and the final band has 5 rows.
                for (int y = 0; y < c.targetHeight; y += schedule.bandRows)
                    starts.push_back(y);
                if (schedule.reverse)
                    std::reverse(starts.begin(), starts.end());
                for (const int y : starts) {
                    const int rows = std::min(schedule.bandRows, c.targetHeight - y);
                    // Each band is written straight into its place in the full target with the
                    // target's own stride, so a row written too low or past its end spoils a
                    // neighbouring band or the padding and is caught below.
                    ASSERT_TRUE(bands.fill(y, {target.pixel(0, y), target.width, rows, target.rowBytes, depth},
                                           schedule.threads));
                }
                EXPECT_TRUE(target.paddingIntact());
                EXPECT_TRUE(samePixels(target, whole));
            }
            // Rows outside the target, a band of the wrong width or of the other depth are refused.
            Image band(c.targetWidth, 2, depth);
            // Two rows starting at the last valid row would need one row beyond the target.
            EXPECT_FALSE(bands.fill(c.targetHeight - 1, band.mutableView()));
            EXPECT_FALSE(bands.fill(-1, band.mutableView()));
            EXPECT_FALSE(bands.fill(0, {band.bytes.data(), c.targetWidth - 1, 2, band.rowBytes, depth}));
            // The view is valid in itself and has the right width; only its depth disagrees with
            // the resampler's.
            Image other(c.targetWidth, 2, depth == Depth::eight ? Depth::sixteen : Depth::eight);
            EXPECT_FALSE(bands.fill(0, other.mutableView()));
        }
        EXPECT_FALSE(suppliedOutside);
        // A supplier that fails fails the band.
        const BandResampler failing(
                source.width, source.height, [](int, int, std::uint8_t *) { return false; }, 50, 40, GetParam(), depth);
        Image band(50, 8, depth);
        EXPECT_FALSE(failing.fill(0, band.mutableView()));
    }
}

#if QUOREL_RESAMPLE_AVX2
// The same row kernels on arbitrary floats, compared bit for bit: catches a changed summation
// order even where it would rarely move a rounded byte.
TEST(RowKernels, Avx2MatchesPortableBitForBit)
{
    if (!detail::avx2Available())
        GTEST_SKIP() << "no AVX2 on this CPU";
    using namespace detail;
    // The portable functions are reached through their table and the vector ones are called
    // directly, so the comparison does not depend on which path would be chosen at run time.
    const RowOps &portable = portableRowOps();
    std::mt19937 rng(77);
    // Premultiplied 8-bit values span 0 to 255 * 255 = 65025. The range goes beyond both ends
    // because negative lobes make intermediate sums overshoot.
    std::uniform_real_distribution<float> value(-3000.0f, 70000.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto randomFloats = [&](std::size_t n) {
        std::vector<float> v(n);
        for (float &f : v)
            f = value(rng);
        return v;
    };
    // memcmp compares representations, so 0.0 and -0.0 count as different, which == would hide.
    const auto sameFloats = [](const std::vector<float> &a, const std::vector<float> &b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };

    // Horizontal: tap counts from 1 to 25 (enlarging to strong shrinking), 1 to 7 rows per call.
    for (const Case &c : {Case{9, 1, 23, 1}, Case{23, 1, 9, 1}, Case{40, 1, 13, 1}, Case{97, 1, 11, 1},
                 Case{5, 1, 2, 1}, Case{3, 1, 7, 1}}) {
        for (const Filter filter : {Filter::lanczos3, Filter::triangle, Filter::box}) {
            AxisCoefficients axis;
            // Both kernels read the same axis, so a difference comes from the arithmetic and not
            // from the weights. ASSERT stops the test because the coefficients are unusable if
            // building them failed.
            ASSERT_TRUE(buildAxis(c.sourceWidth, c.targetWidth, filter, axis));
            // Row counts from 1 to 7 cover complete groups as well as leftovers for a kernel that
            // handles several rows together.
            for (int rows = 1; rows <= 7; ++rows) {
                SCOPED_TRACE(testing::Message() << c.sourceWidth << " -> " << c.targetWidth << " " << filterName(filter)
                                                << " rows " << rows);
                std::vector<std::vector<float>> in, outPortable, outAvx2;
                std::vector<const float *> inPointers;
                std::vector<float *> portablePointers, avx2Pointers;
                for (int r = 0; r < rows; ++r) {
                    in.push_back(randomFloats(std::size_t(c.sourceWidth) * 4));
                    outPortable.emplace_back(std::size_t(c.targetWidth) * 4);
                    outAvx2.emplace_back(std::size_t(c.targetWidth) * 4);
                }
                for (int r = 0; r < rows; ++r) {
                    // The pointer arrays refer to the rows' own storage, so the rows must not be
                    // resized from here until the kernels have run.
                    inPointers.push_back(in[std::size_t(r)].data());
                    portablePointers.push_back(outPortable[std::size_t(r)].data());
                    avx2Pointers.push_back(outAvx2[std::size_t(r)].data());
                }
                portable.horizontal(inPointers.data(), portablePointers.data(), rows, c.targetWidth, axis);
                horizontalAvx2(inPointers.data(), avx2Pointers.data(), rows, c.targetWidth, axis);
                for (int r = 0; r < rows; ++r)
                    EXPECT_TRUE(sameFloats(outPortable[std::size_t(r)], outAvx2[std::size_t(r)])) << "row " << r;
            }
        }
    }

    // Vertical, from floats and from bytes, and the final rounding: widths around the vector sizes.
    for (const int pixels : {1, 2, 3, 7, 8, 9, 15, 16, 17, 33}) {
        for (const int count : {1, 2, 5, 13}) {
            SCOPED_TRACE(testing::Message() << pixels << " pixels, " << count << " taps");
            // These weights do not sum to 1 and need not. With products up to 70000 * 70000 =
            // 4.9e9, adding the taps in another order or fusing a multiply with an add tends to
            // change the last bits, which is what the comparison looks for.
            const std::vector<float> weights = randomFloats(std::size_t(count));
            std::vector<std::vector<float>> rows;
            std::vector<std::vector<std::uint8_t>> byteRows;
            std::vector<const float *> rowPointers;
            std::vector<const std::uint8_t *> bytePointers;
            for (int k = 0; k < count; ++k) {
                rows.push_back(randomFloats(std::size_t(pixels) * 4));
                byteRows.emplace_back(std::size_t(pixels) * 4);
                for (std::uint8_t &b : byteRows.back())
                    b = std::uint8_t(byte(rng));
            }
            for (int k = 0; k < count; ++k) {
                rowPointers.push_back(rows[std::size_t(k)].data());
                bytePointers.push_back(byteRows[std::size_t(k)].data());
            }
            std::vector<float> a(std::size_t(pixels) * 4), b(std::size_t(pixels) * 4);
            portable.vertical(rowPointers.data(), weights.data(), count, a.data(), pixels);
            verticalAvx2(rowPointers.data(), weights.data(), count, b.data(), pixels);
            EXPECT_TRUE(sameFloats(a, b)) << "vertical";
            portable.verticalFromBytes(bytePointers.data(), weights.data(), count, a.data(), pixels);
            verticalFromBytesAvx2(bytePointers.data(), weights.data(), count, b.data(), pixels);
            EXPECT_TRUE(sameFloats(a, b)) << "vertical from bytes";
        }
        std::vector<std::uint8_t> bytes(std::size_t(pixels) * 4);
        for (std::uint8_t &b : bytes)
            b = std::uint8_t(byte(rng));
        std::vector<float> a(bytes.size()), b(bytes.size());
        portable.premultiply(bytes.data(), a.data(), pixels);
        premultiplyAvx2(bytes.data(), b.data(), pixels);
        EXPECT_TRUE(sameFloats(a, b)) << "premultiply " << pixels;
        // Opaque runs take a shortcut in the vector path; mix them with translucent pixels.
        for (int i = 0; i < pixels; ++i)
            if (i < 8 || i % 3 != 0)
                bytes[std::size_t(i) * 4 + 3] = 255;
        // The first eight pixels are now opaque, and after them every index divisible by three
        // keeps its random alpha. At 17 pixels those are 9, 12 and 15, so a run of full alpha is
        // followed by pixels that need the general route.
        portable.premultiply(bytes.data(), a.data(), pixels);
        premultiplyAvx2(bytes.data(), b.data(), pixels);
        EXPECT_TRUE(sameFloats(a, b)) << "premultiply, partly opaque " << pixels;

        // Premultiplied sums as the passes leave them: in range, ringing past it, and alpha
        // sums around the rounding edge of 0 and 1.
        std::vector<float> sums = randomFloats(std::size_t(pixels) * 4);
        // At 8 bits an alpha of 1 is represented by a sum of 255, so 127.5 is exactly one half:
        // 127 rounds down to 0, which also zeroes the colour, and 128 rounds up to 1. The sum
        // 65025 is full alpha and 70000 lies beyond it.
        const float alphaSums[] = {0.0f, -40.0f, 127.0f, 127.5f, 128.0f, 300.0f, 65025.0f, 70000.0f};
        for (int i = 0; i < pixels; ++i)
            sums[std::size_t(i) * 4 + 3] = alphaSums[i % 8];
        std::vector<std::uint8_t> p(bytes.size()), q(bytes.size());
        // Only agreement between the two versions is checked here; whether the rounded values are
        // right is covered by the reference and hand-computed tests.
        portable.finish(sums.data(), p.data(), pixels);
        finishAvx2(sums.data(), q.data(), pixels);
        EXPECT_EQ(p, q) << "finish " << pixels;
    }

    // The 16-bit kernels on doubles, the same shapes, with values across 65535 squared.
    const WideRowOps &wide = portableWideRowOps();
    // 65535 * 65535 is about 4.295e9, so the range overshoots both ends as real sums can. Such
    // products need 32 bits, more than the 24 a float holds exactly, which is why this depth works
    // in doubles.
    std::uniform_real_distribution<double> wideValue(-2.0e8, 4.4e9);
    std::uniform_int_distribution<int> level(0, 65535);
    const auto randomDoubles = [&](std::size_t n) {
        std::vector<double> v(n);
        for (double &d : v)
            d = wideValue(rng);
        return v;
    };
    const auto randomLevels = [&](std::size_t n) {
        std::vector<std::uint16_t> v(n);
        for (std::uint16_t &l : v)
            l = std::uint16_t(level(rng));
        return v;
    };
    for (const Case &c : {Case{9, 1, 23, 1}, Case{97, 1, 11, 1}, Case{5, 1, 2, 1}}) {
        AxisCoefficients axis;
        ASSERT_TRUE(buildAxis(c.sourceWidth, c.targetWidth, Filter::lanczos3, axis));
        for (int rows = 1; rows <= 5; ++rows) {
            SCOPED_TRACE(testing::Message()
                         << "16-bit " << c.sourceWidth << " -> " << c.targetWidth << " rows " << rows);
            std::vector<std::vector<double>> in, a, b;
            std::vector<const double *> inPointers;
            std::vector<double *> aPointers, bPointers;
            for (int r = 0; r < rows; ++r) {
                in.push_back(randomDoubles(std::size_t(c.sourceWidth) * 4));
                a.emplace_back(std::size_t(c.targetWidth) * 4);
                b.emplace_back(std::size_t(c.targetWidth) * 4);
            }
            for (int r = 0; r < rows; ++r) {
                inPointers.push_back(in[std::size_t(r)].data());
                aPointers.push_back(a[std::size_t(r)].data());
                bPointers.push_back(b[std::size_t(r)].data());
            }
            wide.horizontal(inPointers.data(), aPointers.data(), rows, c.targetWidth, axis);
            horizontalWideAvx2(inPointers.data(), bPointers.data(), rows, c.targetWidth, axis);
            // The vectors are compared by value, so unlike the float checks above this treats 0.0
            // and -0.0 as equal.
            EXPECT_EQ(a, b);
        }
    }
    // An AVX2 register holds four doubles, exactly one RGBA pixel, so small counts are enough to
    // reach both grouped and leftover pixels.
    for (const int pixels : {1, 3, 4, 5, 9}) {
        for (const int count : {1, 2, 13}) {
            SCOPED_TRACE(testing::Message() << "16-bit " << pixels << " pixels, " << count << " taps");
            // The weights are floats at this depth too; only the samples and sums are widened.
            const std::vector<float> weights = randomFloats(std::size_t(count));
            std::vector<std::vector<double>> rows;
            std::vector<std::vector<std::uint16_t>> sampleRows;
            std::vector<const double *> rowPointers;
            std::vector<const std::uint16_t *> samplePointers;
            for (int k = 0; k < count; ++k) {
                rows.push_back(randomDoubles(std::size_t(pixels) * 4));
                sampleRows.push_back(randomLevels(std::size_t(pixels) * 4));
            }
            for (int k = 0; k < count; ++k) {
                rowPointers.push_back(rows[std::size_t(k)].data());
                samplePointers.push_back(sampleRows[std::size_t(k)].data());
            }
            std::vector<double> a(std::size_t(pixels) * 4), b(std::size_t(pixels) * 4);
            wide.vertical(rowPointers.data(), weights.data(), count, a.data(), pixels);
            verticalWideAvx2(rowPointers.data(), weights.data(), count, b.data(), pixels);
            EXPECT_EQ(a, b) << "vertical";
            wide.verticalFromSamples(samplePointers.data(), weights.data(), count, a.data(), pixels);
            verticalFromSamplesWideAvx2(samplePointers.data(), weights.data(), count, b.data(), pixels);
            EXPECT_EQ(a, b) << "vertical from samples";
        }
        const std::vector<std::uint16_t> samples = randomLevels(std::size_t(pixels) * 4);
        std::vector<double> a(samples.size()), b(samples.size());
        wide.premultiply(samples.data(), a.data(), pixels);
        premultiplyWideAvx2(samples.data(), b.data(), pixels);
        EXPECT_EQ(a, b) << "premultiply " << pixels;
        // Alpha sums around the rounding edges of 0 and 1 and past the top.
        std::vector<double> sums = randomDoubles(std::size_t(pixels) * 4);
        // The scale here is 65535, so 32767.5 is the half that separates alpha 0 from 1. The last
        // value divides to about 67140, above the largest 16-bit level, and has to be clamped. A
        // width of 9 is needed to reach all seven entries.
        const double alphaSums[] = {0.0, -40.0, 32767.0, 32767.5, 32768.0, 65535.0 * 65535.0, 4.4e9};
        for (int i = 0; i < pixels; ++i)
            sums[std::size_t(i) * 4 + 3] = alphaSums[i % 7];
        std::vector<std::uint16_t> p(samples.size()), q(samples.size());
        wide.finish(sums.data(), p.data(), pixels);
        finishWideAvx2(sums.data(), q.data(), pixels);
        EXPECT_EQ(p, q) << "finish " << pixels;
    }
}
#endif

// ---- Nearest neighbour ----

TEST(Nearest, DoublingMakesExactTwoByTwoBlocks)
{
    // With a factor of two the centre falls at x / 2 + 0.25, never on a border between pixels, so
    // integer division names the source pixel exactly.
    const Image source = randomImage(5, 3, 11, AlphaMode::mixed);
    const Image target = resized(source, 10, 6, Filter::nearest);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x)
            ASSERT_TRUE(std::equal(target.pixel(x, y), target.pixel(x, y) + 4, source.pixel(x / 2, y / 2)))
                    << x << "," << y;
}

TEST(Nearest, ShrinkingPicksThePixelUnderEachCentre)
{
    // floor((x + 0.5) * source / target) per axis.
    struct Pick {
        int sourceSize, targetSize;
        std::vector<int> picked;
    };
    // Going from 7 to 3 the centres fall at 1.17, 3.5 and 5.83, which gives 1, 3 and 5; from 5 to
    // 2 they fall at 1.25 and 3.75. The images are square, so the same list serves both axes.
    for (const Pick &p : {Pick{10, 5, {1, 3, 5, 7, 9}}, Pick{7, 3, {1, 3, 5}}, Pick{5, 2, {1, 3}}}) {
        SCOPED_TRACE(testing::Message() << p.sourceSize << " -> " << p.targetSize);
        const Image source = randomImage(p.sourceSize, p.sourceSize, 13, AlphaMode::mixed);
        const Image target = resized(source, p.targetSize, p.targetSize, Filter::nearest);
        for (int y = 0; y < p.targetSize; ++y)
            for (int x = 0; x < p.targetSize; ++x)
                ASSERT_TRUE(std::equal(target.pixel(x, y), target.pixel(x, y) + 4,
                        source.pixel(p.picked[std::size_t(x)], p.picked[std::size_t(y)])))
                        << x << "," << y;
    }
}

// ---- Hand-computed values ----

Image greyRow(const std::vector<int> &values)
{
    // Alpha is 255 everywhere, so premultiplying and dividing back cancel out and the expected
    // numbers depend on the filter weights alone. Values must lie within 0 to 255.
    Image image(int(values.size()), 1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint8_t *p = image.pixel(int(i), 0);
        p[0] = p[1] = p[2] = std::uint8_t(values[i]);
        p[3] = 255;
    }
    return image;
}

TEST(Golden, TriangleOnBlackWhiteEdge)
{
    struct Expectation {
        int width;
        std::vector<int> values;
    };
    // Halving: weights (0.5, 0.375, 0.125) over 0,0,255 (the left tap folds into pixel 0).
    // Doubling: centres at x/2 - 0.25 blend neighbours 3:1.
    for (const Expectation &e : {Expectation{2, {32, 223}}, Expectation{8, {0, 0, 0, 64, 191, 255, 255, 255}}}) {
        // At width 2 the first pixel is 0.125 * 255 = 31.875, stored as 32, and its mirror image
        // 223.125 becomes 223. At width 8, x = 3 has its centre at 1.25 and gets 0.25 * 255 =
        // 63.75, so 64; x = 4 sits at 1.75 and gets 191.25, so 191.
        SCOPED_TRACE(e.width);
        const Image target = resized(greyRow({0, 0, 255, 255}), e.width, 1, Filter::triangle);
        for (int x = 0; x < e.width; ++x) {
            const std::uint8_t *p = target.pixel(x, 0);
            EXPECT_EQ(p[0], e.values[std::size_t(x)]) << x;
            EXPECT_EQ(p[0], p[1]);
            EXPECT_EQ(p[0], p[2]);
            EXPECT_EQ(p[3], 255);
        }
    }
}

TEST(Golden, BoxAveragesColourByAlpha)
{
    // Red opaque, green invisible, blue at alpha 102: the hidden green must not count, and red
    // outweighs blue 255:102.
    Image source(3, 1);
    // Box from 3 to 1 weighs the pixels equally, so the alphas add up to 255 + 0 + 102 = 357.
    // Averaging the colours without regard to alpha would give 85 in each channel, far from the
    // values expected below.
    const std::uint8_t pixels[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 0}, {0, 0, 255, 102}};
    for (int x = 0; x < 3; ++x)
        std::copy_n(pixels[x], 4, source.pixel(x, 0));
    const Image target = resized(source, 1, 1, Filter::box);
    const std::uint8_t *p = target.pixel(0, 0);
    EXPECT_EQ(p[0], 182); // 255 * 255 / 357
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 73); // 255 * 102 / 357
    EXPECT_EQ(p[3], 119); // 357 / 3
}

// ---- Arguments ----

TEST(Arguments, InvalidViewsAreRejectedWithoutTouchingMemory)
{
    // Eight bytes are enough for one 16-bit pixel and no more, so the views below that claim a
    // larger size must be refused on their numbers alone, before any pixel is read or written.
    std::uint8_t pixel[8] = {};
    const ImageView good{pixel, 1, 1, 4};
    const MutableImageView goodTarget{pixel, 1, 1, 4};
    struct Bad {
        const char *what;
        ImageView source;
        MutableImageView target;
    };
    // Each row gets one thing wrong and keeps the rest valid, so that the intended check is what
    // refuses it. In the overflow case the stride easily holds a row, but 2^46 bytes times 2^30
    // rows is 2^76, beyond a 64-bit size. In the depth case both views are fine on their own.
    const Bad cases[] = {
            {"null source", {nullptr, 1, 1, 4}, goodTarget},
            {"null target", good, {nullptr, 1, 1, 4}},
            {"zero width", {pixel, 0, 1, 4}, goodTarget},
            {"zero target height", good, {pixel, 1, 0, 4}},
            {"negative size", {pixel, -3, 1, 4}, goodTarget},
            {"row too short", {pixel, 2, 1, 4}, goodTarget},
            {"byte count overflows", {pixel, 1 << 20, 1 << 30, std::ptrdiff_t(1) << 46}, goodTarget},
            {"width too large", good, {pixel, 1 << 30, 1, std::ptrdiff_t(1) << 32}},
            {"depths differ", {pixel, 1, 1, 8, Depth::sixteen}, goodTarget},
            {"16-bit row too short", {pixel, 1, 1, 4, Depth::sixteen}, {pixel, 1, 1, 8, Depth::sixteen}},
    };
    // Nearest copies pixels instead of filtering them, so it is tried alongside a kernel filter to
    // show that both refuse the same arguments.
    for (const Bad &b : cases)
        for (const Filter filter : {Filter::lanczos3, Filter::nearest})
            EXPECT_FALSE(resize(b.source, b.target, filter)) << b.what;
}

} // namespace
} // namespace quorel::resample
