#include "codec/PngWriter.h"
#include "resample/Resample.h"

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace quorel::codec {

namespace {

enum FilterType : std::uint8_t { filterNone, filterSub, filterUp, filterAverage, filterPaeth, filterCount };

// Some consecutive rows of the image: row `first` starts at `pixels`.
struct RowWindow {
    const std::uint8_t *pixels = nullptr;
    int width = 0;
    int first = 0;
    std::ptrdiff_t rowBytes = 0;

    const std::uint8_t *row(int y) const { return pixels + std::ptrdiff_t(y - first) * rowBytes; }
};

// Makes rows [firstRow, endRow) readable through `window`, filling `buffer` when they have to be
// made first. May run on several threads at once, each with its own buffer.
using WindowSource =
        std::function<bool(int firstRow, int endRow, std::vector<std::uint8_t> &buffer, RowWindow &window)>;

// 16-bit samples, as the machine holds them, into PNG's big-endian order, `bands` of every four.
void packWideRow(const std::uint8_t *in, int width, int bands, std::uint8_t *out)
{
    for (int x = 0; x < width; ++x) {
        for (int c = 0; c < bands; ++c) {
            std::uint16_t v;
            std::memcpy(&v, in + 8 * std::size_t(x) + 2 * std::size_t(c), 2);
            out[0] = std::uint8_t(v >> 8);
            out[1] = std::uint8_t(v);
            out += 2;
        }
    }
}

// Packs row `y` into `out` as `bands` samples of `sampleBytes` per pixel.
void packRow(const RowWindow &source, int y, int bands, int sampleBytes, std::uint8_t *out)
{
    const std::uint8_t *in = source.row(y);
    if (sampleBytes == 2) {
        packWideRow(in, source.width, bands, out);
        return;
    }
    if (bands == 4) {
        std::memcpy(out, in, std::size_t(source.width) * 4);
        return;
    }
    for (int x = 0; x < source.width; ++x) {
        out[3 * x] = in[4 * x];
        out[3 * x + 1] = in[4 * x + 1];
        out[3 * x + 2] = in[4 * x + 2];
    }
}

inline unsigned magnitude(std::uint8_t v)
{
    return v < 128 ? v : 256u - v;
}

inline std::uint8_t paethPredictor(int a, int b, int c)
{
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    return std::uint8_t((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

// Filters bytes [from, length) of `row` five ways, adding each version's sum of absolute signed
// values to `sums`. `row` and `above` are unfiltered; from >= bpp.
void filterBytes(const std::uint8_t *row, const std::uint8_t *above, int from, int length, int bpp,
                 std::uint8_t *const *out, std::uint64_t *sums)
{
    int x = from;
#if defined(__SSE2__)
    // On encoding every predictor reads only unfiltered bytes, so sixteen bytes go at once.
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i total[filterCount] = {zero, zero, zero, zero, zero};
    const auto magnitudes = [&](__m128i v) { return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero); };
    const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    // Paeth on eight 16-bit lanes.
    const auto paeth8 = [&](__m128i a, __m128i b, __m128i c) {
        const __m128i bc = _mm_sub_epi16(b, c);
        const __m128i ac = _mm_sub_epi16(a, c);
        const __m128i pa = abs16(bc);
        const __m128i pb = abs16(ac);
        const __m128i pc = abs16(_mm_add_epi16(bc, ac));
        // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
        const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i notB = _mm_cmpgt_epi16(pb, pc);
        const __m128i bOrC = _mm_or_si128(_mm_and_si128(notB, c), _mm_andnot_si128(notB, b));
        return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
    };
    for (; x + 16 <= length; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x - bpp));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(above + x));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(above + x - bpp));
        // floor((a + b) / 2): the rounding-up average minus the carry of the lowest bit.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        const __m128i predicted = _mm_packus_epi16(
                paeth8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero)),
                paeth8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero)));
        const __m128i results[filterCount] = {v, _mm_sub_epi8(v, a), _mm_sub_epi8(v, b), _mm_sub_epi8(v, mean),
                                              _mm_sub_epi8(v, predicted)};
        for (int f = 0; f < filterCount; ++f) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out[f] + x), results[f]);
            total[f] = _mm_add_epi64(total[f], magnitudes(results[f]));
        }
    }
    for (int f = 0; f < filterCount; ++f) {
        alignas(16) std::uint64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes), total[f]);
        sums[f] += lanes[0] + lanes[1];
    }
