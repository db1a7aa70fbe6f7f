/*
 * Encodes RGBA rows as a JPEG, with bands of rows prepared on worker threads while the calling
 * thread feeds libjpeg. writeJpeg() starts the compressor, then takes each band in order from
 * BandMaker, compresses it and releases its buffer for a later band. Compressed bytes collect in a
 * fixed buffer that libjpeg's destination callbacks pass to the sink. Bands may be made out of
 * order, but they are encoded strictly in order. A failed supplier, sink or progress call ends the
 * write with false, and BandMaker's destructor stops and joins its threads.
 */
#include "codec/JpegWriter.h"
#include "codec/JpegErrors.h"

#include "resample/Resample.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <jerror.h>
#include <jpeglib.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorel::codec {

namespace {

using jpeg::ErrorManager;

// The base comes first so that the callbacks can cast cinfo->dest back to this struct. The sink is
// held by pointer and must outlive the compression.
struct SinkDestination {
    jpeg_destination_mgr base{};
    const PngSink *sink = nullptr;
    JOCTET buffer[1 << 16];
};

// jpeg_start_compress calls this once, and passBuffer calls it again to make the whole buffer free
// after each hand-over.
void startDestination(j_compress_ptr cinfo)
{
    auto *destination = reinterpret_cast<SinkDestination *>(cinfo->dest);
    destination->base.next_output_byte = destination->buffer;
    destination->base.free_in_buffer = sizeof destination->buffer;
}

// Called by libjpeg when the buffer is full. The whole buffer is passed on whatever free_in_buffer
// says, since libjpeg does not keep that field up to date at this point.
boolean passBuffer(j_compress_ptr cinfo)
{
    auto *destination = reinterpret_cast<SinkDestination *>(cinfo->dest);
    if (!(*destination->sink)(reinterpret_cast<const char *>(destination->buffer), sizeof destination->buffer))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    startDestination(cinfo);
    return TRUE;
}

// Called from jpeg_finish_compress for the last, partly filled buffer: with 65000 of 65536 bytes
// still free, 536 go to the sink. An empty buffer is not passed on.
void passRest(j_compress_ptr cinfo)
{
    auto *destination = reinterpret_cast<SinkDestination *>(cinfo->dest);
    const std::size_t length = sizeof destination->buffer - destination->base.free_in_buffer;
    if (length > 0 && !(*destination->sink)(reinterpret_cast<const char *>(destination->buffer), length))
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

// The setjmp frames below hold nothing with a destructor, so a longjmp out of libjpeg is safe.
bool startCompress(jpeg_compress_struct *cinfo, ErrorManager *errors, int width, int height,
                   const JpegSettings *settings)
{
    if (setjmp(errors->escape))
        return false;
    // The size, component count and colour space must be set before jpeg_set_defaults, which picks
    // the file's colour space from the input's and resets the other parameters.
    cinfo->image_width = JDIMENSION(width);
    cinfo->image_height = JDIMENSION(height);
    // The alpha byte of each pixel is skipped, so rows go in as they are made.
    cinfo->input_components = 4;
    cinfo->in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(cinfo);
    const int quality = std::clamp(settings->quality, 1, 100);
    jpeg_set_quality(cinfo, quality, TRUE);
    // Optimised tables need statistics of the whole image, so libjpeg holds the coefficients and
    // writes the image data in jpeg_finish_compress. A sink failure can therefore first show up
    // there.
    cinfo->optimize_coding = TRUE;
    // From 90 up, colour edges matter more than the bytes halving the chroma saves.
    if (quality >= 90) {
        for (int i = 0; i < cinfo->num_components; ++i) {
            cinfo->comp_info[i].h_samp_factor = 1;
            cinfo->comp_info[i].v_samp_factor = 1;
        }
    }
    // Both values are needed. They are rounded and kept within the 16-bit field: 299.7 becomes
    // 300, and 0.3 becomes 1 rather than 0.
    if (settings->xDpi > 0 && settings->yDpi > 0) {
        cinfo->density_unit = 1; // dots per inch
        cinfo->X_density = UINT16(std::clamp(std::lround(settings->xDpi), 1L, 65535L));
        cinfo->Y_density = UINT16(std::clamp(std::lround(settings->yDpi), 1L, 65535L));
    }
    jpeg_start_compress(cinfo, TRUE);
    // The profile's markers belong after jpeg_start_compress has written the file header and
    // before the first row.
    if (!settings->iccProfile.isEmpty()) {
        jpeg_write_icc_profile(cinfo, reinterpret_cast<const JOCTET *>(settings->iccProfile.constData()),
                               unsigned(settings->iccProfile.size()));
    }
    return true;
}

bool compressRows(jpeg_compress_struct *cinfo, ErrorManager *errors, std::uint8_t *rows, int count,
                  std::size_t rowBytes)
{
    if (setjmp(errors->escape))
        return false;
    // Sixteen rows are one row of blocks when the chroma is halved both ways. The loop advances by
    // what libjpeg took, and taking nothing is a failure rather than an endless loop.
    JSAMPROW pointers[16];
    for (int done = 0; done < count;) {
        const int step = std::min(16, count - done);
        for (int i = 0; i < step; ++i)
            pointers[i] = rows + std::size_t(done + i) * rowBytes;
        const JDIMENSION written = jpeg_write_scanlines(cinfo, pointers, JDIMENSION(step));
        if (written == 0)
            return false;
        done += int(written);
    }
    return true;
}

bool finishCompress(jpeg_compress_struct *cinfo, ErrorManager *errors)
{
    if (setjmp(errors->escape))
        return false;
    jpeg_finish_compress(cinfo);
    return true;
}

// JPEG has no alpha: what shows through goes white, as on a page, rather than black.
void blendOverWhite(std::uint8_t *rows, std::size_t pixels)
{
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t *pixel = rows + i * 4;
        const unsigned alpha = pixel[3];
        if (alpha == 255)
            continue;
        // Adding 127 before dividing rounds to the nearest level: colour 10 at alpha 100 gives
        // (1000 + 39525 + 127) / 255 = 159, where plain division gives 158. The alpha byte stays
        // as it was, since the encoder skips it.
        for (int c = 0; c < 3; ++c)
            pixel[c] = std::uint8_t((pixel[c] * alpha + 255u * (255u - alpha) + 127u) / 255u);
    }
}

struct Compressor {
    jpeg_compress_struct cinfo{};
    ErrorManager errors{};
    SinkDestination destination;
    bool created = false;

