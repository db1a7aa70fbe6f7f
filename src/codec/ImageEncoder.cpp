#include "codec/ImageEncoder.h"

#include "codec/PngWriter.h"
#include "codec/VipsCodec.h"
#include "engine/PathNames.h"

#include <QFile>

#include <algorithm>
#include <functional>

namespace quorel::codec {

std::optional<double> lossyQuality(const QString &extension, double compression)
{
    const ImageFormat *format = imageFormatForExtension(extension);
    if (!format || format->lowestQuality <= 0)
        return std::nullopt;
    const double quality = compression >= 0 ? (100.0 - std::min(compression, 100.0)) / 100.0 : 1.0;
    return std::max(quality, format->lowestQuality);
}

namespace {

// Writes a PNG file through `write`, which hands its bytes to the sink it is given; a failed
// write removes the file.
bool writePngFile(const QString &path, const std::function<bool(const PngSink &)> &write)
{
    QFile file;
    if (!PathNames::openForWriting(file, path))
        return false;
    const PngSink sink = [&](const char *data, std::size_t length) {
        return file.write(data, qint64(length)) == qint64(length);
    };
    if (write(sink) && file.flush())
        return true;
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

} // namespace

EncodeResult encodeImage(const RgbaImage &image, const QString &path, const QString &extension, double compression)
{
    if (!image.pixels || image.width <= 0 || image.height <= 0)
        return {false, cannotCreate(extension)};

    QFile probe;
    if (!PathNames::openForWriting(probe, path))
        return {false, cannotCreate(extension)};
    probe.close();

    if (encoderTypeForExtension(extension) == EncoderType::png) {
        // Our own writer: opaque images lose the alpha band, rows are filtered and deflated in
        // parallel, which makes the file both smaller and faster to write than libvips' default.
        // The file is written as its bands are deflated, so the whole of it is never held.
        const PngSource source{image.pixels.get(), image.width, image.height, image.rowBytes()};
        PngSettings settings;
        settings.withAlpha = !isOpaque(source);
        settings.iccProfile = image.iccProfile;
        if (!writePngFile(path, [&](const PngSink &sink) { return writePng(source, settings, sink); }))
            return {false, failedToEncode(extension)};
        return {true, {}};
    }

    const VipsCodec *codec = vipsCodec();
    return codec ? codec->encodeImage(image, path, extension, compression) : EncodeResult{false, cannotCreate(extension)};
}

EncodeResult encodeImageRows(const RowImage &image, const QString &path, const QString &extension, double compression,
                             const PngProgress &progress)
{
    if (image.width <= 0 || image.height <= 0 || !image.rows)
        return {false, cannotCreate(extension)};
    QFile probe;
    if (!PathNames::openForWriting(probe, path))
        return {false, cannotCreate(extension)};
    probe.close();
    if (encoderTypeForExtension(extension) != EncoderType::png) {
        const VipsCodec *codec = vipsCodec();
        return codec ? codec->encodeImageRows(image, path, extension, compression, progress)
                     : EncodeResult{false, cannotCreate(extension)};
    }
    PngSettings settings;
    settings.withAlpha = !image.opaque;
    settings.iccProfile = image.iccProfile;
    if (!writePngFile(path, [&](const PngSink &sink) {
            return writePng(image.width, image.height, image.rows, settings, sink, progress);
        }))
        return {false, failedToEncode(extension)};
    return {true, {}};
}

} // namespace quorel::codec