#endif
    for (; x < length; ++x) {
        const int a = row[x - bpp];
        const int b = above[x];
        const int c = above[x - bpp];
        const int v = row[x];
        const std::uint8_t results[filterCount] = {std::uint8_t(v), std::uint8_t(v - a), std::uint8_t(v - b),
                                                   std::uint8_t(v - ((a + b) >> 1)),
                                                   std::uint8_t(v - paethPredictor(a, b, c))};
        for (int f = 0; f < filterCount; ++f) {
            out[f][x] = results[f];
            sums[f] += magnitude(results[f]);
        }
    }
}

// Fills the five filtered versions of `row` (given the unfiltered row above, zeros for the first)
// and returns the filter whose output has the smallest sum of absolute signed values.
int filterRow(const std::uint8_t *row, const std::uint8_t *above, int length, int bpp, std::uint8_t *const *out)
{
    std::uint64_t sums[filterCount] = {};
    for (int x = 0; x < bpp && x < length; ++x) {
        const int b = above[x];
        const std::uint8_t results[filterCount] = {row[x], row[x], std::uint8_t(row[x] - b),
                                                   std::uint8_t(row[x] - (b >> 1)), std::uint8_t(row[x] - b)};
        for (int f = 0; f < filterCount; ++f) {
            out[f][x] = results[f];
            sums[f] += magnitude(results[f]);
        }
    }
    filterBytes(row, above, bpp, length, bpp, out, sums);
    int best = filterNone;
    for (int f = 1; f < filterCount; ++f) {
        if (sums[f] < sums[best])
            best = f;
    }
    return best;
}

// How rows become deflate data: a fixed filter or the adaptive choice, and zlib's settings.
struct Method {
    int filter = -1; // -1: per row, the smallest sum of absolute values
    int level = 1;
    int strategy = Z_RLE;
};

// Makes rows [firstRow, endRow) readable through the window.
using WindowFetch = std::function<bool(int firstRow, int endRow, RowWindow &window)>;

// Rows are fetched this many at a time while a band is deflated, so a worker holds a few of them,
// not the band.
constexpr int kFetchRows = 8;

// A deflate stream per thread, reset for each use: a fresh one costs half a megabyte of pages
// that the kernel must fault in and zero, which for a small image is most of the encoding.
struct ThreadDeflater {
    z_stream zs{};
    bool ready = false;
    void release()
    {
        if (ready)
            deflateEnd(&zs);
        zs = z_stream{};
        ready = false;
    }
    ~ThreadDeflater() { release(); }
};
thread_local ThreadDeflater t_deflater;

// Past this many filtered bytes a band's deflating dwarfs a stream's set-up, and a kept stream
// would only add to the peak memory of a large write while its thread waits for rows.
constexpr std::size_t kKeepStreamBelowBytes = std::size_t(64) << 10;

// Null when zlib cannot have its memory.
z_stream *threadDeflater(const Method &method)
{
    ThreadDeflater &deflater = t_deflater;
    if (!deflater.ready) {
        // Raw deflate: the zlib header and checksum are written once for the whole stream.
        if (deflateInit2(&deflater.zs, method.level, Z_DEFLATED, -15, 9, method.strategy) != Z_OK)
            return nullptr;
        deflater.ready = true;
    } else if (deflateReset(&deflater.zs) != Z_OK) {
        return nullptr;
    }
    // Right after a reset nothing is pending, so this only sets the level and strategy.
    if (deflateParams(&deflater.zs, method.level, method.strategy) != Z_OK)
        return nullptr;
    return &deflater.zs;
}

