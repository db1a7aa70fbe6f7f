#include "codec/ImageEncoder.h"

#include "codec/OpenSource.h"
#include "codec/PngWriter.h"
#include "codec/VipsRuntime.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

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

// libvips' integer Q (1…100) for a 0.05…1.0 quality.
int vipsQ(double quality)
{
    return std::clamp(int(std::lround(quality * 100.0)), 1, 100);
}

void save(const vips::VImage &image, bool opaque, EncoderType type, const QString &path, std::optional<double> quality)
{
    const QByteArray name = QFile::encodeName(path);
    // Saving through a target keeps libvips from reading "[...]" in the name as save options.
    auto target = [&] { return vips::VTarget::new_to_file(name.constData()); };
    switch (type) {
    case EncoderType::jpeg:
        // JPEG has no alpha: transparent areas go white, as on a page, rather than black. An
        // opaque image needs no blending, which libvips would do in floating point.
        (opaque ? image.extract_band(0, vips::VImage::option()->set("n", 3))
                : image.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255})))
                .jpegsave_target(target(),
                                 vips::VImage::option()->set("Q", vipsQ(*quality))->set("optimize_coding", true));
        return;
    case EncoderType::heic:
        ensureVipsModules();
        image.heifsave_target(target(), vips::VImage::option()
                                                ->set("Q", vipsQ(*quality))
                                                ->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
        return;
    case EncoderType::tiff:
        image.tiffsave_target(target(),
                              vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE));
        return;
    case EncoderType::gif:
        image.gifsave_target(target());
        return;
    case EncoderType::bmp: {
        // libvips has no BMP writer of its own; ImageMagick's is reached through a buffer.
        ensureVipsModules();
        vips::VImage rgba = image;
        void *buffer = nullptr;
        size_t length = 0;
        if (vips_magicksave_buffer(rgba.get_image(), &buffer, &length, "format", "bmp", nullptr) != 0)
            throw vips::VError();
        QFile file(path);
        const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                             && file.write(static_cast<const char *>(buffer), qint64(length)) == qint64(length);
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

// An image libvips pulls region by region from a row supplier, so its savers never see the
// whole image held in memory unless the format itself needs it.
struct GeneratedRows {
    const RowImage &image;
    const PngProgress &progress;
    std::mutex mutex;
    int rowsMade = 0; // the furthest row end made so far, for progress
    bool stopped = false;
};

int generateRows(VipsRegion *out, void *, void *a, void *, gboolean *stop)
{
    auto *generated = static_cast<GeneratedRows *>(a);
    const VipsRect &rect = out->valid;
    const int width = generated->image.width;
    const std::size_t rowBytes = std::size_t(width) * 4;
    bool ok = false;
    if (rect.left == 0 && rect.width == width && std::size_t(VIPS_REGION_LSKIP(out)) == rowBytes) {
        ok = generated->image.rows(rect.top, rect.height,
                                   reinterpret_cast<std::uint8_t *>(VIPS_REGION_ADDR(out, 0, rect.top)));
    } else {
        // Rows are made whole: make them aside and copy the part asked for.
        std::vector<std::uint8_t> rows(std::size_t(rect.height) * rowBytes);
        ok = generated->image.rows(rect.top, rect.height, rows.data());
        for (int y = 0; ok && y < rect.height; ++y)
            std::memcpy(VIPS_REGION_ADDR(out, rect.left, rect.top + y),
                        rows.data() + std::size_t(y) * rowBytes + std::size_t(rect.left) * 4,
                        std::size_t(rect.width) * 4);
    }
    std::lock_guard lock(generated->mutex);
    if (ok && generated->progress && rect.top + rect.height > generated->rowsMade) {
        generated->rowsMade = rect.top + rect.height;
        ok = generated->progress(generated->rowsMade);
    }
    if (!ok) {
        generated->stopped = true;
        *stop = TRUE;
        return -1;
    }
    return 0;
}

QString cannotCreate(const QString &extension)
{
    return QStringLiteral("Cannot create image encoder for .%1.").arg(extension);
}

QString failedToEncode(const QString &extension)
{
    return QStringLiteral("Failed to encode output image as .%1.").arg(extension);
}

// Saves rows pulled region by region; a failed or stopped save removes the file.
EncodeResult encodeGenerated(const RowImage &image, const QString &path, const QString &extension, double compression,
                             const PngProgress &progress)
{
    GeneratedRows generated{image, progress, {}, 0, false};
    try {
        VipsImage *raw = vips_image_new();
        vips::VImage rows(raw); // owns it from here
        vips_image_init_fields(raw, image.width, image.height, 4, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                               VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
        if (vips_image_pipelinev(raw, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0
            || vips_image_generate(raw, nullptr, generateRows, nullptr, &generated, nullptr) != 0)
            throw vips::VError();
        vips::VImage tagged = rows.copy();
        if (!image.iccProfile.isEmpty()) {
            tagged.set(VIPS_META_ICC_NAME, nullptr, const_cast<char *>(image.iccProfile.constData()),
                       size_t(image.iccProfile.size()));
        }
        save(tagged, image.opaque, encoderTypeForExtension(extension), path, lossyQuality(extension, compression));
        std::lock_guard lock(generated.mutex);
        if (generated.stopped)
            throw vips::VError("stopped");
        return {true, {}};
    } catch (const vips::VError &) {
        discardVipsError();
        QFile::remove(path);
        return {false, failedToEncode(extension)};
    }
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
        const bool opaque = isOpaque({image.pixels.get(), image.width, image.height, image.rowBytes()});
        save(wrapped, opaque, encoderTypeForExtension(extension), path, lossyQuality(extension, compression));
        return {true, {}};
    } catch (const vips::VError &) {
        discardVipsError();
        return {false, failedToEncode(extension)};
    }
}

EncodeResult encodeImageRows(const RowImage &image, const QString &path, const QString &extension, double compression,
                             const PngProgress &progress)
{
    ensureVipsStarted();
    if (image.width <= 0 || image.height <= 0 || !image.rows)
        return {false, cannotCreate(extension)};
    QFile probe(path);
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {false, cannotCreate(extension)};
    probe.close();
    if (encoderTypeForExtension(extension) != EncoderType::png)
        return encodeGenerated(image, path, extension, compression, progress);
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
