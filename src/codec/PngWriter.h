#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quorel::codec {

// RGBA rows with straight alpha, as RgbaImage holds them: 8-bit, or 16-bit in the machine's byte order.
struct PngSource {
    const std::uint8_t *pixels = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t rowBytes = 0;
    int bitDepth = 8; // 8 or 16
};

struct PngSettings {
    bool withAlpha = true; // false writes three bands and ignores the alpha bytes
    int bitDepth = 8;      // 16: the rows hold 16-bit samples, written big-endian as PNG stores them
    int threads = 0;       // 0 = all cores
    QByteArray iccProfile; // written as an iCCP chunk when not empty
    QByteArray metadataChunks; // whole chunks written after the profile, before the image data
};

// True when every pixel's alpha is the top of its range, so the image can be written without an alpha band.
bool isOpaque(const PngSource &source);

// A standard 8-bit or 16-bit RGB or RGBA PNG, non-interlaced, at the source's depth (which
// `settings.bitDepth` must match). The row filters and the deflate mode are chosen
// per image by compressing a few sample bands each way. Bands of rows are deflated on
// several threads as one zlib stream: every band but the last ends on a byte boundary with a sync
// flush and the bands' checksums are combined, so any decoder reads the result as a single stream.
// Returns an empty array only for an invalid source.
QByteArray encodePng(const PngSource &source, const PngSettings &settings);

// Takes the file's bytes in order, on the calling thread; false stops the write.
using PngSink = std::function<bool(const char *data, std::size_t length)>;

// The bytes encodePng returns, handed to `sink` band by band as they are made rather than
// gathered first. False for an invalid source or when the sink stops it.
bool writePng(const PngSource &source, const PngSettings &settings, const PngSink &sink);

// Fills `rowCount` packed RGBA rows (width * 4 samples each) from `firstRow` on into `rows`; false
// stops the write. Called from several threads at once, for different rows, and in no set order.
using PngRowSupplier = std::function<bool(int firstRow, int rowCount, std::uint8_t *rows)>;
// Told on the calling thread how many rows are in the file so far; false stops the write.
using PngProgress = std::function<bool(int rowsWritten)>;

// The same file encodePng writes for the same rows, made from rows asked for a band at a time and
// handed to `sink` as it is made, so neither the raw image nor the whole file is ever held: memory
// follows the number of threads and the image's width. Rows a filter-choosing sample reads are
// asked for twice. False when the size is invalid or the supplier, the sink or `progress` stops it.
bool writePng(int width, int height, const PngRowSupplier &supply, const PngSettings &settings, const PngSink &sink,
              const PngProgress &progress = {});

} // namespace quorel::codec
