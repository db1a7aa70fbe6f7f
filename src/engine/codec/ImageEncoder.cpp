#include "engine/codec/ImageEncoder.h"

#include "engine/codec/OpenSource.h"
#include "engine/codec/PngWriter.h"
#include "engine/codec/VipsRuntime.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <functional>

namespace quorel::codec {

std::optional<double> lossyQuality(const QString &extension, double compression)
{
    const EncoderType type = encoderTypeForExtension(extension);
    if (type != EncoderType::jpeg && type != EncoderType::heic)
        return std::nullopt;
    const double quality = compression >= 0 ? (100.0 - std::min(compression, 100.0)) / 100.0 : 1.0;
    return std::max(quality, 0.05);
}

namespace {

// libvips' integer Q (1…100) for a 0.05…1.0 quality.
int vipsQ(double quality)
{
    return std::clamp(int(std::lround(quality * 100.0)), 1, 100);
}

void save(const vips::VImage &image, EncoderType type, const QString &path, std::optional<double> quality)
{
    const QByteArray name = QFile::encodeName(path);
    // Saving through a target keeps libvips from reading "[...]" in the name as save options.
    auto target = [&] { return vips::VTarget::new_to_file(name.constData()); };
    switch (type) {
    case EncoderType::jpeg:
        // JPEG has no alpha: transparent areas go white, as on a page, rather than black.
        image.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}))
            .jpegsave_target(target(), vips::VImage::option()->set("Q", vipsQ(*quality))->set("optimize_coding", true));
        return;
    case EncoderType::heic:
        image.heifsave_target(target(), vips::VImage::option()
                                            ->set("Q", vipsQ(*quality))
                                            ->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
        return;
    case EncoderType::tiff:
        image.tiffsave_target(target(), vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE));
        return;
    case EncoderType::gif:
        image.gifsave_target(target());
        return;
    case EncoderType::bmp: {
        // libvips has no BMP writer of its own; ImageMagick's is reached through a buffer.
        vips::VImage rgba = image;
        void *buffer = nullptr;
        size_t length = 0;
        if (vips_magicksave_buffer(rgba.get_image(), &buffer, &length, "format", "bmp", nullptr) != 0)
            throw vips::VError();
        QFile file(path);
        const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                             file.write(static_cast<const char *>(buffer), qint64(length)) == qint64(length);
        g_free(buffer);
        if (!written)
            throw vips::VError("bmp write failed");
        return;
    }
    case EncoderType::png:
        break; // written by encodePng
    }
}

// Writes a PNG file through `write`, which hands its bytes to the sink it is given; a failed
// write removes the file.
bool writePngFile(const QString &path, const std::function<bool(const PngSink &)> &write)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const PngSink sink = [&](const char *data, std::size_t length) {
        return file.write(data, qint64(length)) == qint64(length);
    };
    if (write(sink) && file.flush())
        return true;
    file.remove();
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
    ensureVipsStarted();
    if (!image.pixels || image.width <= 0 || image.height <= 0)
        return {false, cannotCreate(extension)};

    QFile probe(path);
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate))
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

    try {
        vips::VImage wrapped = vips::VImage::new_from_memory(image.pixels.get(), image.byteCount(), image.width,
                                                             image.height, 4, VIPS_FORMAT_UCHAR);
        wrapped = wrapped.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        if (!image.iccProfile.isEmpty()) {
            wrapped.set(VIPS_META_ICC_NAME, nullptr, const_cast<char *>(image.iccProfile.constData()),
                        size_t(image.iccProfile.size()));
        }
        save(wrapped, encoderTypeForExtension(extension), path, lossyQuality(extension, compression));
        return {true, {}};
    } catch (const vips::VError &) {
        discardVipsError();
        return {false, failedToEncode(extension)};
    }
}

bool encodesRows(const QString &extension)
{
    return encoderTypeForExtension(extension) == EncoderType::png;
}

EncodeResult encodeImageRows(const RowImage &image, const QString &path, const QString &extension,
                             const PngProgress &progress)
{
    if (!encodesRows(extension) || image.width <= 0 || image.height <= 0 || !image.rows)
        return {false, cannotCreate(extension)};
    QFile probe(path);
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {false, cannotCreate(extension)};
    probe.close();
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
