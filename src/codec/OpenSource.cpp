/*
 * Opens image files through libvips and turns images into RGBA pixels. Opening starts with a
 * streaming source. If no loader at hand recognises the data, the deferred libvips modules are
 * loaded and the lookup is repeated, and openImage finally falls back to reading the whole file
 * into memory. The opening functions report a failed load as nullopt and clear the libvips error
 * text, while the pixel conversions let VError reach the caller.
 */
#include "codec/OpenSource.h"
#include "engine/PathNames.h"

#include "codec/VipsRuntime.h"

#include <QFile>
#include <QFileInfo>

#include <new>

namespace quorel::codec {

namespace {

// openSource without asking the loaders whether one of them takes the file.
std::optional<vips::VSource> fileSource(const QString &path)
{
    ensureVipsStarted();
    if (path.isEmpty())
        return std::nullopt;
    // libvips opens directories without complaint and only fails on the first read;
    // refuse them (and empty files, which no loader accepts) up front.
    const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(path);
    if (!status || !status->isFile || status->sizeBytes == 0)
        return std::nullopt;
    try {
        // The source refers to these bytes without copying them, so they must stay in place for as
        // long as the source or an image loaded from it is in use.
        if (const std::optional<QByteArrayView> mapped = PathNames::confinedBytes(path))
            return vips::VSource::new_from_memory(mapped->data(), size_t(mapped->size()));
        const QByteArray name = PathNames::nativePath(path);
        return vips::VSource::new_from_file(name.constData());
    } catch (const vips::VError &) {
        discardVipsError();
        return std::nullopt;
    }
}

} // namespace

// A source comes back even if no loader recognises it after the modules are loaded; the caller's
// own load then fails.
std::optional<vips::VSource> openSource(const QString &path)
{
    std::optional<vips::VSource> source = fileSource(path);
    // A file no loader at hand knows may be for one of the modules not loaded yet.
    if (source && vipsModulesDeferred() && !vips_foreign_find_load_source(source->get_source())) {
        discardVipsError();
        ensureVipsModules();
    }
    return source;
}

// `error` is set only for a file over the size limit or when memory runs out. The other failures
// return nullopt and leave it untouched, so callers should not expect a message.
std::optional<QByteArray> readBufferOnlyImage(const QString &path, QString *error)
{
    ensureVipsStarted();
    const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(path);
    std::unique_ptr<QIODevice> device;
    if (!status || !status->isFile || !(device = PathNames::openForReading(path)))
        return std::nullopt;
    QIODevice &file = *device;
    const QByteArray start = file.read(64 * 1024);
    if (!start.isEmpty() && vipsModulesDeferred()
        && !vips_foreign_find_load_buffer(start.constData(), size_t(start.size()))) {
        discardVipsError();
        ensureVipsModules();
    }
    // Asked again because the modules may just have added a loader for this data.
    if (start.isEmpty() || !vips_foreign_find_load_buffer(start.constData(), size_t(start.size()))) {
        discardVipsError();
        return std::nullopt;
    }
    const QString name = QFileInfo(path).fileName();
    const qint64 size = file.size();
    if (size > kMaxBufferedFileBytes) {
        if (error) {
            *error = QStringLiteral("Image '%1' is too large to read (at most %2 MB in this format).")
                             .arg(name)
                             .arg(kMaxBufferedFileBytes / 1'000'000);
        }
        return std::nullopt;
    }
    try {
        QByteArray whole(qsizetype(size), Qt::Uninitialized);
        // The probe above moved the position by up to 64 KiB, so reading restarts at zero. A short
        // read, as from a file truncated meanwhile, counts as failure.
        if (!file.seek(0) || file.read(whole.data(), size) != size)
            return std::nullopt;
        return whole;
    } catch (const std::bad_alloc &) {
        if (error)
            *error = QStringLiteral("Not enough memory to read image '%1'.").arg(name);
        return std::nullopt;
    }
}

std::optional<OpenedImage> openImage(const QString &path, OpenImageOptions options, QString *error)
{
    // A lambda because libvips frees the option object with the call that uses it, so each attempt
    // needs a new one.
    auto loadOptions = [&options] {
        return vips::VImage::option()
                ->set("access", options.access)
                ->set("fail_on", options.failOnError ? VIPS_FAIL_ON_ERROR : VIPS_FAIL_ON_NONE);
    };
    // The loaders are asked once, by the load itself; only a file none of them takes is tried
    // again with the deferred modules.
    std::optional<vips::VSource> source = fileSource(path);
    if (!source)
        return std::nullopt;
    try {
        return OpenedImage{vips::VImage::new_from_source(*source, "", loadOptions()), {}};
    } catch (const vips::VError &) {
        discardVipsError();
    }
    if (vipsModulesDeferred()) {
        std::optional<vips::VSource> again = fileSource(path);
        // If a loader does recognise the file, the first failure was not for want of a module, and
        // the modules stay unloaded.
        if (again && !vips_foreign_find_load_source(again->get_source())) {
            discardVipsError();
            ensureVipsModules();
            try {
                if ((again = fileSource(path)))
                    return OpenedImage{vips::VImage::new_from_source(*again, "", loadOptions()), {}};
            } catch (const vips::VError &) {
                discardVipsError();
            }
        }
    }
    std::optional<QByteArray> whole = readBufferOnlyImage(path, error);
    if (!whole)
        return std::nullopt;
    try {
        // The loaded image keeps pointing into the buffer and decodes lazily, so the bytes are
        // moved into the result first and travel with the image.
        OpenedImage opened{vips::VImage(), std::move(*whole)};
        opened.image =
                vips::VImage::new_from_buffer(opened.bytes.constData(), size_t(opened.bytes.size()), "", loadOptions());
        return opened;
    } catch (const vips::VError &) {
        discardVipsError();
        return std::nullopt;
    }
}

// Grey gains colour bands and then an opaque alpha: 1 band becomes 3, then 4. Of 5 bands the first
// 4 are kept. The cast clips instead of scaling, so 300 becomes 255.
vips::VImage asFourUcharBands(vips::VImage image)
{
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() < 3)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() == 3)
        image = image.bandjoin_const({255});
    else if (image.bands() > 4)
        image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    if (image.bands() != 4)
        throw vips::VError("image has no RGBA form");
    return image;
}

QImage toOwningRgbaImage(vips::VImage image)
{
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    image = asFourUcharBands(image);
    size_t size = 0;
    // The lazy pipeline runs here, so damaged pixel data may only show up now, as a VError.
    void *pixels = image.write_to_memory(&size);
    const int width = image.width();
    const int height = image.height();
    if (!pixels || size != size_t(width) * size_t(height) * 4) {
        g_free(pixels);
        throw vips::VError();
    }
    // QImage takes over the buffer and calls g_free when its last copy goes. Rows are packed: 100
    // pixels take 400 bytes.
    return QImage(static_cast<uchar *>(pixels), width, height, width * 4, QImage::Format_RGBA8888, g_free, pixels);
}

// libvips appends messages to one shared buffer, so text left from an expected failure would show
// up in a later, unrelated error.
void discardVipsError()
{
    vips_error_clear();
}

} // namespace quorel::codec
