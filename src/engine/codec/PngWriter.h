#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace quorel::codec {

// 8-bit RGBA rows with straight alpha, as RgbaImage holds them.
struct PngSource {
    const std::uint8_t *pixels = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t rowBytes = 0;
};

struct PngSettings {
    bool withAlpha = true; // false writes three bands and ignores the alpha bytes
    int threads = 0;       // 0 = all cores
    QByteArray iccProfile; // written as an iCCP chunk when not empty
};

// True when every pixel's alpha is 255, so the image can be written without an alpha band.
bool isOpaque(const PngSource &source);

// A standard 8-bit RGB or RGBA PNG, non-interlaced. The row filters and the deflate mode are chosen
// per image by compressing a few sample bands each way. Bands of rows are deflated on
// several threads as one zlib stream: every band but the last ends on a byte boundary with a sync
// flush and the bands' checksums are combined, so any decoder reads the result as a single stream.
// Returns an empty array only for an invalid source.
QByteArray encodePng(const PngSource &source, const PngSettings &settings);

} // namespace quorel::codec
