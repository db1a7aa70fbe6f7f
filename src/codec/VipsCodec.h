#pragma once

#include "codec/Frames.h"
#include "codec/ImageEncoder.h"
#include "codec/ImageHeader.h"
#include "codec/MetadataBlocks.h"
#include "codec/RgbaImage.h"
#include "codec/RowDecoder.h"
#include "engine/PathNames.h"

#include <QIODevice>
#include <QRectF>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

namespace quorel::codec {

// What only libvips reads or writes: every format beyond the commonest PNGs, JPEGs and WebPs, and
// every encoder but PNG. It lives in a library of its own (libquorel-vips), which the
// command-line job loads the first time a file needs it: loading libvips and the hundred
// libraries it links costs a process more than all the rest of a small job.
struct VipsCodec {
    // readImageHeader through libvips.
    std::optional<ImageHeader> (*readHeader)(const QString &path, QString *error);
    // decodeUpright through libvips; `header` is the one readHeader gave.
    std::optional<RgbaImage> (*decodeUpright)(const QString &path, const ImageHeader &header);
    // Upright RGBA rows of a file stored upright, through libvips' pipeline.
    std::unique_ptr<RowDecoder> (*openRows)(const QString &path);
    // The EXIF (a TIFF structure), XMP and colour profile libvips finds in a HEIF file in memory,
    // whose boxes Exiv2 0.27 cannot follow; empty parts when there are none or it cannot be read.
    MetadataBlocks (*readHeifMetadata)(QByteArrayView file);
    // encodeImage and encodeImageRows for every format but PNG. Of the metadata blocks, libvips
    // writes the resolution, and all of them into HEIF, which nothing else edits.
    EncodeResult (*encodeImage)(const RgbaImage &image, const QString &path, const QString &extension,
                                double compression, const MetadataBlocks *metadata);
    EncodeResult (*encodeImageRows)(const RowImage &image, const QString &path, const QString &extension,
                                    double compression, const PngProgress &progress, const MetadataBlocks *metadata);
    // openFrames and encodeFrames (codec/Frames.h).
    std::unique_ptr<FrameDecoder> (*openFrames)(const QString &path);
    EncodeResult (*encodeFrames)(const FrameStream &frames, const QString &path, const QString &extension,
                                 double compression, const MetadataBlocks *metadata);
    // PathNames::confineTo for the library's own copy of the path functions.
    void (*confineTo)(const PathNames::ConfinedFiles *table);
    // The pictures a worker hands the window (codec/PictureFiles.h), made by loadThumbnail,
    // decodeForDisplay and decodeRegion (codec/Thumbnail.h, codec/DisplayDecoder.h) and written to
    // `out` here, so that no picture passes through a worker's own code. `header` is the one the
    // caller read: the library's own reader cannot reach libvips in a confined process. False when
    // the file cannot be decoded or the picture cannot be written.
    bool (*writeThumbnail)(const QString &path, int maxSidePx, QIODevice &out);
    bool (*writeDisplayImage)(const QString &path, const std::optional<ImageHeader> &header, int maxSidePx,
                              QIODevice &out);
    bool (*writeDisplayRegion)(const QString &path, const ImageHeader &header, const QRectF &normalizedRegion,
                               const QSize &maxOutputPx, QIODevice &out);
    // decodeUpright and openRows at 16 bits a sample, for a file libvips reads with 16 (grey or RGB,
    // with or without alpha); no value, before any pixel is decoded, for any other file.
    std::optional<RgbaImage> (*decodeUprightDeep)(const QString &path, const ImageHeader &header);
    std::unique_ptr<RowDecoder> (*openDeepRows)(const QString &path);
};

// The libvips codec, loaded and started on the first call; null when the library cannot be
// loaded (the reason is logged). Safe from any thread.
const VipsCodec *vipsCodec();

// Whether vipsCodec() came back empty since the last call.
bool takeMissedVipsCodec();

// For a program's main(), before any image is read: libvips, once loaded, starts without its
// format modules (HEIF, ImageMagick and a few more) until a file or a saver needs one.
void deferVipsFormatModules();

} // namespace quorel::codec

// The library's one entry point, looked up by name: starts libvips (without its format modules
// when `deferModules`) and returns the codec.
extern "C" const quorel::codec::VipsCodec *quorel_vips_codec(bool deferModules);