    explicit Compressor(const PngSink &sink)
    {
        jpeg::handleErrors(reinterpret_cast<j_common_ptr>(&cinfo), errors);
        jpeg_create_compress(&cinfo);
        created = true;
        destination.sink = &sink;
        destination.base.init_destination = startDestination;
        destination.base.empty_output_buffer = passBuffer;
        destination.base.term_destination = passRest;
        cinfo.dest = &destination.base;
    }
    ~Compressor()
    {
        if (created)
            jpeg_destroy_compress(&cinfo);
    }
    // cinfo points at the error manager and destination inside this object, so a copy would point
    // into the original.
    Compressor(const Compressor &) = delete;
    Compressor &operator=(const Compressor &) = delete;
};

// Bands of rows, made on other threads at most `slots` ahead of the one being encoded.
class BandMaker {
public:
    BandMaker(int width, int height, bool opaque, const PngRowSupplier &supply, int threads)
        : m_width(width)
        , m_height(height)
        , m_opaque(opaque)
        , m_supply(supply)
    {
        // At width 4000 a row is 16000 bytes, a megabyte holds 65 of them, and 65 / 16 = 4 block
        // rows give bands of 64 rows. A height of 3000 then makes 47 bands, the last with 56 rows.
        // Very wide images still get 16 rows a band.
        const std::size_t rowBytes = std::size_t(width) * 4;
        // About a megabyte a band, in whole rows of blocks: small enough to keep several threads
        // busy on a photo, large enough that handing bands over costs nothing.
        m_bandRows = int(std::clamp<std::size_t>((std::size_t(1) << 20) / rowBytes / 16, 1, 64) * 16);
        m_bandCount = (height + m_bandRows - 1) / m_bandRows;
        const int makers = std::clamp(threads, 1, m_bandCount);
        // One buffer more than there are makers, so each maker can have a band in hand while the
        // encoder reads another.
        m_slots = makers + 1;
        m_buffers.resize(std::size_t(m_slots));
        for (std::vector<std::uint8_t> &buffer : m_buffers)
            buffer.resize(std::size_t(m_bandRows) * rowBytes);
        // Band numbers start at 0, so -1 marks a slot that holds nothing yet.
        m_ready.assign(std::size_t(m_slots), -1);
        // One band is made where it is encoded, with no thread to start.
        if (m_bandCount > 1) {
            for (int i = 0; i < makers; ++i)
                m_threads.emplace_back([this] { make(); });
        }
    }

    ~BandMaker()
    {
        stop();
        // A maker inside the supplier finishes that call first, so the supplier must return for
        // the join to end.
        for (std::thread &thread : m_threads)
            thread.join();
    }

    int bandCount() const { return m_bandCount; }
    int firstRow(int band) const { return band * m_bandRows; }
    int rowCount(int band) const { return std::min(m_bandRows, m_height - firstRow(band)); }

