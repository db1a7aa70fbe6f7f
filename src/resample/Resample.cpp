#include "resample/Resample.h"

#include "resample/Checked.h"
#include "resample/Coefficients.h"
#include "resample/ResampleInternal.h"
#include "resample/RowOps.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace quorel::resample {

int processorCount()
{
    // Asked once: the C library reads it from /sys each time, which a sandboxed worker cannot.
    static const int count = std::max(1, int(std::thread::hardware_concurrency()));
    return count;
}

namespace detail {

namespace {

constexpr std::size_t cacheLine = 64;
// Above this, a horizontal-first ring of intermediate rows stops fitting any cache and we stream
// the vertical pass straight from the source instead.
constexpr std::size_t maxRingBytes = std::size_t(64) << 20;

bool validView(const void *pixels, int width, int height, std::ptrdiff_t rowBytes, Depth depth = Depth::eight)
{
    if (pixels == nullptr || width <= 0 || height <= 0 || width > INT_MAX / 16)
        return false;
    const std::size_t packedRow = std::size_t(width) * std::size_t(pixelBytes(depth));
    if (rowBytes < 0 || std::size_t(rowBytes) < packedRow)
        return false;
    std::size_t span = 0;
    return checkedMul(std::size_t(height - 1), std::size_t(rowBytes), span) && checkedAdd(span, packedRow, span)
           && span <= std::size_t(PTRDIFF_MAX);
}

const RowOps &chooseRowOps(Path path)
{
#if QUOREL_RESAMPLE_AVX2
    static const RowOps avx2{premultiplyAvx2, horizontalAvx2, verticalAvx2, verticalFromBytesAvx2, finishAvx2};
    if (path != Path::portable && avx2Available())
        return avx2;
#else
    (void)path;
#endif
    return portableRowOps();
}

const WideRowOps &chooseWideRowOps(Path path)
{
#if QUOREL_RESAMPLE_AVX2
    static const WideRowOps avx2{premultiplyWideAvx2, horizontalWideAvx2, verticalWideAvx2, verticalFromSamplesWideAvx2,
                                 finishWideAvx2};
    if (path != Path::portable && avx2Available())
        return avx2;
#else
    (void)path;
#endif
    return portableWideRowOps();
}

// What the row passes work in for each kind of row operations: the stored sample and the value summed.
template<class Ops>
struct Lanes;
template<>
struct Lanes<RowOps> {
    using Sample = std::uint8_t;
    using Value = float;
    static void verticalFromSource(const RowOps &ops, const Sample *const *rows, const float *weights, int count,
                                   Value *target, int pixels)
    {
        ops.verticalFromBytes(rows, weights, count, target, pixels);
    }
};
template<>
struct Lanes<WideRowOps> {
    using Sample = std::uint16_t;
    using Value = double;
    static void verticalFromSource(const WideRowOps &ops, const Sample *const *rows, const float *weights, int count,
                                   Value *target, int pixels)
    {
        ops.verticalFromSamples(rows, weights, count, target, pixels);
    }
};

// Bytes of one pixel's four summed values.
constexpr std::size_t valuePixelBytes(Depth depth)
{
    return 4 * (depth == Depth::sixteen ? sizeof(double) : sizeof(float));
}

// Splitting rows costs a thread start and, horizontal-first, re-filtering the rows two bands
// share; below roughly a million multiply-adds per band that outweighs the gain.
int resolveThreads(int requested, int rows, double work)
{
    const int wanted = std::clamp(requested > 0 ? requested : processorCount(), 1, 256);
    const int byRows = std::max(1, rows / 16);
    const int byWork = int(std::clamp(work / double(1 << 20), 1.0, 256.0));
    return std::min({wanted, byRows, byWork});
}

// Runs work(index, firstRow, endRow) over `threads` contiguous bands of rows, the calling thread
// taking the first. A thread that cannot be started has its band run here instead.
template<class Work>
void runBands(int rows, int threads, const Work &work)
{
    const auto bandStart = [&](int i) { return int(static_cast<long long>(rows) * i / threads); };
    std::vector<std::thread> pool;
    std::vector<int> leftOver;
    pool.reserve(std::size_t(threads));
    leftOver.reserve(std::size_t(threads));
    for (int i = 1; i < threads; ++i) {
        try {
            pool.emplace_back([&work, i, y0 = bandStart(i), y1 = bandStart(i + 1)] { work(i, y0, y1); });
        } catch (const std::system_error &) {
            leftOver.push_back(i);
        }
    }
    work(0, 0, bandStart(1));
    for (int i : leftOver)
        work(i, bandStart(i), bandStart(i + 1));
    for (std::thread &t : pool)
        t.join();
}

struct AlignedFree {
    void operator()(std::byte *p) const { ::operator delete[](p, std::align_val_t(cacheLine)); }
};
using AlignedBlock = std::unique_ptr<std::byte[], AlignedFree>;

// One worker's scratch: a single cache-line aligned block, every part starting on its own line
// so neighbouring workers never share one.
// The value rows hold floats or doubles, as the depth wants.
struct alignas(cacheLine) Scratch {
    AlignedBlock block;
    void *sourceRow = nullptr; // premultiplied source rows, or the vertical result at source width
    void *targetRow = nullptr; // result at target width before rounding
    void *ring = nullptr;      // horizontal-first: recent horizontally filtered rows
    int *ringRows = nullptr;   // which source row each ring slot holds
    const void **rowPointers = nullptr;
};

struct ScratchLayout {
    std::size_t sourceRow = 0, targetRow = 0, ring = 0, ringRows = 0, rowPointers = 0, total = 0;
};

bool planScratch(int sourceRows, int sourceWidth, int targetWidth, int ringSlots, int pointerSlots, Depth depth,
                 ScratchLayout &layout)
{
    const std::size_t valueBytes = valuePixelBytes(depth);
    std::size_t parts[5] = {};
    if (!checkedMul(std::size_t(sourceWidth), valueBytes, parts[0])
        || !checkedMul(parts[0], std::size_t(sourceRows), parts[0])
        || !checkedMul(std::size_t(targetWidth), valueBytes, parts[1])
        || !checkedMul(parts[1], std::size_t(ringSlots), parts[2])
        || !checkedMul(std::size_t(ringSlots), sizeof(int), parts[3])
        || !checkedMul(std::size_t(pointerSlots), sizeof(void *), parts[4]))
        return false;
    std::size_t offsets[5] = {};
    std::size_t total = 0;
    for (int i = 0; i < 5; ++i) {
        offsets[i] = total;
        std::size_t padded = 0;
        if (!checkedAdd(parts[i], cacheLine - 1, padded) || !checkedAdd(total, padded / cacheLine * cacheLine, total))
            return false;
    }
    layout = {offsets[0], offsets[1], offsets[2], offsets[3], offsets[4], total};
    return true;
}

Scratch makeScratch(const ScratchLayout &layout)
{
    Scratch s;
    s.block.reset(new (std::align_val_t(cacheLine)) std::byte[layout.total]);
    std::byte *base = s.block.get();
    s.sourceRow = base + layout.sourceRow;
    s.targetRow = base + layout.targetRow;
    s.ring = base + layout.ring;
    s.ringRows = reinterpret_cast<int *>(base + layout.ringRows);
    s.rowPointers = reinterpret_cast<const void **>(base + layout.rowPointers);
    // No ring slot holds a row yet.
    std::fill_n(s.ringRows, (layout.rowPointers - layout.ringRows) / sizeof(int), -1);
    return s;
}

// `target` holds target rows from `targetFirst` on.
template<class Ops>
struct Job {
    const ImageView &source;
    const MutableImageView &target;
    const AxisCoefficients &xs;
    const AxisCoefficients &ys;
    const Ops &ops;
    int targetFirst = 0;
    int sourceFirst = 0; // the source row `source.pixels` starts at

