/*
 * Opens files for libvips and brings decoded images to four bands. Both openers start libvips
 * first and answer a libvips failure with no value and a cleared error buffer, whereas
 * asFourUcharBands lets its exceptions reach the caller.
 */
#include "engine/codec/OpenSource.h"

#include "engine/codec/VipsRuntime.h"

#include <QFile>
#include <QFileInfo>

namespace quorel::codec {

std::optional<vips::VSource> openSource(const QString &path)
{
    ensureVipsStarted();
    if (path.isEmpty())
        return std::nullopt;
    // libvips opens directories without complaint and only fails on the first read;
    // refuse them (and empty files, which no loader accepts) up front.
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0)
        return std::nullopt;
    try {
        const QByteArray name = QFile::encodeName(path);
        return vips::VSource::new_from_file(name.constData());
    } catch (const vips::VError &) {
        discardVipsError();
        return std::nullopt;
    }
}

std::optional<QByteArray> readBufferOnlyImage(const QString &path)
{
    ensureVipsStarted();
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray start = file.read(64 * 1024);
    if (start.isEmpty() || !vips_foreign_find_load_buffer(start.constData(), size_t(start.size()))) {
        discardVipsError();
        return std::nullopt;
    }
    // The first read moved the file position, so readAll() returns only the rest: a 100 KB file is
    // joined from 64 KB and 36 KB.
    return start + file.readAll();
}

vips::VImage asFourUcharBands(vips::VImage image)
{
    // The cast clips and does not scale: 300 becomes 255.
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    // Grey becomes three bands and grey with alpha four, so opaque alpha is added below only where
    // there was none.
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

void discardVipsError()
{
    vips_error_clear();
}

} // namespace quorel::codec