// Rows [firstRow, endRow) filtered and deflated as raw deflate data appended to `deflated`; the
// last piece of a stream ends it, any other ends on a byte boundary (sync flush) so the next
// piece can follow directly. Adds the filtered bytes to `adler`. The rows, and the one above
// them, come from `fetch` a few at a time.
bool deflateRows(const WindowFetch &fetch, int width, int bands, int sampleBytes, int firstRow, int endRow,
                 const Method &method, bool last, std::vector<std::uint8_t> &deflated, uLong &adler)
{
    // The filters work on bytes, comparing each with the same byte of the pixel before.
    const int pixelBytes = bands * sampleBytes;
    const int length = width * pixelBytes;
    std::vector<std::uint8_t> scratch(std::size_t(length) * (2 + filterCount));
    std::uint8_t *above = scratch.data();
    std::uint8_t *row = above + length;
    std::uint8_t *filtered[filterCount];
    for (int f = 0; f < filterCount; ++f)
        filtered[f] = row + std::size_t(length) * std::size_t(1 + f);
    // The filter type byte followed by the chosen row, as the stream holds it.
    std::vector<std::uint8_t> line(std::size_t(length) + 1);

    RowWindow source;
    if (!fetch(std::max(0, firstRow - 1), std::min(endRow, firstRow + kFetchRows), source))
        return false;
    int fetchedEnd = std::min(endRow, firstRow + kFetchRows);
    if (firstRow > 0)
        packRow(source, firstRow - 1, bands, sampleBytes, above);
    else
        std::memset(above, 0, std::size_t(length));

    z_stream *stream = threadDeflater(method);
    if (!stream)
        return false;
    z_stream &zs = *stream;
    // Output grows as it comes: sizing it for the worst case up front would touch as much memory as
    // the raw image.
    std::uint8_t piece[1 << 16];
    const auto pump = [&](int flush) {
        int status = Z_OK;
        do {
            zs.next_out = piece;
            zs.avail_out = sizeof piece;
            status = deflate(&zs, flush);
            if (status == Z_STREAM_ERROR)
                return false;
            deflated.insert(deflated.end(), piece, piece + (sizeof piece - zs.avail_out));
        } while (zs.avail_out == 0);
        return zs.avail_in == 0 && (flush != Z_FINISH || status == Z_STREAM_END);
    };

    bool ok = true;
    for (int y = firstRow; y < endRow && ok; ++y) {
        if (y == fetchedEnd) {
            fetchedEnd = std::min(endRow, y + kFetchRows);
            if (!fetch(y, fetchedEnd, source)) {
                ok = false;
                break;
            }
        }
        packRow(source, y, bands, sampleBytes, row);
        const int best = filterRow(row, above, length, pixelBytes, filtered);
        const int chosen = method.filter >= 0 ? method.filter : best;
        line[0] = std::uint8_t(chosen);
        std::memcpy(line.data() + 1, filtered[chosen], std::size_t(length));
        adler = adler32(adler, line.data(), uInt(length + 1));
        zs.next_in = line.data();
        zs.avail_in = uInt(length + 1);
        const bool final = y + 1 == endRow;
        ok = pump(final ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH);
        std::swap(above, row);
    }
    if (std::size_t(endRow - firstRow) * std::size_t(length + 1) >= kKeepStreamBelowBytes)
        t_deflater.release();
    return ok;
}

// Photos compress best with the adaptive filter and run-length matching, which is also the
// fastest zlib mode; smooth enlargements with the Up filter (rows repeat their neighbours'
// steps); flat artwork with real string matching. Compressing a few sample bands each way
// decides, for a few percent of the whole cost.
Method chooseMethod(int width, int height, const WindowSource &rows, int bands, int sampleBytes, bool &ok)
{
    ok = true;
    static const Method candidates[] = {
            {-1, 1, Z_RLE}, {filterUp, 1, Z_RLE}, {-1, 4, Z_DEFAULT_STRATEGY}, {filterNone, 4, Z_DEFAULT_STRATEGY}};
    // Many short samples, so sparse detail (a line of text on a blank page) is seen.
    constexpr int samples = 8;
    const int sampleRows = std::clamp(height / 128, 2, 8);
    if (height < 2 * samples * sampleRows)
        return candidates[0];
    // The sample bands, each with the row above it, fetched once for all the candidates.
    std::vector<std::uint8_t> buffers[samples];
    RowWindow windows[samples];
    int firsts[samples];
    for (int i = 0; i < samples; ++i) {
        firsts[i] = int((long long)(height - sampleRows) * (2 * i + 1) / (2 * samples));
        if (!rows(std::max(0, firsts[i] - 1), firsts[i] + sampleRows, buffers[i], windows[i])) {
            ok = false;
            return candidates[0];
        }
    }
    std::vector<std::uint8_t> scratch;
    const auto sampledSize = [&](const Method &method) {
        std::size_t size = 0;
        for (int i = 0; i < samples; ++i) {
            uLong unused = 1;
            scratch.clear();
            const WindowFetch held = [&](int, int, RowWindow &window) {
                window = windows[i];
                return true;
            };
            deflateRows(held, width, bands, sampleBytes, firsts[i], firsts[i] + sampleRows, method, true, scratch,
                        unused);
            size += scratch.size();
        }
        return size;
    };
    const std::size_t runLength[2] = {sampledSize(candidates[0]), sampledSize(candidates[1])};
    std::size_t best = runLength[0] <= runLength[1] ? 0 : 1;
    std::size_t bestSize = runLength[best];
    // String matching costs several times the run-length mode: worth it for a clear gain, and on
    // data that compresses very well anyway (flat artwork), where it is cheap, short samples
    // understate what matching across rows finds, and unfiltered rows often do best.
    const std::size_t sampledBytes =
            std::size_t(samples * sampleRows) * (std::size_t(width) * std::size_t(bands * sampleBytes) + 1);
    const bool flat = bestSize * 16 < sampledBytes;
    for (std::size_t index = 2; index < (flat ? 4u : 3u); ++index) {
        const std::size_t size = sampledSize(candidates[index]);
        if (flat ? size < bestSize : size * 10 < bestSize * 9) {
            best = index;
            bestSize = size;
        }
    }
    return candidates[best];
}