    const std::uint8_t *sourceRow(int y) const
    {
        return source.pixels + std::ptrdiff_t(y - sourceFirst) * source.rowBytes;
    }
    std::uint8_t *targetRow(int y) const { return target.pixels + std::ptrdiff_t(y - targetFirst) * target.rowBytes; }
};

// Horizontal-first fills the ring this many source rows at a time: the horizontal kernel spreads
// each weight once for all of them, and six rows' accumulators still fit in the vector registers.
constexpr int batchRows = 6;

int ringSlots(const AxisCoefficients &ys)
{
    // A batch may run batchRows - 1 rows past the window it was started for, and must not
    // evict any row of that window.
    return ys.stride + batchRows - 1;
}

// Filters each needed source row horizontally once into a small ring, then combines ring rows
// vertically. Wins when the target is narrower than the source. Rows the ring still holds from
// an earlier band of the same resize are used as they are.
template<class Ops>
void horizontalFirst(const Job<Ops> &job, Scratch &s, int y0, int y1)
{
    using Sample = typename Lanes<Ops>::Sample;
    using Value = typename Lanes<Ops>::Value;
    Value *const sourceRow = static_cast<Value *>(s.sourceRow);
    Value *const targetRow = static_cast<Value *>(s.targetRow);
    Value *const ring = static_cast<Value *>(s.ring);
    const int slots = ringSlots(job.ys);
    const std::size_t ringStride = std::size_t(job.target.width) * 4;
    const std::size_t sourceStride = std::size_t(job.source.width) * 4;
    int lastNeeded = 0;
    for (int y = y0; y < y1; ++y) {
        const Contributors c = job.ys.contributors[std::size_t(y)];
        lastNeeded = std::max(lastNeeded, c.first + c.count - 1);
    }
    // Premultiplies and filters rows from `first` on, up to a batch, stopping at a row already held.
    const auto fill = [&](int first) {
        const Value *sources[batchRows];
        Value *targets[batchRows];
        int n = 0;
        for (int r = first; r <= lastNeeded && n < batchRows; ++r, ++n) {
            const int slot = r % slots;
            if (n > 0 && s.ringRows[slot] == r)
                break;
            Value *premultiplied = sourceRow + std::size_t(n) * sourceStride;
            job.ops.premultiply(reinterpret_cast<const Sample *>(job.sourceRow(r)), premultiplied, job.source.width);
            sources[n] = premultiplied;
            targets[n] = ring + std::size_t(slot) * ringStride;
            s.ringRows[slot] = r;
        }
        job.ops.horizontal(sources, targets, n, job.target.width, job.xs);
    };
    const Value **rows = reinterpret_cast<const Value **>(s.rowPointers);
    for (int y = y0; y < y1; ++y) {
        const Contributors c = job.ys.contributors[std::size_t(y)];
        for (int k = 0; k < c.count; ++k) {
            const int r = c.first + k;
            const int slot = r % slots;
            if (s.ringRows[slot] != r)
                fill(r);
            rows[k] = ring + std::size_t(slot) * ringStride;
        }
        job.ops.vertical(rows, job.ys.weights.data() + std::size_t(y) * std::size_t(job.ys.stride), c.count, targetRow,
                         job.target.width);
        job.ops.finish(targetRow, reinterpret_cast<Sample *>(job.targetRow(y)), job.target.width);
    }
}

// Combines source rows vertically (premultiplying on the fly), then filters that one row
// horizontally. Needs no ring; wins when the target is wider than the source.
template<class Ops>
void verticalFirst(const Job<Ops> &job, Scratch &s, int y0, int y1)
{
    using Sample = typename Lanes<Ops>::Sample;
    using Value = typename Lanes<Ops>::Value;
    Value *sourceRow = static_cast<Value *>(s.sourceRow);
    Value *targetRow = static_cast<Value *>(s.targetRow);
    const Sample **rows = reinterpret_cast<const Sample **>(s.rowPointers);
    for (int y = y0; y < y1; ++y) {
        const Contributors c = job.ys.contributors[std::size_t(y)];
        for (int k = 0; k < c.count; ++k)
            rows[k] = reinterpret_cast<const Sample *>(job.sourceRow(c.first + k));
        Lanes<Ops>::verticalFromSource(job.ops, rows,
                                       job.ys.weights.data() + std::size_t(y) * std::size_t(job.ys.stride), c.count,
                                       sourceRow, job.source.width);
        const Value *const from = sourceRow;
        job.ops.horizontal(&from, &targetRow, 1, job.target.width, job.xs);
        job.ops.finish(targetRow, reinterpret_cast<Sample *>(job.targetRow(y)), job.target.width);
    }
}

// Source rows arriving in order from a reader thread, in bands held in a small ring. The
// filtering side announces the lowest row it may still touch; the reader refills a band's slot
// only once the filtering side has moved past it.
class StreamedRows {
public:
    static constexpr int bandRows = 32;
    static constexpr int slots = 3; // a batch may span two bands; the third is being read

