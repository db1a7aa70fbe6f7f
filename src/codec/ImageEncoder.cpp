#include "codec/ImageEncoder.h"

#include "codec/JpegWriter.h"
#include "codec/PngWriter.h"
#include "codec/VipsCodec.h"
#include "engine/PathNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace quorel::codec {

bool holdsSixteenBits(const QString &extension)
{
    const QString lower = extension.toLower();
    return lower == QLatin1String("png") || lower == QLatin1String("tif") || lower == QLatin1String("tiff");
}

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
// removes the file. `*message` is what the user reads when the system refused a write (a full
// disk), and is left alone otherwise.
bool writeFileThrough(const QString &path, const std::function<bool(const PngSink &)> &write, QString *message)
{
    QFile file;
    if (!PathNames::openForWriting(file, path))
        return false;
    int writeError = 0;
    const PngSink sink = [&](const char *data, std::size_t length) {
        errno = 0;
        if (file.write(data, qint64(length)) == qint64(length))
            return true;
        writeError = errno;
        return false;
    };
    if (write(sink)) {
        errno = 0;
        if (file.flush())
            return true;
        writeError = errno;
    }
    file.close();
    if (writeError != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(writeError));
        // A confined worker writes into a file of the destination folder that has no name yet
        // and knows neither: the job names the folder. Its bytes are kept, so the job still finds
        // the disk full; the file goes with its descriptor.
        if (PathNames::confined()) {
            *message = QStringLiteral("Failed to write the output image: %1.").arg(reason);
            if (writeError == ENOSPC || writeError == EDQUOT)
                return false;
        } else {
            *message = QStringLiteral("Cannot write to the folder \u201C%1\u201D: %2.")
                               .arg(QDir::toNativeSeparators(QFileInfo(path).absolutePath()), reason);
        }
    }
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

// 16-bit samples to 8 as v / 257 rounded, which maps 0…65535 exactly onto 0…255, as a decode to
// 8 bits does.
void reduceTo8Bits(const std::uint8_t *wide, std::uint8_t *narrow, std::size_t samples)
{
    for (std::size_t i = 0; i < samples; ++i) {
        std::uint16_t v;
        std::memcpy(&v, wide + 2 * i, 2);
        narrow[i] = std::uint8_t((std::uint32_t(v) * 2 + 257) / 514);
    }
}

// A 16-bit image for a format that holds 8 bits: an 8-bit copy; empty when memory runs out.
RgbaImage eightBitCopy(const RgbaImage &image)
{
    RgbaImage copy = RgbaImage::allocate(image.width, image.height);
    if (copy.pixels) {
        copy.iccProfile = image.iccProfile;
        reduceTo8Bits(image.pixels.get(), copy.pixels.get(), copy.byteCount());
    }
    return copy;
}

// The same for rows made on request: each band is made at 16 bits aside and reduced.
RowImage eightBitRows(const RowImage &image)
{
    RowImage narrow = image;
    narrow.bitDepth = 8;
    narrow.rows = [rows = image.rows, width = image.width](int firstRow, int rowCount, std::uint8_t *out) {
        std::vector<std::uint8_t> wide(std::size_t(width) * std::size_t(rowCount) * 8);
        if (!rows(firstRow, rowCount, wide.data()))
            return false;
        reduceTo8Bits(wide.data(), out, wide.size() / 2);
        return true;
    };
    return narrow;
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
    if (image.bitDepth == 16 && !holdsSixteenBits(extension)) {
        const RgbaImage narrow = eightBitCopy(image);
        if (!narrow.pixels)
            return {false, failedToEncode(extension), {}};
        return encodeImage(narrow, path, extension, compression, metadata);
    }

    QFile probe;
    if (!PathNames::openForWriting(probe, path))
        return {false, cannotCreate(extension), {}};
    probe.close();

    if (encoderTypeForExtension(extension) == EncoderType::png) {
        // Our own writer: opaque images lose the alpha band, rows are filtered and deflated in
        // parallel, which makes the file both smaller and faster to write than libvips' default.
        // The file is written as its bands are deflated, so the whole of it is never held.
        const PngSource source{image.pixels.get(), image.width, image.height, image.rowBytes(), image.bitDepth};
        PngSettings settings = pngSettings(!isOpaque(source), image.iccProfile, metadata);
        settings.bitDepth = image.bitDepth;
        QString message = failedToEncode(extension);
        if (!writeFileThrough(
                    path, [&](const PngSink &sink) { return writePng(source, settings, sink); }, &message))
            return {false, message, {}};
        return {true, {}, {}};
    }
    if (encoderTypeForExtension(extension) == EncoderType::jpeg) {
        const PngSource source{image.pixels.get(), image.width, image.height, image.rowBytes()};
        const JpegSettings settings = jpegSettings(extension, compression, image.iccProfile, metadata);
        QString message = failedToEncode(extension);
        if (!writeFileThrough(
                    path, [&](const PngSink &sink) { return writeJpeg(source, settings, sink); }, &message))
            return {false, message, {}};
        return withMetadata({true, {}, {}}, path, extension, metadata);
    }

    const VipsCodec *codec = vipsCodec();
    if (!codec)
        return {false, cannotCreate(extension), {}};
    return withMetadata(codec->encodeImage(image, path, extension, compression, metadata), path, extension, metadata);
}

EncodeResult encodeImageRows(const RowImage &image, const QString &path, const QString &extension, double compression,
                             const PngProgress &progress, const MetadataBlocks *metadata)
{
    if (image.width <= 0 || image.height <= 0 || !image.rows)
        return {false, cannotCreate(extension), {}};
    if (image.bitDepth == 16 && !holdsSixteenBits(extension))
        return encodeImageRows(eightBitRows(image), path, extension, compression, progress, metadata);
    QFile probe;
    if (!PathNames::openForWriting(probe, path))
        return {false, cannotCreate(extension), {}};
    probe.close();
    if (encoderTypeForExtension(extension) == EncoderType::jpeg) {
        const JpegSettings settings = jpegSettings(extension, compression, image.iccProfile, metadata);
        QString message = failedToEncode(extension);
        if (!writeFileThrough(
                    path,
                    [&](const PngSink &sink) {
                        return writeJpeg(image.width, image.height, image.opaque, image.rows, settings, sink, progress);
                    },
                    &message))
            return {false, message, {}};
        return withMetadata({true, {}, {}}, path, extension, metadata);
    }
    if (encoderTypeForExtension(extension) != EncoderType::png) {
        const VipsCodec *codec = vipsCodec();
        if (!codec)
            return {false, cannotCreate(extension), {}};
        return withMetadata(codec->encodeImageRows(image, path, extension, compression, progress, metadata), path,
                            extension, metadata);
    }
    PngSettings settings = pngSettings(!image.opaque, image.iccProfile, metadata);
    settings.bitDepth = image.bitDepth;
    QString message = failedToEncode(extension);
    if (!writeFileThrough(
                path,
                [&](const PngSink &sink) {
                    return writePng(image.width, image.height, image.rows, settings, sink, progress);
                },
                &message))
        return {false, message, {}};
    return {true, {}, {}};
}

} // namespace quorel::codec
