#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <vips/vips8>

namespace quorel::test {

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

bool writeTestImage(const QString &path, int widthPx, int heightPx, int orientation)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    try {
        // A gradient, so a wrong rotation or crop shows in pixel tests.
        vips::VImage xy = vips::VImage::xyz(widthPx, heightPx);
        vips::VImage r = xy[0] * (255.0 / std::max(1, widthPx - 1));
        vips::VImage g = xy[1] * (255.0 / std::max(1, heightPx - 1));
        vips::VImage b = r * 0 + 64;
        vips::VImage image = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
            vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        if (orientation > 0)
            image.set(VIPS_META_ORIENTATION, orientation);
        const QByteArray name = QFile::encodeName(path);
        const QString ext = QFileInfo(path).suffix().toLower();
        if (ext == "heic" || ext == "heif")
            image.heifsave(name.constData(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
        else
            image.write_to_file(name.constData());
        return true;
    } catch (const vips::VError &) {
        vips_error_clear();
        return false;
    }
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

} // namespace quorel::test