    StreamedRows(int width, int height, Depth depth, const RowSupplier &supply)
        : m_rowBytes(std::size_t(width) * std::size_t(pixelBytes(depth)))
        , m_height(height)
        , m_supply(supply)
        , m_buffer(std::size_t(slots) * bandRows * m_rowBytes)
    {
        // A source the ring holds whole is read here at once: for so few rows, starting a reader
        // costs more than reading beside the filtering gains.
        if (height <= slots * bandRows)
            read();
        else
            m_reader = std::thread([this] { read(); });
    }
    ~StreamedRows()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_reader.joinable())
            m_reader.join();
    }

    // Rows below `row` are no longer needed.
    void release(int row)
    {
        {
            std::lock_guard lock(m_mutex);
            m_lowestBand = std::max(m_lowestBand, row / bandRows);
        }
        m_changed.notify_all();
    }

    // Waits for `row`; null when reading failed.
    const std::uint8_t *row(int row)
    {
        const int band = row / bandRows;
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_bandsRead > band || m_failed; });
        if (m_failed && m_bandsRead <= band)
            return nullptr;
        return m_buffer.data() + (std::size_t(band % slots) * bandRows + std::size_t(row % bandRows)) * m_rowBytes;
    }

private:
    void read()
    {
        const int bands = (m_height + bandRows - 1) / bandRows;
        for (int band = 0; band < bands; ++band) {
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return band < m_lowestBand + slots || m_stop; });
                if (m_stop)
                    return;
            }
            const int first = band * bandRows;
            std::uint8_t *slot = m_buffer.data() + std::size_t(band % slots) * bandRows * m_rowBytes;
            bool ok = false;
            try {
                ok = m_supply(first, std::min(bandRows, m_height - first), slot);
            } catch (...) {
                ok = false;
            }
            {
                std::lock_guard lock(m_mutex);
                if (ok)
                    m_bandsRead = band + 1;
                else
                    m_failed = true;
            }
            m_changed.notify_all();
            if (!ok)
                return;
        }
    }

    const std::size_t m_rowBytes;
    const int m_height;
    const RowSupplier &m_supply;
    std::vector<std::uint8_t> m_buffer;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_bandsRead = 0;
    int m_lowestBand = 0;
    bool m_failed = false;
    bool m_stop = false;
    std::thread m_reader;
};