    // The rows of `band`, once made; null when making them failed or the write stopped.
    std::uint8_t *take(int band)
    {
        const std::size_t slot = std::size_t(band % m_slots);
        if (m_threads.empty()) {
            if (!makeBand(band))
                return nullptr;
            return m_buffers[slot].data();
        }
        std::unique_lock lock(m_mutex);
        // The slot must hold exactly this band, not an older one that shared the buffer. A band
        // already made is still handed out after a stop.
        m_changed.wait(lock, [&] { return m_stopped || m_ready[slot] == band; });
        return m_ready[slot] == band ? m_buffers[slot].data() : nullptr;
    }

    // `band` is in the encoder: its buffer can take a later band.
    void release(int band)
    {
        {
            std::lock_guard lock(m_mutex);
            m_nextToEncode = band + 1;
        }
        m_changed.notify_all();
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            // Set under the lock, so a thread between testing its condition and going to sleep
            // cannot miss the wake-up.
            m_stopped = true;
        }
        m_changed.notify_all();
    }

private:
    // Runs without the lock: the band number was claimed by one thread, and its slot is not reused
    // until the band is released. Makers call the supplier at the same time, so it must bear
    // concurrent calls for different rows.
    bool makeBand(int band)
    {
        std::uint8_t *rows = m_buffers[std::size_t(band % m_slots)].data();
        if (!m_supply(firstRow(band), rowCount(band), rows))
            return false;
        if (!m_opaque)
            blendOverWhite(rows, std::size_t(rowCount(band)) * std::size_t(m_width));
        return true;
    }

    void make()
    {
        for (;;) {
            int band = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] {
                    // A band may be claimed once the band that last used its slot is released.
                    // With 9 slots, band 9 shares slot 0 with band 0 and waits until
                    // m_nextToEncode is 1.
                    return m_stopped || m_nextToMake >= m_bandCount || m_nextToMake < m_nextToEncode + m_slots;
                });
                if (m_stopped || m_nextToMake >= m_bandCount)
                    return;
                band = m_nextToMake++;
            }
            const bool made = makeBand(band);
            {
                std::lock_guard lock(m_mutex);
                if (made)
                    m_ready[std::size_t(band % m_slots)] = band;
                else
                    m_stopped = true;
            }
            m_changed.notify_all();
        }
    }

    const int m_width;
    const int m_height;
    const bool m_opaque;
    const PngRowSupplier &m_supply;
    int m_bandRows = 16;
    int m_bandCount = 0;
    int m_slots = 1;
    std::vector<std::vector<std::uint8_t>> m_buffers;
    std::vector<int> m_ready; // per slot, the band it holds made
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_nextToMake = 0;
    int m_nextToEncode = 0;
    bool m_stopped = false;
};

} // namespace

bool writeJpeg(int width, int height, bool opaque, const PngRowSupplier &supply, const JpegSettings &settings,
               const PngSink &sink, const PngProgress &progress)
{
    if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION || !supply || !sink)
        return false;
    // Declared before the bands, so on an early return the threads are joined first and the
    // compressor is destroyed after them.
    Compressor compressor(sink);
    if (!startCompress(&compressor.cinfo, &compressor.errors, width, height, &settings))
        return false;
    const int threads = settings.threads > 0 ? settings.threads : quorel::resample::processorCount();
    BandMaker bands(width, height, opaque, supply, threads);
    for (int band = 0; band < bands.bandCount(); ++band) {
        std::uint8_t *rows = bands.take(band);
        if (!rows
            || !compressRows(&compressor.cinfo, &compressor.errors, rows, bands.rowCount(band), std::size_t(width) * 4))
            return false;
        bands.release(band);
        // Progress gets the total rows encoded so far: after the second band of 64 rows it is 128.
        if (progress && !progress(bands.firstRow(band) + bands.rowCount(band)))
            return false;
    }
    return finishCompress(&compressor.cinfo, &compressor.errors);
}

bool writeJpeg(const PngSource &source, const JpegSettings &settings, const PngSink &sink)
{
    if (!source.pixels)
        return false;
    const std::size_t rowBytes = std::size_t(source.width) * 4;
    // Copies row by row because the source's rows may be spaced differently from the packed rows
    // the encoder takes. Makers run it at once on several threads; it reads the shared pixels and
    // writes to its own band.
    const PngRowSupplier copy = [&](int firstRow, int rowCount, std::uint8_t *rows) {
        for (int y = 0; y < rowCount; ++y)
            std::memcpy(rows + std::size_t(y) * rowBytes,
                        source.pixels + std::ptrdiff_t(firstRow + y) * source.rowBytes, rowBytes);
        return true;
    };
    return writeJpeg(source.width, source.height, isOpaque(source), copy, settings, sink);
}

} // namespace quorel::codec
