/*
 * Allocates an image's pixels, setting its size and depth only once the memory is there.
 */
#include "codec/RgbaImage.h"

#include <limits>

namespace quorel::codec {

RgbaImage RgbaImage::allocate(int width, int height, int bitDepth)
{
    RgbaImage image;
    if (width <= 0 || height <= 0 || (bitDepth != 8 && bitDepth != 16))
        return image;
    std::size_t bytes = 0;
    // Half the bit depth is the bytes per RGBA pixel: 8 gives 4, 16 gives 8.
    if (__builtin_mul_overflow(std::size_t(width), std::size_t(height), &bytes)
        || __builtin_mul_overflow(bytes, std::size_t(bitDepth / 2), &bytes))
        return image;
    // Has to come from malloc, since the image's deleter calls std::free.
    auto *memory = static_cast<std::uint8_t *>(std::malloc(bytes));
    if (!memory)
        return image;
    image.width = width;
    image.height = height;
    image.bitDepth = bitDepth;
    image.pixels.reset(memory);
    return image;
}

} // namespace quorel::codec