// horizontalFirst over rows that arrive in order; the same operations in the same order.
template<class Ops>
bool horizontalFirstStreamed(const AxisCoefficients &xs, const AxisCoefficients &ys, const Ops &ops, int sourceWidth,
                             StreamedRows &input, const MutableImageView &target, Scratch &s)
{
    using Sample = typename Lanes<Ops>::Sample;
    using Value = typename Lanes<Ops>::Value;
    Value *const sourceRow = static_cast<Value *>(s.sourceRow);
    Value *const targetRow = static_cast<Value *>(s.targetRow);
    Value *const ring = static_cast<Value *>(s.ring);
    const int slots = ringSlots(ys);
    const std::size_t ringStride = std::size_t(target.width) * 4;
    const std::size_t sourceStride = std::size_t(sourceWidth) * 4;
    std::fill_n(s.ringRows, slots, -1);
    int lastNeeded = 0;
    for (int y = 0; y < target.height; ++y) {
        const Contributors c = ys.contributors[std::size_t(y)];
        lastNeeded = std::max(lastNeeded, c.first + c.count - 1);
    }
    const auto fill = [&](int first) {
        input.release(first);
        const Value *sources[batchRows];
        Value *targets[batchRows];
        int n = 0;
        for (int r = first; r <= lastNeeded && n < batchRows; ++r, ++n) {
            const int slot = r % slots;
            if (n > 0 && s.ringRows[slot] == r)
                break;
            const std::uint8_t *row = input.row(r);
            if (row == nullptr)
                return false;
            Value *premultiplied = sourceRow + std::size_t(n) * sourceStride;
            ops.premultiply(reinterpret_cast<const Sample *>(row), premultiplied, sourceWidth);
            sources[n] = premultiplied;
            targets[n] = ring + std::size_t(slot) * ringStride;
            s.ringRows[slot] = r;
        }
        ops.horizontal(sources, targets, n, target.width, xs);
        return true;
    };
    const Value **rows = reinterpret_cast<const Value **>(s.rowPointers);
    for (int y = 0; y < target.height; ++y) {
        const Contributors c = ys.contributors[std::size_t(y)];
        for (int k = 0; k < c.count; ++k) {
            const int r = c.first + k;
            const int slot = r % slots;
            if (s.ringRows[slot] != r && !fill(r))
                return false;
            rows[k] = ring + std::size_t(slot) * ringStride;
        }
        ops.vertical(rows, ys.weights.data() + std::size_t(y) * std::size_t(ys.stride), c.count, targetRow,
                     target.width);
        ops.finish(targetRow, reinterpret_cast<Sample *>(target.pixels + std::ptrdiff_t(y) * target.rowBytes),
                   target.width);
    }
    return true;
}

