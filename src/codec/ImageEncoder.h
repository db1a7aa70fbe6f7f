#pragma once

#include "codec/ImageFormat.h"
#include "codec/MetadataBlocks.h"
#include "codec/PngWriter.h"
#include "codec/RgbaImage.h"

#include <QString>

#include <optional>

namespace quorel::codec {

// Whether the format of `extension` is written with 16 bits a sample when the image has them (PNG,
// TIFF); the others get 8.
bool holdsSixteenBits(const QString &extension);

// Lossy quality, down to the format's lowest, for a 0…100 compression level (0 = best); none for a
// lossless format.
std::optional<double> lossyQuality(const QString &extension, double compression);

// Outcome of an encode; `message` is the user-facing text of a failure.
struct EncodeResult {
    bool ok = false;
    QString message;
    QString note; // on success, what the user should know: metadata that could not be written
};

// Writes one image to `path` in the format of `extension`, with the image's colour profile and
// the `metadata` blocks (none when null) where the format has room for them.
EncodeResult encodeImage(const RgbaImage &image, const QString &path, const QString &extension, double compression,
                         const MetadataBlocks *metadata = nullptr);

// An image made a band of rows at a time and never held whole.
struct RowImage {
    int width = 0;
    int height = 0;
    QByteArray iccProfile;
    bool opaque = false; // every alpha is the top of its range: written without an alpha band
    int bitDepth = 8;    // 16: the rows hold 16-bit samples, in the machine's byte order
    PngRowSupplier rows; // called from several threads at once, for different rows
};

// Writes `image` to `path` as encodeImage writes the same pixels, a band at a time: PNG and JPEG
// are compressed and written as the rows are made; other formats are pulled by libvips' savers
// region by region, so only formats whose writer needs the whole picture (WebP, HEIC, GIF, BMP) hold it.
// `progress` hears the number of rows done so far, one call at a time and not necessarily on the
// calling thread; false from it or from the supplier stops the write. A write that fails or is
// stopped leaves no file behind.
EncodeResult encodeImageRows(const RowImage &image, const QString &path, const QString &extension, double compression,
                             const PngProgress &progress = {}, const MetadataBlocks *metadata = nullptr);

} // namespace quorel::codec