// One band of rows deflated as part of a larger stream.
struct Band {
    int firstRow = 0;
    int endRow = 0;
    std::vector<std::uint8_t> deflated;
    uLong adler = 1;
    std::size_t rawBytes = 0;
    bool ok = false;
    bool done = false;
};

void appendBigEndian(std::vector<char> &out, std::uint32_t value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.insert(out.end(), bytes, bytes + 4);
}

// Appends a whole chunk; the chunk's data is copied, so keep it small.
void appendChunk(std::vector<char> &out, const char type[4], const std::uint8_t *data, std::size_t length)
{
    appendBigEndian(out, std::uint32_t(length));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (length > 0)
        out.insert(out.end(), reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + length);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(out.data() + start), uInt(length + 4));
    appendBigEndian(out, std::uint32_t(crc));
}

// Hands one chunk to `sink` without copying its data.
bool sinkChunk(const PngSink &sink, const char type[4], const std::uint8_t *data, std::size_t length)
{
    std::vector<char> head;
    appendBigEndian(head, std::uint32_t(length));
    head.insert(head.end(), type, type + 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    if (length > 0)
        crc = crc32(crc, data, uInt(length));
    std::vector<char> tail;
    appendBigEndian(tail, std::uint32_t(crc));
    return sink(head.data(), head.size()) && (length == 0 || sink(reinterpret_cast<const char *>(data), length))
           && sink(tail.data(), tail.size());
}

void appendIccChunk(std::vector<char> &out, const QByteArray &profile)
{
    uLongf bound = compressBound(uLong(profile.size()));
    std::vector<std::uint8_t> data(sizeof("ICC Profile") + 1 + bound);
    std::memcpy(data.data(), "ICC Profile", sizeof("ICC Profile")); // name and its terminating zero
    data[sizeof("ICC Profile")] = 0;                                // compression method: deflate
    if (compress2(data.data() + sizeof("ICC Profile") + 1, &bound, reinterpret_cast<const Bytef *>(profile.constData()),
                  uLong(profile.size()), 9)
        != Z_OK)
        return;
    appendChunk(out, "iCCP", data.data(), sizeof("ICC Profile") + 1 + bound);
}

// The whole file: signature and header chunks, then the image data a band at a time as the
// bands are deflated, in order. Workers make and deflate bands; this thread hands them to `sink`
// and frees them, and the workers run at most a few bands ahead of it, so memory follows the
// number of threads, never the image.
bool writeFile(int width, int height, const WindowSource &rows, const PngSettings &settings, const PngSink &sink,
               const PngProgress &progress)
{
    const int bands = settings.withAlpha ? 4 : 3;
    const int sampleBytes = settings.bitDepth == 16 ? 2 : 1;
    bool sampled = false;
    Method method;
    try {
        method = chooseMethod(width, height, rows, bands, sampleBytes, sampled);
    } catch (...) {
        return false;
    }
    if (!sampled)
        return false;
    const std::size_t rowLength = std::size_t(width) * std::size_t(bands * sampleBytes) + 1;

    // Bands of about a megabyte: each costs its own sync flush and a cold start of the matcher
    // (and of the resampler's ring, when the rows are made as they are fetched), so much smaller
    // ones lose compression and time, much larger ones balance the threads poorly.
    const int wanted =
            std::clamp(settings.threads > 0 ? settings.threads : quorel::resample::processorCount(), 1, 64);
    const std::size_t rowsPerBand = std::max<std::size_t>(16, (std::size_t(1) << 20) / rowLength);
    const int bandCount =
            int(std::min<std::size_t>((std::size_t(height) + rowsPerBand - 1) / rowsPerBand, std::size_t(1) << 16));
    std::vector<Band> parts(static_cast<std::size_t>(bandCount));
    for (int i = 0; i < bandCount; ++i) {
        parts[std::size_t(i)].firstRow = int(static_cast<long long>(height) * i / bandCount);
        parts[std::size_t(i)].endRow = int(static_cast<long long>(height) * (i + 1) / bandCount);
        parts[std::size_t(i)].rawBytes =
                std::size_t(parts[std::size_t(i)].endRow - parts[std::size_t(i)].firstRow) * rowLength;
    }

    std::vector<char> head;
    head.insert(head.end(), "\x89PNG\r\n\x1a\n", "\x89PNG\r\n\x1a\n" + 8);
    std::uint8_t header[13] = {};
    for (int i = 0; i < 4; ++i) {
        header[i] = std::uint8_t(std::uint32_t(width) >> (24 - 8 * i));
        header[4 + i] = std::uint8_t(std::uint32_t(height) >> (24 - 8 * i));
    }
    header[8] = std::uint8_t(8 * sampleBytes); // bits per sample
    header[9] = settings.withAlpha ? 6 : 2; // colour type: RGBA or RGB
    appendChunk(head, "IHDR", header, sizeof header);
    if (!settings.iccProfile.isEmpty())
        appendIccChunk(head, settings.iccProfile);
    head.insert(head.end(), settings.metadataChunks.cbegin(), settings.metadataChunks.cend());
    // The zlib stream: header, the bands' raw deflate data back to back, the combined checksum.
    const int levelFlag = method.level == 1 ? 0 : method.level < 6 ? 1 : method.level == 6 ? 2 : 3;
    std::uint8_t zlibHeader[2] = {0x78, std::uint8_t(levelFlag << 6)};
    zlibHeader[1] = std::uint8_t(zlibHeader[1] + (31 - (0x78 * 256 + zlibHeader[1]) % 31) % 31);
    // Decoders join the data of all IDAT chunks, so the header, each band and the checksum can go
    // in chunks of their own, straight from where they were made.
    appendChunk(head, "IDAT", zlibHeader, 2);
    if (!sink(head.data(), head.size()))
        return false;

    std::mutex mutex;
    std::condition_variable changed;
    int claimed = 0; // bands handed to workers
    int written = 0; // bands in the file
    bool stop = false;
    const int threads = std::min(wanted, bandCount);
    // Bands done but not yet written wait in memory; this many may be in flight at once.
    const int ahead = 2 * threads;
    const auto make = [&](Band &part, std::vector<std::uint8_t> &buffer) {
        try {
            const WindowFetch fetch = [&](int firstRow, int endRow, RowWindow &window) {
                return rows(firstRow, endRow, buffer, window);
            };
            part.ok = deflateRows(fetch, width, bands, sampleBytes, part.firstRow, part.endRow, method,
                                  &part == &parts.back(), part.deflated, part.adler);
        } catch (...) { // out of memory, or whatever the supplier throws
            part.ok = false;
        }
    };
    const auto work = [&] {
        std::vector<std::uint8_t> buffer;
        for (;;) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stop || claimed >= bandCount || claimed < written + ahead; });
            if (stop || claimed >= bandCount)
                return;
            Band &part = parts[std::size_t(claimed++)];
            lock.unlock();
            make(part, buffer);
            lock.lock();
            part.done = true;
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    // A single band is made here: a worker would only add its start to the wait.
    for (int t = 0; t < threads && threads > 1; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break;
        }
    }
    std::vector<std::uint8_t> ownBuffer; // for bands made here when no worker could be started

    bool ok = true;
    uLong adler = 1;
    constexpr std::size_t chunkBytes = std::size_t(1) << 20;
    for (int i = 0; i < bandCount && ok; ++i) {
        Band &part = parts[std::size_t(i)];
        if (pool.empty()) {
            make(part, ownBuffer);
        } else {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return part.done; });
        }
        ok = part.ok;
        try {
            for (std::size_t offset = 0; ok && offset < part.deflated.size(); offset += chunkBytes)
                ok = sinkChunk(sink, "IDAT", part.deflated.data() + offset,
                               std::min(chunkBytes, part.deflated.size() - offset));
            ok = ok && (!progress || progress(part.endRow));
        } catch (...) { // the workers must be stopped and joined whatever happens here
            ok = false;
        }
        adler = adler32_combine(adler, part.adler, z_off_t(part.rawBytes));
        std::vector<std::uint8_t>().swap(part.deflated);
        {
            std::lock_guard lock(mutex);
            written = i + 1;
            stop = !ok;
        }
        changed.notify_all();
    }
    for (std::thread &t : pool)
        t.join();
    if (!ok)
        return false;

    std::vector<char> tail;
    std::uint8_t checksum[4];
    for (int i = 0; i < 4; ++i)
        checksum[i] = std::uint8_t(adler >> (24 - 8 * i));
    appendChunk(tail, "IDAT", checksum, 4);
    appendChunk(tail, "IEND", nullptr, 0);
    return sink(tail.data(), tail.size());
}

} // namespace

