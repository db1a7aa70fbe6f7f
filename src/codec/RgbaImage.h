#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace quorel::codec {

// An upright RGBA bitmap with straight alpha and packed rows, plus the RGB colour profile its values
// are in (empty means sRGB). 8 bits a sample, or 16 in the machine's byte order where a 16-bit source
// goes to an output that keeps them.
struct RgbaImage {
    struct Free {
        void operator()(std::uint8_t *pixels) const { std::free(pixels); }
    };

    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint8_t, Free> pixels;
    QByteArray iccProfile;
    int bitDepth = 8; // 8 or 16

    std::ptrdiff_t pixelBytes() const { return bitDepth == 16 ? 8 : 4; }
    std::ptrdiff_t rowBytes() const { return std::ptrdiff_t(width) * pixelBytes(); }
    std::size_t byteCount() const { return std::size_t(width) * std::size_t(height) * std::size_t(pixelBytes()); }

    // Uninitialised pixels of the given size; an empty image when the size is invalid or the
    // memory cannot be had.
    static RgbaImage allocate(int width, int height, int bitDepth = 8);
};

} // namespace quorel::codec
