#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quorel::resample {

enum class Filter { lanczos3, mitchell, catmullRom, cubicBSpline, triangle, box, nearest };

// Bits per sample: 8, or 16 in the machine's byte order. Both are filtered with the same weights;
// 16-bit pixels are summed in doubles, where every premultiplied value is an exact integer.
enum class Depth : std::uint8_t { eight, sixteen };

constexpr int pixelBytes(Depth depth)
{
    return depth == Depth::sixteen ? 8 : 4;
}

// RGBA with straight (unassociated) alpha; rowBytes >= width * pixelBytes(depth).
struct ImageView {
    const std::uint8_t *pixels = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t rowBytes = 0;
    Depth depth = Depth::eight;
};

struct MutableImageView {
    std::uint8_t *pixels = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t rowBytes = 0;
    Depth depth = Depth::eight;
};

// Resamples `source` into `target`, whose width and height are the wanted size; the two axes
// scale independently. Colour is weighted by alpha during the arithmetic, so transparent
// pixels never bleed their (meaningless) colour into visible ones; fully transparent output
// pixels get colour 0. Edges are extended outwards. The views must not overlap.
// Returns false only for invalid views (null pixels, non-positive sizes, rowBytes too small,
// sizes whose byte counts overflow, depths that differ); otherwise it always succeeds. `threads`
// 0 = all cores.
bool resize(const ImageView &source, const MutableImageView &target, Filter filter, int threads = 0);

// Fills `rowCount` packed RGBA rows (of the target's depth), starting at source row `firstRow`, into `rows`; false on a
// read failure. Called from a thread of the resampler's own, always for the next rows in order.
using RowSupplier = std::function<bool(int firstRow, int rowCount, std::uint8_t *rows)>;

// The same result as resize() working horizontal-first, from a source that arrives in order
// (a decoder): one thread reads the next bands of rows while the caller's thread filters those
// already read, and only a few bands of source rows are held at any time, so memory follows the
// target rather than the source. Meant for reductions; not for Filter::nearest. Returns false
// for invalid sizes or views, or when `supply` fails.
bool resizeStreamed(int sourceWidth, int sourceHeight, const RowSupplier &supply, const MutableImageView &target,
                    Filter filter);

// Target rows on demand from a whole source in memory: the same pixels resize() writes, made a band
// at a time, so a caller can hand them on (to an encoder) without ever holding the whole target.
// Planned once; fill() may run on several threads at once and for rows in any order. Each call
// borrows a scratch set from a small pool, and a set remembers the horizontally filtered source
// rows of its last band, so bands asked for in order do not filter shared rows twice.
// The processors this process may use, read once.
int processorCount();

class BandResampler {
public:
    // Invalid (valid() false) for an invalid source view or target size; the source must outlive
    // this object and stay unchanged.
    BandResampler(const ImageView &source, int targetWidth, int targetHeight, Filter filter);
    // The same from a source read on request: each fill() first asks `supply` for the source rows
    // its band reads, so only those are held. `supply` is called from the threads calling fill(),
    // possibly at once, for ranges that overlap and mostly move forward.
    BandResampler(int sourceWidth, int sourceHeight, RowSupplier supply, int targetWidth, int targetHeight,
                  Filter filter, Depth depth = Depth::eight);
    ~BandResampler();
    BandResampler(const BandResampler &) = delete;
    BandResampler &operator=(const BandResampler &) = delete;

    bool valid() const;
    int width() const;
    int height() const;

    // Fills target rows [firstRow, firstRow + rows.height) into `rows`, whose width must be the
    // target width and its depth the source's; `threads` (0 = all cores) split the band. False for
    // rows outside the target, a view of the wrong width or depth, or when scratch memory cannot be had.
    bool fill(int firstRow, const MutableImageView &rows, int threads = 1) const;

    struct Plan;

private:
    BandResampler(const ImageView &source, RowSupplier supply, int targetWidth, int targetHeight, Filter filter);

    std::unique_ptr<Plan> m_plan;
};

} // namespace quorel::resample
