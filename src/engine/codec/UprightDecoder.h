#pragma once

#include "engine/codec/RgbaImage.h"

#include <QString>

#include <optional>

namespace quorel::codec {

// Beyond this many pixels a source is refused before any decoding (4 GiB of RGBA).
inline constexpr long long kMaxDecodedPixelCount = 1LL << 30;

// Decodes the first image of a file upright (EXIF orientation applied) as 8-bit RGBA. RGB
// sources keep their colour profile; grey, CMYK, indexed and other models become sRGB; 16-bit
// sources are reduced to 8 bits. No value when the file cannot be decoded or is too large.
std::optional<RgbaImage> decodeUpright(const QString &path);

} // namespace quorel::codec