// Pixel-centre sampling: exact copies, no arithmetic on values.
int nearestIndex(int i, int sourceSize, int targetSize)
{
    const long long s = ((2LL * i + 1) * sourceSize) / (2LL * targetSize);
    return int(std::min<long long>(s, sourceSize - 1));
}

std::vector<int> nearestColumns(int sourceWidth, int targetWidth)
{
    std::vector<int> columns(static_cast<std::size_t>(targetWidth));
    for (int x = 0; x < targetWidth; ++x)
        columns[std::size_t(x)] = nearestIndex(x, sourceWidth, targetWidth);
    return columns;
}

// Target rows [y0, y1) of a point-sampled resize to `targetHeight` rows, into `target` holding
// rows from `targetFirst` on, from `source` holding rows from `sourceFirst` on.
void nearestRows(const ImageView &source, int sourceFirst, const std::vector<int> &columns, int targetHeight,
                 const MutableImageView &target, int targetFirst, int y0, int y1)
{
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t *in =
                source.pixels
                + std::ptrdiff_t(nearestIndex(y, source.height, targetHeight) - sourceFirst) * source.rowBytes;
        std::uint8_t *out = target.pixels + std::ptrdiff_t(y - targetFirst) * target.rowBytes;
        if (source.depth == Depth::sixteen) {
            for (std::size_t x = 0; x < columns.size(); ++x)
                std::memcpy(out + 8 * x, in + 8 * std::size_t(columns[x]), 8);
            continue;
        }
        for (std::size_t x = 0; x < columns.size(); ++x)
            std::memcpy(out + 4 * x, in + 4 * columns[x], 4);
    }
}

double nearestCost(int targetWidth, int targetRows)
{
    return double(targetWidth) * double(targetRows) * 4.0;
}

bool resizeNearest(const ImageView &source, const MutableImageView &target, int requestedThreads)
{
    const std::vector<int> columns = nearestColumns(source.width, target.width);
    const int threads = resolveThreads(requestedThreads, target.height, nearestCost(target.width, target.height));
    runBands(target.height, threads,
             [&](int, int y0, int y1) { nearestRows(source, 0, columns, target.height, target, 0, y0, y1); });
    return true;
}

// What a filtered resize works out once: the axes' weights, the order of the passes, the scratch
// each worker needs and the work in multiply-adds.
struct FilteredPlan {
    AxisCoefficients xs;
    AxisCoefficients ys;
    Order order = Order::verticalFirst;
    ScratchLayout layout;
    double cost = 0;
    Depth depth = Depth::eight;
    const RowOps *ops = nullptr;
    const WideRowOps *wideOps = nullptr;
};

