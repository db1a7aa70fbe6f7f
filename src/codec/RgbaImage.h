#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace quorel::codec {

// An upright 8-bit RGBA bitmap with straight alpha and packed rows, plus the RGB colour profile
// its values are in (empty means sRGB).
struct RgbaImage {
    struct Free {
        void operator()(std::uint8_t *pixels) const { std::free(pixels); }
    };

    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint8_t, Free> pixels;
    QByteArray iccProfile;

    std::ptrdiff_t rowBytes() const { return std::ptrdiff_t(width) * 4; }
    std::size_t byteCount() const { return std::size_t(width) * std::size_t(height) * 4; }

    // Uninitialised pixels of the given size; an empty image when the size is invalid or the
    // memory cannot be had.
    static RgbaImage allocate(int width, int height);
};

} // namespace quorel::codec
