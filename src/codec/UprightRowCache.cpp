#include "codec/UprightRowCache.h"

#include "codec/UprightDecoder.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <vector>

namespace quorel::codec {

namespace {

// Rows are read from the file this many at a time at most.
constexpr int kReadRows = 32;

// A decoded source up to this size is held whole once read, so going back to the top costs no
// second decode.
constexpr std::size_t kHoldWholeBytes = std::size_t(4) << 20;

} // namespace

struct UprightRowCache::State {
    QString path;
    ImageHeader header;
    int width = 0;
    int height = 0;
    QByteArray iccProfile;
    bool hasAlpha = false;
    // The file is read more than once; its checksums are checked once, beside the first read.
    std::shared_future<bool> intact;

    std::mutex mutex;
    std::unique_ptr<UprightRowReader> reader;
    std::vector<std::uint8_t> window; // rows [low, next), packed
    int low = 0;
    int next = 0;     // the reader's next row
    int frontier = 0; // the highest first row asked for since the last read from the top
    int widest = 1;   // the most rows asked for at once
    bool failed = false;

    std::size_t rowBytes() const { return std::size_t(width) * 4; }

    bool restart()
    {
        reader.reset(); // before the new one: a PNG's integrity check thread is joined here
        reader = UprightRowReader::open(path, header, false);
        window.clear();
        low = next = frontier = 0;
        return reader && reader->width() == width && reader->height() == height;
    }

    // Reads rows up to `end`, keeping those from `keepFrom` on.
    bool readUpTo(int end, int keepFrom)
    {
        while (next < end) {
            const int drop = std::min(keepFrom, next) - low;
            if (drop > 0) {
                window.erase(window.begin(), window.begin() + std::ptrdiff_t(std::size_t(drop) * rowBytes()));
                low += drop;
            }
            const int count = std::min(end - next, kReadRows);
            const std::size_t held = window.size();
            window.resize(held + std::size_t(count) * rowBytes());
            if (!reader->readRows(next, count, window.data() + held))
                return false;
            next += count;
        }
        return true;
    }
};

UprightRowCache::UprightRowCache(std::unique_ptr<State> state) : m_state(std::move(state)) {}
UprightRowCache::~UprightRowCache() = default;

std::unique_ptr<UprightRowCache> UprightRowCache::open(const QString &path, const ImageHeader &header)
{
    std::unique_ptr<UprightRowReader> reader = UprightRowReader::open(path, header, false);
    if (!reader)
        return nullptr;
    auto state = std::make_unique<State>();
    state->intact = checkImageDataAside(path).share();
    state->path = path;
    state->header = header;
    state->width = reader->width();
    state->height = reader->height();
    state->iccProfile = reader->iccProfile();
    state->hasAlpha = reader->hasAlpha();
    state->reader = std::move(reader);
    return std::unique_ptr<UprightRowCache>(new UprightRowCache(std::move(state)));
}

int UprightRowCache::width() const { return m_state->width; }
int UprightRowCache::height() const { return m_state->height; }
QByteArray UprightRowCache::iccProfile() const { return m_state->iccProfile; }
bool UprightRowCache::hasAlpha() const { return m_state->hasAlpha; }

bool UprightRowCache::readRows(int firstRow, int count, std::uint8_t *rows)
{
    State &s = *m_state;
    std::lock_guard lock(s.mutex);
    if (s.failed || firstRow < 0 || count <= 0 || firstRow > s.height - count)
        return false;
    try {
        if (firstRow < s.low && !s.restart()) {
            s.failed = true;
            return false;
        }
        s.frontier = std::max(s.frontier, firstRow);
        s.widest = std::max(s.widest, count);
        // Requests running a little behind the latest (another thread's band) still find their
        // rows; the window spans a few of the largest requests.
        const bool holdWhole = s.rowBytes() * std::size_t(s.height) <= kHoldWholeBytes;
        const int keepFrom = holdWhole ? 0 : std::max(0, std::min(firstRow, s.frontier - 3 * s.widest));
        if (!s.readUpTo(firstRow + count, keepFrom)) {
            s.failed = true;
            return false;
        }
    } catch (const std::bad_alloc &) {
        s.failed = true;
        return false;
    }
    std::memcpy(rows, s.window.data() + std::size_t(firstRow - s.low) * s.rowBytes(),
                std::size_t(count) * s.rowBytes());
    return true;
}

bool UprightRowCache::failed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->failed;
}

std::optional<bool> UprightRowCache::opaque() const
{
    std::unique_ptr<UprightRowReader> reader = UprightRowReader::open(m_state->path, m_state->header, false);
    if (!reader || reader->width() != m_state->width || reader->height() != m_state->height)
        return std::nullopt;
    std::vector<std::uint8_t> rows;
    try {
        rows.resize(std::size_t(kReadRows) * m_state->rowBytes());
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
    for (int y = 0; y < m_state->height; y += kReadRows) {
        const int count = std::min(kReadRows, m_state->height - y);
        if (!reader->readRows(y, count, rows.data()))
            return std::nullopt;
        const std::size_t values = std::size_t(count) * std::size_t(m_state->width);
        std::uint8_t all = 255;
        for (std::size_t i = 0; i < values; ++i)
            all &= rows[4 * i + 3];
        if (all != 255)
            return false; // the file's integrity is for the read that uses the pixels to tell
    }
    if (!reader->finish() || !m_state->intact.valid() || !m_state->intact.get())
        return std::nullopt;
    return true;
}

bool UprightRowCache::finish()
{
    State &s = *m_state;
    std::lock_guard lock(s.mutex);
    try {
        if (s.failed || !s.readUpTo(s.height, s.height))
            return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return s.reader->finish() && s.intact.valid() && s.intact.get();
}

} // namespace quorel::codec
