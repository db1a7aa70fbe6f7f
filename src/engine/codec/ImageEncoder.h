#pragma once

#include "engine/codec/ImageFormat.h"
#include "engine/codec/RgbaImage.h"

#include <QString>

#include <optional>

namespace quorel::codec {

// Lossy quality 0.05…1.0 for a 0…100 compression level (0 = best), only for JPEG and HEIC.
std::optional<double> lossyQuality(const QString &extension, double compression);

// Outcome of an encode; `message` is the user-facing text of a failure.
struct EncodeResult {
    bool ok = false;
    QString message;
};

// Writes one image to `path` in the format of `extension`, with the image's colour profile and
// nothing else of the source's metadata.
EncodeResult encodeImage(const RgbaImage &image, const QString &path, const QString &extension, double compression);

} // namespace quorel::codec
