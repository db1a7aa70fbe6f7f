/*
 * Writes an image, held whole or supplied in bands of rows, to a path in the format its extension
 * selects. Both entry points refuse an empty image, open the target once to see that it can be
 * written, then branch on the encoder type: PNG and JPEG go through the library's own writers into
 * a file sink, the rest to the libvips codec. PNG carries its metadata in the writer's settings,
 * while JPEG and TIFF have theirs inserted into the finished file afterwards. An extension without
 * a row in the format table takes the PNG branch.
 */
#include "codec/ImageEncoder.h"

#include "codec/JpegWriter.h"
#include "codec/PngWriter.h"
#include "codec/VipsCodec.h"
#include "engine/PathNames.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <functional>

namespace quorel::codec {

std::optional<double> lossyQuality(const QString &extension, double compression)
{
    const ImageFormat *format = imageFormatForExtension(extension);
    // A lowest quality of 0 marks a lossless format; an unknown extension gets no value either.
    if (!format || format->lowestQuality <= 0)
        return std::nullopt;
    // Compression 30 gives 0.7; 100 and anything above give 0, which the next line lifts to the
    // format's floor, 0.05 for JPEG. A negative level counts as best quality.
    const double quality = compression >= 0 ? (100.0 - std::min(compression, 100.0)) / 100.0 : 1.0;
    return std::max(quality, format->lowestQuality);
}

namespace {

// Writes a file through `write`, which hands its bytes to the sink it is given; a failed write
// removes the file.
bool writeFileThrough(const QString &path, const std::function<bool(const PngSink &)> &write)
{
    QFile file;
    if (!PathNames::openForWriting(file, path))
        return false;
    // A short write counts as a failure, so the writer learns of a full disk from the sink's
    // result.
    const PngSink sink = [&](const char *data, std::size_t length) {
        return file.write(data, qint64(length)) == qint64(length);
    };
    // QFile buffers what it is given, so an error may show only at the flush; success is reported
    // after that and not before.
    if (write(sink) && file.flush())
        return true;
    // Closed before the removal, since some systems refuse to delete a file that is still open.
    file.close();
    PathNames::removeFile(path);
    return false;
}

QString cannotCreate(const QString &extension)
{
    return QStringLiteral("Cannot create image encoder for .%1.").arg(extension);
}

QString failedToEncode(const QString &extension)
{
    return QStringLiteral("Failed to encode output image as .%1.").arg(extension);
}

PngSettings pngSettings(bool withAlpha, const QByteArray &iccProfile, const MetadataBlocks *metadata)
{
    PngSettings settings;
    settings.withAlpha = withAlpha;
    settings.iccProfile = iccProfile;
    if (metadata)
        settings.metadataChunks = pngMetadataChunks(*metadata, iccProfile.isEmpty());
    return settings;
}

JpegSettings jpegSettings(const QString &extension, double compression, const QByteArray &iccProfile,
                          const MetadataBlocks *metadata)
{
    JpegSettings settings;
    // Rounded, not truncated: compression 71 gives 0.29, and 0.29 * 100 lands just below 29 in
    // floating point. An extension without a lossy quality gets 100.
    settings.quality = std::clamp(int(std::lround(lossyQuality(extension, compression).value_or(1.0) * 100.0)), 1, 100);
    settings.iccProfile = iccProfile;
    // The resolution is the one part of the metadata the JPEG writer takes itself; without it the
    // settings keep their default density.
    if (metadata && metadata->resolution) {
        settings.xDpi = metadata->resolution->xDpi;
        settings.yDpi = metadata->resolution->yDpi;
    }
    return settings;
}

// libvips' savers write none of the blocks we hand them (HEIF's aside), so they go into the
// finished file, which is still in the work folder and not yet anyone's output.
EncodeResult withMetadata(EncodeResult result, const QString &path, const QString &extension,
                          const MetadataBlocks *metadata)
{
    const EncoderType type = encoderTypeForExtension(extension);
    // A failed result passes through untouched, so callers can hand over a codec's result without
    // checking it first.
    if (!result.ok || !metadata || metadata->isEmpty() || (type != EncoderType::jpeg && type != EncoderType::tiff))
        return result;
    QFile file;
    // The image itself is complete at this point, so the result stays ok and carries a note
    // instead of an error.
    if (!PathNames::openForEditing(file, path)) {
        result.note = QStringLiteral("The metadata could not be written; the image was saved without it.");
        return result;
    }
    const QByteArray encoded = file.readAll();
    const QByteArray edited = insertMetadata(encoded, extension, *metadata, &result.note);
    if (edited.size() != encoded.size() || edited != encoded) {
        // The file is overwritten in place from its start, and the resize cuts off the old tail
        // when the edited bytes are shorter. An error midway leaves a mix of old and new bytes, so
        // the file is removed and the whole encode fails.
        if (!file.seek(0) || file.write(edited) != edited.size() || !file.resize(edited.size()) || !file.flush()) {
            file.close();
            PathNames::removeFile(path);
            return {false, failedToEncode(extension), {}};
        }
    }
    return result;
}

} // namespace

EncodeResult encodeImage(const RgbaImage &image, const QString &path, const QString &extension, double compression,
                         const MetadataBlocks *metadata)
{
    if (!image.pixels || image.width <= 0 || image.height <= 0)
        return {false, cannotCreate(extension), {}};

    QFile probe;
    // An unwritable path is found before any encoding work and gets the "Cannot create" message;
    // an error of the PNG or JPEG writer further on gets "Failed to encode".
    if (!PathNames::openForWriting(probe, path))
        return {false, cannotCreate(extension), {}};
    probe.close();

    if (encoderTypeForExtension(extension) == EncoderType::png) {
        // Our own writer: opaque images lose the alpha band, rows are filtered and deflated in
        // parallel, which makes the file both smaller and faster to write than libvips' default.
        // The file is written as its bands are deflated, so the whole of it is never held.
        const PngSource source{image.pixels.get(), image.width, image.height, image.rowBytes()};
        // The alpha band is decided from the pixels themselves, which are all at hand here.
        const PngSettings settings = pngSettings(!isOpaque(source), image.iccProfile, metadata);
        if (!writeFileThrough(path, [&](const PngSink &sink) { return writePng(source, settings, sink); }))
            return {false, failedToEncode(extension), {}};
        return {true, {}, {}};
    }
    if (encoderTypeForExtension(extension) == EncoderType::jpeg) {
        const PngSource source{image.pixels.get(), image.width, image.height, image.rowBytes()};
        const JpegSettings settings = jpegSettings(extension, compression, image.iccProfile, metadata);
        if (!writeFileThrough(path, [&](const PngSink &sink) { return writeJpeg(source, settings, sink); }))
            return {false, failedToEncode(extension), {}};
        // The sink's file is closed by now, so it can be reopened for the insertion.
        return withMetadata({true, {}, {}}, path, extension, metadata);
    }

    const VipsCodec *codec = vipsCodec();
    if (!codec)
        return {false, cannotCreate(extension), {}};
    // The metadata goes to both: the codec for the formats it embeds blocks in, withMetadata for
    // TIFF.
    return withMetadata(codec->encodeImage(image, path, extension, compression, metadata), path, extension, metadata);
}

EncodeResult encodeImageRows(const RowImage &image, const QString &path, const QString &extension, double compression,
                             const PngProgress &progress, const MetadataBlocks *metadata)
{
    if (image.width <= 0 || image.height <= 0 || !image.rows)
        return {false, cannotCreate(extension), {}};
    QFile probe;
    if (!PathNames::openForWriting(probe, path))
        return {false, cannotCreate(extension), {}};
    probe.close();
    if (encoderTypeForExtension(extension) == EncoderType::jpeg) {
        const JpegSettings settings = jpegSettings(extension, compression, image.iccProfile, metadata);
        // A writer that returns false, after an error or a stop, ends the same way: the file is
        // removed and the result is a failure.
        if (!writeFileThrough(path, [&](const PngSink &sink) {
                return writeJpeg(image.width, image.height, image.opaque, image.rows, settings, sink, progress);
            }))
            return {false, failedToEncode(extension), {}};
        return withMetadata({true, {}, {}}, path, extension, metadata);
    }
    if (encoderTypeForExtension(extension) != EncoderType::png) {
        const VipsCodec *codec = vipsCodec();
        if (!codec)
            return {false, cannotCreate(extension), {}};
        return withMetadata(codec->encodeImageRows(image, path, extension, compression, progress, metadata), path,
                            extension, metadata);
    }
    // The rows do not exist yet and cannot be scanned for transparency, so the caller's flag
    // decides whether an alpha band is written.
    const PngSettings settings = pngSettings(!image.opaque, image.iccProfile, metadata);
    if (!writeFileThrough(path, [&](const PngSink &sink) {
            return writePng(image.width, image.height, image.rows, settings, sink, progress);
        }))
        return {false, failedToEncode(extension), {}};
    return {true, {}, {}};
}

} // namespace quorel::codec