bool isOpaque(const PngSource &source)
{
    if (source.bitDepth == 16) {
        for (int y = 0; y < source.height; ++y) {
            const std::uint8_t *row = source.pixels + std::ptrdiff_t(y) * source.rowBytes;
            std::uint16_t all = 0xffff;
            for (int x = 0; x < source.width; ++x) {
                std::uint16_t alpha;
                std::memcpy(&alpha, row + 8 * std::size_t(x) + 6, 2);
                all &= alpha;
            }
            if (all != 0xffff)
                return false;
        }
        return true;
    }
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t *row = source.pixels + std::ptrdiff_t(y) * source.rowBytes;
        std::uint8_t all = 255;
        for (int x = 0; x < source.width; ++x)
            all &= row[4 * x + 3];
        if (all != 255)
            return false;
    }
    return true;
}

bool writePng(const PngSource &source, const PngSettings &settings, const PngSink &sink)
{
    const int pixelBytes = settings.bitDepth == 16 ? 8 : 4;
    if (source.pixels == nullptr || source.width <= 0 || source.height <= 0 || source.width > (1 << 28) / pixelBytes
        || source.rowBytes < std::ptrdiff_t(source.width) * pixelBytes || source.bitDepth != settings.bitDepth
        || (settings.bitDepth != 8 && settings.bitDepth != 16) || !sink)
        return false;
    // Every row is at hand: windows point into the image.
    const WindowSource rows = [&](int firstRow, int, std::vector<std::uint8_t> &, RowWindow &window) {
        window = {source.pixels + std::ptrdiff_t(firstRow) * source.rowBytes, source.width, firstRow, source.rowBytes};
        return true;
    };
    try {
        return writeFile(source.width, source.height, rows, settings, sink, {});
    } catch (...) { // out of memory, or whatever the sink throws before or after the bands
        return false;
    }
}