// Target rows [y0, y1) in the plan's order and at its depth.
void runFiltered(const FilteredPlan &plan, const ImageView &source, const MutableImageView &target, Scratch &s,
                 int targetFirst, int sourceFirst, int y0, int y1)
{
    if (plan.depth == Depth::sixteen) {
        const Job<WideRowOps> job{source, target, plan.xs, plan.ys, *plan.wideOps, targetFirst, sourceFirst};
        if (plan.order == Order::horizontalFirst)
            horizontalFirst(job, s, y0, y1);
        else
            verticalFirst(job, s, y0, y1);
        return;
    }
    const Job<RowOps> job{source, target, plan.xs, plan.ys, *plan.ops, targetFirst, sourceFirst};
    if (plan.order == Order::horizontalFirst)
        horizontalFirst(job, s, y0, y1);
    else
        verticalFirst(job, s, y0, y1);
}

bool planFiltered(const ImageView &source, int targetWidth, int targetHeight, Filter filter, const Options &options,
                  FilteredPlan &plan)
{
    if (!buildAxis(source.width, targetWidth, filter, plan.xs)
        || !buildAxis(source.height, targetHeight, filter, plan.ys))
        return false;
    const AxisCoefficients &xs = plan.xs;
    const AxisCoefficients &ys = plan.ys;
    // Multiply-adds of each order, counting a premultiply like one: horizontal-first premultiplies
    // each source pixel once, vertical-first every time a tap reads it.
    const double targetPixels = double(targetWidth) * double(targetHeight);
    const double horizontalFirstCost = double(source.width) * double(source.height)
                                       + double(source.height) * double(targetWidth) * xs.stride
                                       + targetPixels * ys.stride;
    const double verticalFirstCost =
            1.5 * double(targetHeight) * double(source.width) * ys.stride + targetPixels * xs.stride;
    std::size_t ringBytes = 0;
    const bool ringFits =
            checkedMul(std::size_t(targetWidth) * valuePixelBytes(source.depth), std::size_t(ringSlots(ys)), ringBytes)
            && ringBytes <= maxRingBytes;
    plan.order = options.order;
    if (plan.order == Order::automatic)
        plan.order =
                ringFits && horizontalFirstCost <= verticalFirstCost ? Order::horizontalFirst : Order::verticalFirst;
    const bool ring = plan.order == Order::horizontalFirst;
    if (!planScratch(ring ? batchRows : 1, source.width, targetWidth, ring ? ringSlots(ys) : 0, ys.stride, source.depth,
                     plan.layout))
        return false;
    plan.cost = ring ? horizontalFirstCost : verticalFirstCost;
    plan.depth = source.depth;
    plan.ops = &chooseRowOps(options.path);
    plan.wideOps = &chooseWideRowOps(options.path);
    return true;
}

} // namespace

bool avx2Available()
{
#if QUOREL_RESAMPLE_AVX2
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

bool resizeWith(const ImageView &source, const MutableImageView &target, Filter filter, const Options &options)
{
    if (!validView(source.pixels, source.width, source.height, source.rowBytes, source.depth)
        || !validView(target.pixels, target.width, target.height, target.rowBytes, target.depth)
        || source.depth != target.depth)
        return false;
    if (filter == Filter::nearest)
        return resizeNearest(source, target, options.threads);

    FilteredPlan plan;
    if (!planFiltered(source, target.width, target.height, filter, options, plan))
        return false;
    const int threads = resolveThreads(options.threads, target.height, plan.cost);
    // All allocation happens here, before any worker starts.
    std::vector<Scratch> scratch;
    scratch.reserve(std::size_t(threads));
    for (int i = 0; i < threads; ++i)
        scratch.push_back(makeScratch(plan.layout));

    runBands(target.height, threads, [&](int index, int y0, int y1) {
        runFiltered(plan, source, target, scratch[std::size_t(index)], 0, 0, y0, y1);
    });
    return true;
}

} // namespace detail

bool resize(const ImageView &source, const MutableImageView &target, Filter filter, int threads)
{
    return detail::resizeWith(source, target, filter, detail::Options{threads});
}

