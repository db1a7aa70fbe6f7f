// The pixel work of a batch item without the item around it: for every file, the decode (by
// libpng, libjpeg or libwebp, as the job reads it), the Lanczos 3 resample to SCALE times its size
// and the PNG write that the precision resize does, with no plan, queue, work folder or process
// start; the headers are read before the clock starts. Not a benchmark itself; bench_batch.sh runs
// it and compares a whole item with what this prints.
//
//   item_pixel_work SCALE OUTFOLDER FILE...
//   prints: milliseconds an item, over the files given

#include "codec/ImageEncoder.h"
#include "codec/UprightDecoder.h"
#include "codec/VipsRuntime.h"
#include "resample/Resample.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace quorel;

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SCALE OUTFOLDER FILE...\n", argv[0]);
        return 2;
    }
    const double scale = std::atof(argv[1]);
    const QDir folder(QString::fromLocal8Bit(argv[2]));
    // Set-up is start-up and the headers are the plan's work, not pixel work.
    quorel::codec::ensureVipsStarted();
    std::vector<quorel::codec::ImageHeader> headers;
    for (int i = 3; i < argc; ++i) {
        const std::optional<quorel::codec::ImageHeader> header =
                quorel::codec::readImageHeader(QString::fromLocal8Bit(argv[i]));
        if (!header)
            return 1;
        headers.push_back(*header);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 3; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        // Read by the file's own library as the job reads it, not through a libvips pipeline.
        const std::unique_ptr<quorel::codec::UprightRowReader> reader =
                quorel::codec::UprightRowReader::open(path, headers[std::size_t(i - 3)]);
        if (!reader)
            return 1;
        quorel::codec::RgbaImage decoded = quorel::codec::RgbaImage::allocate(reader->width(), reader->height());
        if (!decoded.pixels || !reader->readRows(0, decoded.height, decoded.pixels.get()) || !reader->finish())
            return 1;
        decoded.iccProfile = reader->iccProfile();
        const quorel::codec::RgbaImage *source = &decoded;
        quorel::codec::RgbaImage target = quorel::codec::RgbaImage::allocate(
                int(std::lround(source->width * scale)), int(std::lround(source->height * scale)));
        if (!target.pixels
            || !quorel::resample::resize({source->pixels.get(), source->width, source->height, source->rowBytes()},
                                         {target.pixels.get(), target.width, target.height, target.rowBytes()},
                                         quorel::resample::Filter::lanczos3, 1))
            return 1;
        target.iccProfile = source->iccProfile;
        const QString out = folder.filePath(QFileInfo(path).completeBaseName() + QStringLiteral(".png"));
        if (!quorel::codec::encodeImage(target, out, QStringLiteral("png"), 0).ok)
            return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f\n", seconds * 1000.0 / (argc - 3));
    return 0;
}