QByteArray encodePng(const PngSource &source, const PngSettings &settings)
{
    QByteArray out;
    const PngSink append = [&](const char *data, std::size_t length) {
        out.append(data, qsizetype(length));
        return true;
    };
    if (!writePng(source, settings, append))
        return {};
    return out;
}

bool writePng(int width, int height, const PngRowSupplier &supply, const PngSettings &settings, const PngSink &sink,
              const PngProgress &progress)
{
    const int pixelBytes = settings.bitDepth == 16 ? 8 : 4;
    if (width <= 0 || height <= 0 || width > (1 << 28) / pixelBytes || !supply || !sink
        || (settings.bitDepth != 8 && settings.bitDepth != 16))
        return false;
    const std::size_t rowBytes = std::size_t(width) * std::size_t(pixelBytes);
    const WindowSource rows = [&](int firstRow, int endRow, std::vector<std::uint8_t> &buffer, RowWindow &window) {
        buffer.resize(std::size_t(endRow - firstRow) * rowBytes);
        window = {buffer.data(), width, firstRow, std::ptrdiff_t(rowBytes)};
        return supply(firstRow, endRow - firstRow, buffer.data());
    };
    try {
        return writeFile(width, height, rows, settings, sink, progress);
    } catch (...) {
        return false;
    }
}

} // namespace quorel::codec