bool resizeStreamed(int sourceWidth, int sourceHeight, const RowSupplier &supply, const MutableImageView &target,
                    Filter filter)
{
    using namespace detail;
    const std::uint8_t probe = 0;
    // The source's own rows are never addressed as one block; only its size needs to be sane.
    const Depth depth = target.depth;
    if (filter == Filter::nearest || !supply
        || !validView(&probe, sourceWidth, 1, std::ptrdiff_t(sourceWidth) * pixelBytes(depth), depth)
        || sourceHeight <= 0 || !validView(target.pixels, target.width, target.height, target.rowBytes, depth))
        return false;
    AxisCoefficients xs;
    AxisCoefficients ys;
    if (!buildAxis(sourceWidth, target.width, filter, xs) || !buildAxis(sourceHeight, target.height, filter, ys))
        return false;
    ScratchLayout layout;
    if (!planScratch(batchRows, sourceWidth, target.width, ringSlots(ys), ys.stride, depth, layout))
        return false;
    Scratch scratch = makeScratch(layout);
    StreamedRows input(sourceWidth, sourceHeight, depth, supply);
    if (depth == Depth::sixteen)
        return horizontalFirstStreamed(xs, ys, chooseWideRowOps(Path::automatic), sourceWidth, input, target, scratch);
    return horizontalFirstStreamed(xs, ys, chooseRowOps(Path::automatic), sourceWidth, input, target, scratch);
}

struct BandResampler::Plan {
    ImageView source; // pixels null when the rows come from `supply`
    RowSupplier supply;
    int width = 0;
    int height = 0;
    bool nearest = false;
    std::vector<int> columns; // point sampling: the source column of each target column
    detail::FilteredPlan filtered;
    // Scratch sets not in use, each with the thread that used it last; a call takes one (or makes
    // one) and puts it back. A thread gets its own set back when it can: its ring still holds the
    // rows its previous band filtered, which the next band in order starts with.
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::unique_ptr<detail::Scratch>>> spare;
    std::vector<std::vector<std::uint8_t>> spareRows; // buffers for supplied source rows

