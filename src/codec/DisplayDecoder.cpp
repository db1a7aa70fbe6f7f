#include "codec/DisplayDecoder.h"

#include "codec/ImageHeader.h"
#include "codec/OpenSource.h"
#include "codec/Thumbnail.h"
#include "codec/UprightDecoder.h"
#include "resample/Resample.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>

namespace quorel::codec {

namespace {

// Any decoded image as a QImage that owns libvips' buffer.
QImage toQImage(vips::VImage image)
{
    if (image.interpretation() == VIPS_INTERPRETATION_CMYK)
        image = image.icc_transform(
                "srgb", vips::VImage::option()->set("embedded", true)->set("input_profile", "cmyk")->set("depth", 8));
    return toOwningRgbaImage(image);
}

// The largest JPEG DCT shrink (1, 2, 4 or 8) that keeps at least `wantedScale` of the resolution.
int jpegShrinkFor(double wantedScale)
{
    int shrink = 1;
    while (shrink < 8 && 1.0 / (shrink * 2) >= wantedScale)
        shrink *= 2;
    return shrink;
}

// A file our own decoders read upright, fitted by our own resampler (Lanczos 3, as a precision
// resize): in a worker, where libvips runs without its run-time compiled vector code, this is
// twice as fast as libvips' shrink and reduce. A null image when the file is not such a file, or
// when libjpeg could skip most of the pixels by scaling while it decodes, which is quicker still.
QImage fittedByOwnResampler(const QString &path, const ImageHeader &header, int maxSidePx)
{
    const long long longSide = std::max(header.widthPx, header.heightPx);
    if (longSide <= 0)
        return {};
    const double scale = std::min(1.0, double(maxSidePx) / double(longSide));
    if (header.loader.startsWith(QLatin1String("jpegload")) && jpegShrinkFor(scale) > 1)
        return {};
    // Not checked against a second read of the file, as an item's source is: that would double
    // the work for a picture that is only looked at, which libvips shows as it decodes too.
    const std::unique_ptr<UprightRowReader> reader = UprightRowReader::open(path, header, false);
    if (!reader)
        return {};
    const int width = reader->width();
    const int height = reader->height();
    const int outWidth = std::max(1, int(std::lround(width * scale)));
    const int outHeight = std::max(1, int(std::lround(height * scale)));
    QImage image(outWidth, outHeight, QImage::Format_RGBA8888);
    if (image.isNull())
        return {};
    bool read = false;
    if (outWidth == width && outHeight == height && image.bytesPerLine() == qsizetype(width) * 4) {
        read = reader->readRows(0, height, image.bits());
    } else {
        read = quorel::resample::resizeStreamed(
                width, height,
                [&](int firstRow, int rowCount, std::uint8_t *rows) {
                    return reader->readRows(firstRow, rowCount, rows);
                },
                {image.bits(), outWidth, outHeight, image.bytesPerLine()}, quorel::resample::Filter::lanczos3);
    }
    if (!read || !reader->finish())
        return {};
    return image;
}

} // namespace

QRect regionPixels(const QRectF &normalizedRegion, const QSize &fullSizePx)
{
    if (fullSizePx.isEmpty() || !normalizedRegion.isValid())
        return {};
    // The slack keeps 0.1 × 1000 from counting as a sliver of pixel 100 or 150.
    constexpr double kSlack = 1e-6;
    const int left = int(std::floor(normalizedRegion.left() * fullSizePx.width() + kSlack));
    const int top = int(std::floor(normalizedRegion.top() * fullSizePx.height() + kSlack));
    const int right = int(std::ceil(normalizedRegion.right() * fullSizePx.width() - kSlack));
    const int bottom = int(std::ceil(normalizedRegion.bottom() * fullSizePx.height() - kSlack));
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)).intersected(QRect(QPoint(0, 0), fullSizePx));
}

DisplayImage decodeForDisplay(const QString &path, int maxSidePx)
{
    return decodeForDisplay(path, readImageHeader(path), maxSidePx);
}

DisplayImage decodeForDisplay(const QString &path, const std::optional<ImageHeader> &header, int maxSidePx)
{
    DisplayImage result;
    if (header)
        result.image = fittedByOwnResampler(path, *header, maxSidePx);
    // loadThumbnail never reads an embedded preview and shrinks on load where the format can.
    if (result.image.isNull())
        result.image = loadThumbnail(path, maxSidePx);
    if (!result.image.isNull())
        result.fullSizePx = header ? header->uprightSize() : result.image.size();
    return result;
}

QImage decodeRegion(const QString &path, const QRectF &normalizedRegion, const QSize &maxOutputPx)
{
    if (maxOutputPx.isEmpty())
        return {};
    const std::optional<ImageHeader> header = readImageHeader(path);
    return header ? decodeRegion(path, *header, normalizedRegion, maxOutputPx) : QImage();
}

QImage decodeRegion(const QString &path, const ImageHeader &header, const QRectF &normalizedRegion,
                    const QSize &maxOutputPx)
{
    if (maxOutputPx.isEmpty())
        return {};
    const QSize fullSize = header.uprightSize();
    const QRect region = regionPixels(normalizedRegion, fullSize);
    if (region.isEmpty())
        return {};
    const double scale = std::min(
            {1.0, double(maxOutputPx.width()) / region.width(), double(maxOutputPx.height()) / region.height()});
    const int outWidth = std::max(1, int(std::lround(region.width() * scale)));
    const int outHeight = std::max(1, int(std::lround(region.height() * scale)));

    const bool turned = header.orientation != 1;
    const bool jpeg = header.loader.startsWith(QLatin1String("jpegload"));
    const int shrink = jpeg ? jpegShrinkFor(scale) : 1;
    QImage result;
    try {
        vips::VImage image;
        std::optional<QByteArray> whole;
        if (header.loader.endsWith(QLatin1String("_source"))) {
            std::optional<vips::VSource> source = openSource(path);
            if (!source)
                return {};
            // Upright crops of a turned image read out of order; plain ones stream to the region's bottom.
            vips::VOption *options = vips::VImage::option()
                                             ->set("access", turned ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL)
                                             ->set("fail_on", VIPS_FAIL_ON_ERROR);
            if (jpeg)
                options->set("shrink", shrink);
            image = vips::VImage::new_from_source(*source, "", options);
        } else {
            whole = readBufferOnlyImage(path);
            if (!whole)
                return {};
            image = vips::VImage::new_from_buffer(whole->constData(), size_t(whole->size()), "",
                                                  vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
        }
        if (turned)
            image = image.autorot();
        // The loaded image may be a DCT-scaled copy: map the region onto it.
        const double sx = double(image.width()) / fullSize.width();
        const double sy = double(image.height()) / fullSize.height();
        const QRect loaded =
                regionPixels(QRectF(region.x() * sx / image.width(), region.y() * sy / image.height(),
                                    region.width() * sx / image.width(), region.height() * sy / image.height()),
                             QSize(image.width(), image.height()));
        if (loaded.isEmpty())
            return {};
        image = image.extract_area(loaded.x(), loaded.y(), loaded.width(), loaded.height());
        if (image.width() != outWidth || image.height() != outHeight)
            image = image.resize(double(outWidth) / image.width(),
                                 vips::VImage::option()->set("vscale", double(outHeight) / image.height()));
        result = toQImage(image);
    } catch (const vips::VError &) {
        result = {};
    }
    discardVipsError();
    return result;
}

void returnLargeBuffersAtOnce()
{
#if defined(__GLIBC__)
    // Fixed values also switch off glibc's dynamic adjustment of both.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void releaseDecodeMemory()
{
    vips_thread_shutdown();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace quorel::codec
