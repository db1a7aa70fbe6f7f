/*
 * Writes the image and data files that tests use as input, and provides a polling wait and a few
 * checks of the test environment. A HEIF picture that needs an orientation is painted with
 * libvips, copied into a QImage and encoded through libheif; other pictures stay within libvips.
 * PNG and HEIF output share one helper for their EXIF block. The writers create the parent folder
 * themselves and report failure as false, catching libvips exceptions instead of passing them on.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <libheif/heif.h>
#include <vips/vips8>

#include <cstring>
#include <memory>

namespace quorel::test {

namespace {

// An EXIF block holding `orientation`, made by libvips' JPEG saver: PNG's saver only
// writes EXIF that is already attached as a blob, it does not build one from the tag.
QByteArray exifBlockFor(const vips::VImage &image, int orientation)
{
    // Setting metadata changes the image it is called on, so the tag goes on a copy and the
    // caller's image stays as it was.
    vips::VImage tagged = image.copy();
    tagged.set(VIPS_META_ORIENTATION, orientation);
    VipsBlob *jpeg = tagged.jpegsave_buffer();
    size_t jpegLength = 0;
    const void *jpegData = vips_blob_get(jpeg, &jpegLength);
    QByteArray exif;
    // The JPEG blob is a reference-counted C object that nothing here releases automatically, so
    // both the normal path and the catch must unref it.
    try {
        // libvips reads from the given buffer without copying it. Declaring the image inside the
        // try block ends its life before the blob is released.
        const vips::VImage roundTrip = vips::VImage::new_from_buffer(jpegData, jpegLength, "");
        size_t length = 0;
        const void *data = roundTrip.get_blob(VIPS_META_EXIF_NAME, &length);
        // The blob belongs to `roundTrip`, so its bytes are copied out before that image goes
        // away.
        exif = QByteArray(static_cast<const char *>(data), qsizetype(length));
    } catch (const vips::VError &) {
        vips_area_unref(VIPS_AREA(jpeg));
        throw;
    }
    vips_area_unref(VIPS_AREA(jpeg));
    return exif;
}

// Expects three 8-bit bands. libvips returns tightly packed rows while QImage pads each to a
// multiple of four bytes, so the rows are copied one by one: at width 5 a row has 15 bytes of
// pixels but takes 16 in the QImage.
QImage toQImage(const vips::VImage &rgb)
{
    size_t size = 0;
    void *pixels = rgb.write_to_memory(&size);
    QImage image(rgb.width(), rgb.height(), QImage::Format_RGB888);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(image.scanLine(y), static_cast<const uchar *>(pixels) + size_t(y) * rgb.width() * 3,
                    size_t(rgb.width()) * 3);
    g_free(pixels);
    return image;
}

// One overload per libheif type lets a single deleter serve every HeifPtr.
struct HeifDeleter {
    void operator()(heif_context *p) const { heif_context_free(p); }
    void operator()(heif_encoder *p) const { heif_encoder_release(p); }
    void operator()(heif_image *p) const { heif_image_release(p); }
    void operator()(heif_image_handle *p) const { heif_image_handle_release(p); }
    void operator()(heif_encoding_options *p) const { heif_encoding_options_free(p); }
};
template <typename T>
using HeifPtr = std::unique_ptr<T, HeifDeleter>;

// Gives a null pointer when libheif fails. The copy steps through each side by its own row length,
// as the two libraries may pad rows differently.
HeifPtr<heif_image> toHeifImage(const QImage &source)
{
    const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
    heif_image *raw = nullptr;
    if (heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw).code)
        return {};
    // Owned from here on, so the early return below releases it too.
    HeifPtr<heif_image> image(raw);
    if (heif_image_add_plane(raw, heif_channel_interleaved, rgb.width(), rgb.height(), 8).code)
        return {};
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(plane + size_t(y) * stride, rgb.constScanLine(y), size_t(rgb.width()) * 3);
    return image;
}

} // namespace

bool realUpscalerInstalled()
{
    return QFileInfo(QStringLiteral(QUOREL_SOURCE_DIR "/Resources/bin/upscayl-bin")).isExecutable()
           && QFileInfo::exists(QStringLiteral(QUOREL_SOURCE_DIR "/Resources/models"));
}

bool realUpscalerRequired()
{
    // Only a value of 1 counts; an unset or non-numeric variable reads as 0.
    return qEnvironmentVariableIntValue("QUOREL_REQUIRE_UPSCALER") == 1;
}

bool componentsRequired()
{
    return qEnvironmentVariableIntValue("QUOREL_REQUIRE_COMPONENTS") == 1;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout, and one met during the last round of events still counts.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns at once when nothing is pending; the short sleep keeps the loop
        // from spinning.
        QThread::msleep(1);
    }
    return true;
}

// The size is that of the stored pixels: `orientation` is only recorded, never applied to them,
// and zero or less writes no tag.
bool writeTestImage(const QString &path, int widthPx, int heightPx, int orientation)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    try {
        // A gradient, so a wrong rotation or crop shows in pixel tests.
        vips::VImage xy = vips::VImage::xyz(widthPx, heightPx);
        // The last column reaches 255: at width 64 the factor is 255/63 and x ends at 63. The
        // lower bound of 1 avoids dividing by zero for a one-pixel side.
        vips::VImage r = xy[0] * (255.0 / std::max(1, widthPx - 1));
        vips::VImage g = xy[1] * (255.0 / std::max(1, heightPx - 1));
        vips::VImage b = r * 0 + 64;
        vips::VImage image = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
            vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        const QByteArray name = QFile::encodeName(path);
        const QString ext = QFileInfo(path).suffix().toLower();
        if (ext == "heic" || ext == "heif") {
            // libvips' HEIF saver keeps an EXIF tag but writes no irot/imir, and
            // HEIF readers ignore the EXIF tag; go through libheif for a real one.
            if (orientation > 0)
                return writeHeif(path, toQImage(image), orientation);
            image.heifsave(name.constData(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
            return true;
        }
        if (orientation > 0) {
            image.set(VIPS_META_ORIENTATION, orientation);
            if (ext == "png") {
                const QByteArray exif = exifBlockFor(image, orientation);
                vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, exif.constData(), size_t(exif.size()));
            }
        }
        // Through a target, so brackets in the name are not read as save options. Formats only
        // ImageMagick writes (BMP) have no target saver and go by name.
        if (vips_foreign_find_save_target(("." + ext.toStdString()).c_str()))
            image.write_to_target(("." + ext.toStdString()).c_str(), vips::VTarget::new_to_file(name.constData()));
        else
            image.write_to_file(name.constData());
        return true;
    } catch (const vips::VError &) {
        // libvips gathers messages in a shared buffer; clearing it keeps this failure out of a
        // later error's text.
        vips_error_clear();
        return false;
    }
}

bool writeHeif(const QString &path, const QImage &stored, int orientation, const QImage &thumbnailItem,
               int thumbnailSidePx)
{
    if (stored.isNull() || orientation < 1 || orientation > 8)
        return false;
    QDir().mkpath(QFileInfo(path).absolutePath());

    HeifPtr<heif_context> context(heif_context_alloc());
    heif_encoder *rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder).code)
        return false;
    HeifPtr<heif_encoder> encoder(rawEncoder);
    heif_encoder_set_lossy_quality(encoder.get(), 90);

    HeifPtr<heif_encoding_options> options(heif_encoding_options_alloc());
    // This makes libheif write the orientation as a HEIF transform, which readers apply.
    options->image_orientation = static_cast<heif_orientation>(orientation);

    HeifPtr<heif_image> image = toHeifImage(stored);
    if (!image)
        return false;
    heif_image_handle *rawHandle = nullptr;
    if (heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &rawHandle).code)
        return false;
    HeifPtr<heif_image_handle> handle(rawHandle);

    if (orientation != 1) {
        try {
            // Only the orientation tag matters here, so a single black pixel is enough to carry
            // it.
            const vips::VImage probe = vips::VImage::black(1, 1, vips::VImage::option()->set("bands", 3));
            const QByteArray exif = exifBlockFor(probe, orientation);
            if (exif.isEmpty()
                || heif_context_add_exif_metadata(context.get(), handle.get(), exif.constData(), int(exif.size())).code)
                return false;
        } catch (const vips::VError &) {
            vips_error_clear();
            return false;
        }
    }

    if (!thumbnailItem.isNull()) {
        // libheif scales the given picture down; it need not be the main image.
        HeifPtr<heif_image> thumb = toHeifImage(thumbnailItem);
        if (!thumb
            || heif_context_encode_thumbnail(context.get(), thumb.get(), handle.get(), encoder.get(), options.get(),
                                             thumbnailSidePx, nullptr).code)
            return false;
    }
    // The file is written only now, so a failure in any step above leaves no partial picture
    // behind.
    return heif_context_write_to_file(context.get(), QFile::encodeName(path).constData()).code == 0;
}

// libvips would take a closing bracket at the end of a name for save options. Such a picture is
// saved under a plain name first, "a[1]" as "a[1].staged.jpg", so its content is JPEG. The rename
// does not overwrite, so `path` must not exist yet.
bool writeTestImageNamed(const QString &path, int widthPx, int heightPx)
{
    if (!path.endsWith(QLatin1Char(']')))
        return writeTestImage(path, widthPx, heightPx);
    const QString staged = path + QStringLiteral(".staged.jpg");
    return writeTestImage(staged, widthPx, heightPx) && QFile::rename(staged, path);
}

// Replaces existing content; empty `bytes` leave an empty file and count as success.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

} // namespace quorel::test