    std::unique_ptr<detail::Scratch> borrow()
    {
        {
            std::lock_guard lock(mutex);
            if (!spare.empty()) {
                auto own = std::find_if(spare.begin(), spare.end(),
                                        [](const auto &entry) { return entry.first == std::this_thread::get_id(); });
                if (own == spare.end())
                    own = spare.end() - 1;
                std::unique_ptr<detail::Scratch> s = std::move(own->second);
                spare.erase(own);
                return s;
            }
        }
        try {
            return std::make_unique<detail::Scratch>(detail::makeScratch(filtered.layout));
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }

    void giveBack(std::unique_ptr<detail::Scratch> s)
    {
        std::lock_guard lock(mutex);
        spare.emplace_back(std::this_thread::get_id(), std::move(s));
    }

    // The source rows target rows [y0, y1) read, as [first, end).
    std::pair<int, int> sourceRange(int y0, int y1) const
    {
        if (nearest)
            return {detail::nearestIndex(y0, source.height, height),
                    detail::nearestIndex(y1 - 1, source.height, height) + 1};
        int first = source.height;
        int end = 0;
        for (int y = y0; y < y1; ++y) {
            const detail::Contributors c = filtered.ys.contributors[std::size_t(y)];
            first = std::min(first, c.first);
            end = std::max(end, c.first + c.count);
        }
        return {first, std::max(first, end)};
    }
};

BandResampler::BandResampler(const ImageView &source, int targetWidth, int targetHeight, Filter filter)
    : BandResampler(source, {}, targetWidth, targetHeight, filter)
{
}

BandResampler::BandResampler(int sourceWidth, int sourceHeight, RowSupplier supply, int targetWidth, int targetHeight,
                             Filter filter, Depth depth)
    : BandResampler(
            ImageView{nullptr, sourceWidth, sourceHeight, std::ptrdiff_t(sourceWidth) * pixelBytes(depth), depth},
            std::move(supply), targetWidth, targetHeight, filter)
{
}

BandResampler::BandResampler(const ImageView &source, RowSupplier supply, int targetWidth, int targetHeight,
                             Filter filter)
{
    using namespace detail;
    const std::uint8_t probe = 0;
    // Supplied rows are never addressed as one block; only the source's size needs to be sane.
    if (!validView(supply ? &probe : source.pixels, source.width, supply ? 1 : source.height, source.rowBytes,
                   source.depth)
        || source.height <= 0 || !validView(&probe, targetWidth, 1, std::ptrdiff_t(targetWidth) * 4)
        || targetHeight <= 0)
        return;
    auto plan = std::make_unique<Plan>();
    plan->source = source;
    plan->supply = std::move(supply);
    plan->width = targetWidth;
    plan->height = targetHeight;
    plan->nearest = filter == Filter::nearest;
    if (plan->nearest)
        plan->columns = nearestColumns(source.width, targetWidth);
    else if (!planFiltered(source, targetWidth, targetHeight, filter, Options{}, plan->filtered))
        return;
    m_plan = std::move(plan);
}

BandResampler::~BandResampler() = default;

bool BandResampler::valid() const
{
    return m_plan != nullptr;
}

int BandResampler::width() const
{
    return m_plan ? m_plan->width : 0;
}

int BandResampler::height() const
{
    return m_plan ? m_plan->height : 0;
}

bool BandResampler::fill(int firstRow, const MutableImageView &rows, int threads) const
{
    using namespace detail;
    if (!m_plan || !validView(rows.pixels, rows.width, rows.height, rows.rowBytes, rows.depth)
        || rows.width != m_plan->width || rows.depth != m_plan->source.depth || firstRow < 0
        || firstRow > m_plan->height - rows.height)
        return false;
    Plan &plan = *m_plan;
    // Supplied sources: the rows this band reads are fetched first, into a buffer from the pool.
    ImageView source = plan.source;
    int sourceFirst = 0;
    std::vector<std::uint8_t> sourceRows;
    const auto giveBackRows = [&] {
        if (sourceRows.capacity() == 0)
            return;
        std::lock_guard lock(plan.mutex);
        plan.spareRows.push_back(std::move(sourceRows));
    };
    if (plan.supply) {
        const auto [first, end] = plan.sourceRange(firstRow, firstRow + rows.height);
        {
            std::lock_guard lock(plan.mutex);
            if (!plan.spareRows.empty()) {
                sourceRows = std::move(plan.spareRows.back());
                plan.spareRows.pop_back();
            }
        }
        try {
            sourceRows.resize(std::size_t(end - first) * std::size_t(source.rowBytes));
        } catch (const std::bad_alloc &) {
            return false;
        }
        if (!plan.supply(first, end - first, sourceRows.data())) {
            giveBackRows();
            return false;
        }
        source.pixels = sourceRows.data();
        sourceFirst = first;
    }
    if (plan.nearest) {
        const int bandThreads = resolveThreads(threads, rows.height, nearestCost(plan.width, rows.height));
        runBands(rows.height, bandThreads, [&](int, int y0, int y1) {
            nearestRows(source, sourceFirst, plan.columns, plan.height, rows, firstRow, firstRow + y0, firstRow + y1);
        });
        giveBackRows();
        return true;
    }
    const int bandThreads = resolveThreads(threads, rows.height, plan.filtered.cost * rows.height / plan.height);
    std::vector<std::unique_ptr<Scratch>> scratch;
    scratch.reserve(std::size_t(bandThreads));
    for (int i = 0; i < bandThreads; ++i) {
        scratch.push_back(plan.borrow());
        if (!scratch.back()) {
            scratch.pop_back();
            break;
        }
    }
    bool ok = !scratch.empty() && int(scratch.size()) == bandThreads;
    if (ok) {
        runBands(rows.height, bandThreads, [&](int index, int y0, int y1) {
            runFiltered(plan.filtered, source, rows, *scratch[std::size_t(index)], firstRow, sourceFirst, firstRow + y0,
                        firstRow + y1);
        });
    }
    for (std::unique_ptr<Scratch> &s : scratch)
        plan.giveBack(std::move(s));
    giveBackRows();
    return ok;
}

} // namespace quorel::resample
