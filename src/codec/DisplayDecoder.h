#pragma once

#include "codec/ImageHeader.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

namespace quorel::codec {

// On-screen copies are bounded so that two of them plus the canvas fit comfortably in memory.
inline constexpr int kDisplayMaxSidePx = 4096;

struct DisplayImage {
    // Upright, longest side at most kDisplayMaxSidePx, 8-bit RGBA; null when the file cannot be decoded.
    QImage image;
    // Upright pixel size of the full image the copy was made from.
    QSize fullSizePx;
};

// An upright copy of the first image of a file for display, never from an embedded preview: files
// our own decoders read are fitted by our resampler, others decoded with shrink-on-load where the
// format allows (JPEG DCT scaling, WebP scaled decode).
DisplayImage decodeForDisplay(const QString &path, int maxSidePx = kDisplayMaxSidePx);
// The same with the file's header already read (none: it could not be), for a process whose own
// header reader is the one that reaches libvips (a sandboxed worker).
DisplayImage decodeForDisplay(const QString &path, const std::optional<ImageHeader> &header, int maxSidePx);

// The part `normalizedRegion` (0…1 of the upright image on both axes) of the full-resolution
// image, scaled down to fit `maxOutputPx` when it is larger, never enlarged. JPEG regions are
// read at the coarsest DCT scale that still holds the output's detail. Null on any failure.
QImage decodeRegion(const QString &path, const QRectF &normalizedRegion, const QSize &maxOutputPx);
QImage decodeRegion(const QString &path, const ImageHeader &header, const QRectF &normalizedRegion,
                    const QSize &maxOutputPx);

// The pixel rectangle `normalizedRegion` covers in an image of `fullSizePx`, rounded outwards
// and clipped to the image; empty when nothing of the image is covered.
QRect regionPixels(const QRectF &normalizedRegion, const QSize &fullSizePx);

// A decode of a large file leaves tens of megabytes of freed buffers in the calling thread's heap
// arena and libvips' per-thread buffers. Gives them back; for worker threads between decodes.
void releaseDecodeMemory();

// Makes every large buffer its own mapping, given back to the system when freed, and trims heap
// tops early. Without it glibc raises its mapping threshold to the size of the first large buffer
// freed, so later display copies and their conversions land in worker threads' arenas, whose free
// tops malloc_trim() does not return: tens of megabytes that stay resident after the decode.
// For a program that keeps a window open; call once at start, before any decode.
void returnLargeBuffersAtOnce();

} // namespace quorel::codec
