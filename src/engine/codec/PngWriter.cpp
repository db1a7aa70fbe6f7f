#include "engine/codec/PngWriter.h"

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace quorel::codec {

namespace {

enum FilterType : std::uint8_t { filterNone, filterSub, filterUp, filterAverage, filterPaeth, filterCount };

// Packs row `y` into `out` as `bands` bytes per pixel.
void packRow(const PngSource &source, int y, int bands, std::uint8_t *out)
{
    const std::uint8_t *in = source.pixels + std::ptrdiff_t(y) * source.rowBytes;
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

// Rows [firstRow, endRow) filtered and deflated as raw deflate data appended to `deflated`; the
// last piece of a stream ends it, any other ends on a byte boundary (sync flush) so the next
// piece can follow directly. Adds the filtered bytes to `adler`.
bool deflateRows(const PngSource &source, int bands, int firstRow, int endRow, const Method &method, bool last,
                 std::vector<std::uint8_t> &deflated, uLong &adler)
{
    const int length = source.width * bands;
    std::vector<std::uint8_t> scratch(std::size_t(length) * (2 + filterCount));
    std::uint8_t *above = scratch.data();
    std::uint8_t *row = above + length;
    std::uint8_t *filtered[filterCount];
    for (int f = 0; f < filterCount; ++f)
        filtered[f] = row + std::size_t(length) * std::size_t(1 + f);
    // The filter type byte followed by the chosen row, as the stream holds it.
    std::vector<std::uint8_t> line(std::size_t(length) + 1);

    if (firstRow > 0)
        packRow(source, firstRow - 1, bands, above);
    else
        std::memset(above, 0, std::size_t(length));

    z_stream zs{};
    // Raw deflate: the zlib header and checksum are written once for the whole stream.
    if (deflateInit2(&zs, method.level, Z_DEFLATED, -15, 9, method.strategy) != Z_OK)
        return false;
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
        packRow(source, y, bands, row);
        const int best = filterRow(row, above, length, bands, filtered);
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
    deflateEnd(&zs);
    return ok;
}

// Photos compress best with the adaptive filter and run-length matching, which is also the
// fastest zlib mode; smooth enlargements with the Up filter (rows repeat their neighbours'
// steps); flat artwork with real string matching. Compressing a few sample bands each way
// decides, for a few percent of the whole cost.
Method chooseMethod(const PngSource &source, int bands)
{
    static const Method candidates[] = {
            {-1, 1, Z_RLE}, {filterUp, 1, Z_RLE}, {-1, 4, Z_DEFAULT_STRATEGY}, {filterNone, 4, Z_DEFAULT_STRATEGY}};
    // Many short samples, so sparse detail (a line of text on a blank page) is seen.
    constexpr int samples = 8;
    const int sampleRows = std::clamp(source.height / 128, 2, 8);
    if (source.height < 2 * samples * sampleRows)
        return candidates[0];
    std::vector<std::uint8_t> scratch;
    const auto sampledSize = [&](const Method &method) {
        std::size_t size = 0;
        for (int i = 0; i < samples; ++i) {
            const int first = int((long long)(source.height - sampleRows) * (2 * i + 1) / (2 * samples));
            uLong unused = 1;
            scratch.clear();
            deflateRows(source, bands, first, first + sampleRows, method, true, scratch, unused);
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
    const std::size_t sampledBytes = std::size_t(samples * sampleRows) * (std::size_t(source.width) * bands + 1);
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
};

void appendBigEndian(QByteArray &out, std::uint32_t value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void appendChunk(QByteArray &out, const char type[4], const std::uint8_t *data, std::size_t length)
{
    appendBigEndian(out, std::uint32_t(length));
    const qsizetype start = out.size();
    out.append(type, 4);
    if (length > 0)
        out.append(reinterpret_cast<const char *>(data), qsizetype(length));
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(out.constData() + start), uInt(length + 4));
    appendBigEndian(out, std::uint32_t(crc));
}

void appendIccChunk(QByteArray &out, const QByteArray &profile)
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

} // namespace

bool isOpaque(const PngSource &source)
{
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

QByteArray encodePng(const PngSource &source, const PngSettings &settings)
{
    if (source.pixels == nullptr || source.width <= 0 || source.height <= 0 || source.width > (1 << 28) / 4
        || source.rowBytes < std::ptrdiff_t(source.width) * 4)
        return {};
    const int bands = settings.withAlpha ? 4 : 3;
    const Method method = chooseMethod(source, bands);
    const std::size_t rowLength = std::size_t(source.width) * std::size_t(bands) + 1;

    // Bands of about a megabyte: each costs its own sync flush and a cold start of the matcher,
    // so much smaller ones lose compression, much larger ones balance the threads poorly.
    const int wanted =
            std::clamp(settings.threads > 0 ? settings.threads : int(std::thread::hardware_concurrency()), 1, 64);
    const std::size_t rowsPerBand = std::max<std::size_t>(16, (std::size_t(1) << 20) / rowLength);
    const int bandCount = int(
            std::min<std::size_t>((std::size_t(source.height) + rowsPerBand - 1) / rowsPerBand, std::size_t(1) << 16));
    std::vector<Band> parts(static_cast<std::size_t>(bandCount));
    for (int i = 0; i < bandCount; ++i) {
        parts[std::size_t(i)].firstRow = int(static_cast<long long>(source.height) * i / bandCount);
        parts[std::size_t(i)].endRow = int(static_cast<long long>(source.height) * (i + 1) / bandCount);
    }
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int i = next++; i < bandCount; i = next++) {
            Band &part = parts[std::size_t(i)];
            part.rawBytes = std::size_t(part.endRow - part.firstRow) * rowLength;
            part.ok = deflateRows(source, bands, part.firstRow, part.endRow, method, i + 1 == bandCount, part.deflated,
                                  part.adler);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < std::min(wanted, bandCount); ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break;
        }
    }
    work();
    for (std::thread &t : pool)
        t.join();

    std::size_t deflatedBytes = 0;
    uLong adler = 1;
    for (const Band &part : parts) {
        if (!part.ok)
            return {};
        deflatedBytes += part.deflated.size();
        adler = adler32_combine(adler, part.adler, z_off_t(part.rawBytes));
    }

    QByteArray out;
    out.reserve(qsizetype(deflatedBytes + deflatedBytes / 1000 + 4096 + std::size_t(settings.iccProfile.size())));
    out.append("\x89PNG\r\n\x1a\n", 8);
    std::uint8_t header[13] = {};
    for (int i = 0; i < 4; ++i) {
        header[i] = std::uint8_t(std::uint32_t(source.width) >> (24 - 8 * i));
        header[4 + i] = std::uint8_t(std::uint32_t(source.height) >> (24 - 8 * i));
    }
    header[8] = 8;                          // bits per sample
    header[9] = settings.withAlpha ? 6 : 2; // colour type: RGBA or RGB
    appendChunk(out, "IHDR", header, sizeof header);
    if (!settings.iccProfile.isEmpty())
        appendIccChunk(out, settings.iccProfile);

    // The zlib stream: header, the bands' raw deflate data back to back, the combined checksum.
    const int levelFlag = method.level == 1 ? 0 : method.level < 6 ? 1 : method.level == 6 ? 2 : 3;
    std::uint8_t zlibHeader[2] = {0x78, std::uint8_t(levelFlag << 6)};
    zlibHeader[1] = std::uint8_t(zlibHeader[1] + (31 - (0x78 * 256 + zlibHeader[1]) % 31) % 31);
    // Decoders join the data of all IDAT chunks, so the header, each band and the checksum can go
    // in chunks of their own, straight from where they were made.
    appendChunk(out, "IDAT", zlibHeader, 2);
    constexpr std::size_t chunkBytes = std::size_t(1) << 20;
    for (Band &part : parts) {
        for (std::size_t offset = 0; offset < part.deflated.size(); offset += chunkBytes)
            appendChunk(out, "IDAT", part.deflated.data() + offset,
                        std::min(chunkBytes, part.deflated.size() - offset));
        std::vector<std::uint8_t>().swap(part.deflated);
    }
    std::uint8_t checksum[4];
    for (int i = 0; i < 4; ++i)
        checksum[i] = std::uint8_t(adler >> (24 - 8 * i));
    appendChunk(out, "IDAT", checksum, 4);
    appendChunk(out, "IEND", nullptr, 0);
    return out;
}

} // namespace quorel::codec
