#pragma once

#include <QSize>
#include <QSizeF>
#include <QString>

#include <optional>

namespace quorel::codec {

struct ImageHeader {
    // Size of the first image as the decoder presents it before any EXIF rotation.
    // For HEIF that is already upright: libheif applies the container's irot/imir
    // transforms itself and libvips then drops the EXIF orientation, so orientation is 1.
    int widthPx = 0;
    int heightPx = 0;
    int orientation = 1; // EXIF orientation 1..8; 1 when absent or out of range
    int bands = 0;
    bool hasAlpha = false;
    QString loader; // libvips loader nickname, e.g. "jpegload_source"
    int bitDepth = 8;   // bits of one sample as stored: 8, 16, 32 (float)
    int frameCount = 1; // frames of an animation, or pages of a multi-page TIFF

    // Pages, not frames: a TIFF's pages carry no timing.
    bool hasPages() const { return frameCount > 1 && loader.startsWith(QLatin1String("tiff")); }
    bool animated() const { return frameCount > 1 && !hasPages(); }

    // Orientations 5…8 store the picture a quarter turn from upright.
    bool quarterTurned() const { return orientation >= 5 && orientation <= 8; }
    QSize uprightSize() const { return quarterTurned() ? QSize(heightPx, widthPx) : QSize(widthPx, heightPx); }

    friend bool operator==(const ImageHeader &, const ImageHeader &) = default;
};

// Reads the header of the first image only: never decodes pixels. No value when
// the file is missing, unreadable, empty or not an image; `error` then holds a user-facing
// reason when there is a more precise one than "could not read" (a file too large to read).
std::optional<ImageHeader> readImageHeader(const QString &path, QString *error = nullptr);

// Pixel size of the first image, upright: width and height swapped when the image
// is stored rotated by a quarter turn (EXIF orientation 5..8). No value when unreadable.
std::optional<QSizeF> orientedPixelSize(const QString &path);

} // namespace quorel::codec
