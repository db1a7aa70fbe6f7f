/*
 * Decodes a still WebP from top to bottom into a private mapping and copies the rows out as
 * four-byte pixels. Opening checks the header, reserves the mapping and ties a decoder to it. Each
 * read then feeds compressed bytes until the wanted rows are ready, copies them and drops the
 * pages behind them. The counters in State only grow, so rows can be read once and in order.
 * Finishing comes after the last row and feeds what is left of the file.
 */
#include "codec/WebpRows.h"
#include "engine/PathNames.h"

#include <QFile>

#include <webp/decode.h>
#include <webp/demux.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quorel::codec {

namespace {

// Compressed data is handed to the decoder this much at a time, so it runs only a few dozen rows
// ahead of the reader.
constexpr std::size_t kFeedBytes = std::size_t(1) << 14;

// Copies the profile out of the file's bytes, so the result does not depend on them. A file the
// demuxer cannot parse, or one without a profile, gives an empty array.
QByteArray embeddedProfile(const QByteArray &file)
{
    const WebPData data{reinterpret_cast<const std::uint8_t *>(file.constData()), std::size_t(file.size())};
    WebPDemuxer *demux = WebPDemux(&data);
    if (!demux)
        return {};
    QByteArray profile;
    WebPChunkIterator chunk;
    // Chunk numbers start at 1. The iterator is released only when the lookup succeeded, since
    // otherwise it was never filled in.
    if ((WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG) && WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
        profile = QByteArray(reinterpret_cast<const char *>(chunk.chunk.bytes), qsizetype(chunk.chunk.size));
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
    return profile;
}

} // namespace

struct WebpRows::State {
    // May be a view of memory owned elsewhere, which then has to stay in place as long as this
    // State: the decoder is given these bytes again on every feed.
    QByteArray file;
    int width = 0;
    int height = 0;
    bool alpha = false;
    QByteArray iccProfile;

    WebPIDecoder *decoder = nullptr;
    // The decoder's output: the whole picture's address space, never all of it resident.
    std::uint8_t *output = nullptr;
    std::size_t outputBytes = 0;
    std::size_t stride = 0;
    std::size_t fed = 0;      // compressed bytes handed to the decoder
    std::size_t released = 0; // output bytes given back to the system
    int decoded = 0;          // rows the decoder has finished
    int next = 0;
    bool done = false;
    bool failed = false;

    ~State()
    {
        // The decoder goes first, as it holds a pointer into the mapping.
        if (decoder)
            WebPIDelete(decoder);
        if (output)
            munmap(output, outputBytes);
    }

    // Feeds the decoder until it has finished `rows` rows; false on damaged or missing data.
    bool decodeUpTo(int rows)
    {
        while (decoded < rows) {
            if (done || fed == std::size_t(file.size()))
                return false;
            // WebPIUpdate takes the data from its start each time, so this is a running total, not
            // a chunk size: a file of 40000 bytes is fed as 16384, 32768, then 40000.
            fed = std::min(std::size_t(file.size()), fed + kFeedBytes);
            const VP8StatusCode status =
                    WebPIUpdate(decoder, reinterpret_cast<const std::uint8_t *>(file.constData()), fed);
            // Suspended only means that the decoder wants more data.
            if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
                return false;
            done = status == VP8_STATUS_OK;
            int lastRow = 0;
            // Gives null until there is output to show, in which case the count stays as it was.
            if (WebPIDecGetRGB(decoder, &lastRow, nullptr, nullptr, nullptr))
                decoded = std::max(decoded, lastRow);
        }
        return true;
    }

    // Rows before `row` are handed out and never written again: their whole pages go back.
    void releaseBefore(int row)
    {
        static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        // Rounded down to a page, because the last page may also hold the start of unread rows.
        // With 4096-byte pages and a stride of 3000, row 3 starts at 9000 and only the first 8192
        // bytes go. Dropped pages would read back as zeros.
        const std::size_t end = std::size_t(row) * stride / page * page;
        if (end > released) {
            madvise(output + released, end - released, MADV_DONTNEED);
            released = end;
        }
    }
};

WebpRows::WebpRows(std::unique_ptr<State> state) : m_state(std::move(state)) {}
WebpRows::~WebpRows() = default;

std::unique_ptr<WebpRows> WebpRows::open(const QString &path)
{
    // Owns whatever has been acquired so far, so every early return below cleans up.
    auto state = std::make_unique<State>();
    if (const std::optional<QByteArrayView> mapped = PathNames::confinedBytes(path)) {
        // Already in memory: read in place.
        state->file = QByteArray::fromRawData(mapped->data(), mapped->size());
    } else {
        const std::unique_ptr<QIODevice> file = PathNames::openForReading(path);
        if (!file)
            return nullptr;
        state->file = file->readAll();
    }
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(reinterpret_cast<const std::uint8_t *>(state->file.constData()),
                        std::size_t(state->file.size()), &features)
                != VP8_STATUS_OK
        || features.has_animation || features.width <= 0 || features.height <= 0)
        return nullptr;
    state->width = features.width;
    state->height = features.height;
    state->alpha = features.has_alpha;
    state->iccProfile = embeddedProfile(state->file);
    // Rows are packed without padding: 1000 pixels take 4000 bytes with alpha and 3000 without.
    state->stride = std::size_t(state->width) * (state->alpha ? 4 : 3);
    state->outputBytes = state->stride * std::size_t(state->height);
    // Takes memory only as pages are written, so reserving the full picture costs address space
    // alone.
    void *output = mmap(nullptr, state->outputBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (output == MAP_FAILED)
        return nullptr;
    state->output = static_cast<std::uint8_t *>(output);
    state->decoder = WebPINewRGB(state->alpha ? MODE_RGBA : MODE_RGB, state->output, state->outputBytes,
                                 int(state->stride));
    if (!state->decoder)
        return nullptr;
    return std::unique_ptr<WebpRows>(new WebpRows(std::move(state)));
}

int WebpRows::width() const { return m_state->width; }
int WebpRows::height() const { return m_state->height; }
bool WebpRows::hasAlpha() const { return m_state->alpha; }
QByteArray WebpRows::iccProfile() const { return m_state->iccProfile; }
int WebpRows::nextRow() const { return m_state->next; }

bool WebpRows::readRows(int count, std::uint8_t *rows)
{
    State &s = *m_state;
    // Comparing with the rows left avoids overflow in next + count. A bad count is refused without
    // marking the decoder failed, and a count of zero succeeds.
    if (s.failed || count < 0 || count > s.height - s.next)
        return false;
    if (!s.decodeUpTo(s.next + count)) {
        // Failure is permanent: later reads and finish() report it too.
        s.failed = true;
        return false;
    }
    for (int y = 0; y < count; ++y) {
        const std::uint8_t *in = s.output + std::size_t(s.next + y) * s.stride;
        // The caller's buffer holds count * width * 4 bytes whether or not the picture has alpha;
        // opaque pixels get 255 below.
        std::uint8_t *out = rows + std::size_t(y) * std::size_t(s.width) * 4;
        if (s.alpha) {
            std::memcpy(out, in, std::size_t(s.width) * 4);
            continue;
        }
        for (int x = 0; x < s.width; ++x) {
            out[4 * x] = in[3 * x];
            out[4 * x + 1] = in[3 * x + 1];
            out[4 * x + 2] = in[3 * x + 2];
            out[4 * x + 3] = 255;
        }
    }
    s.next += count;
    s.releaseBefore(s.next);
    return true;
}

bool WebpRows::finish()
{
    State &s = *m_state;
    if (s.failed)
        return false;
    // The last rows can be out before the decoder has read the end of its data.
    while (!s.done && s.fed < std::size_t(s.file.size())) {
        s.fed = std::min(std::size_t(s.file.size()), s.fed + kFeedBytes);
        const VP8StatusCode status =
                WebPIUpdate(s.decoder, reinterpret_cast<const std::uint8_t *>(s.file.constData()), s.fed);
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
            return false;
        s.done = status == VP8_STATUS_OK;
    }
    // The row count is raised only by readRows(), so reaching the end of the data is not enough by
    // itself.
    return s.done && s.decoded >= s.height;
}

} // namespace quorel::codec
