// Any bytes, as a file, through everything that reads a source the user adds: the header, the
// upright size, the upright decode and the thumbnail. Nothing may crash, and the decode must
// agree with the size the header predicted.
#include "codec/ImageHeader.h"
#include "codec/Thumbnail.h"
#include "codec/UprightDecoder.h"
#include "codec/VipsRuntime.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdlib>

#include <stdlib.h>
#include <unistd.h>

using namespace quorel;

namespace {

QString inputPath;

// The decoder accepts a gigapixel; a fuzzer that decodes one per input learns nothing more.
constexpr long long kMaxFuzzedPixels = 4'000'000;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quorel::codec::ensureVipsStarted();
    QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/quorel-fuzz-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        std::abort();
    ::close(fd);
    inputPath = QFile::decodeName(pattern);
    std::atexit([] { QFile::remove(inputPath); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (inputPath.isEmpty())
        LLVMFuzzerInitialize(nullptr, nullptr);
    QFile file(inputPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    if (size > 0 && file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
    file.close();

    QString error;
    const std::optional<quorel::codec::ImageHeader> header = quorel::codec::readImageHeader(inputPath, &error);
    const std::optional<QSizeF> upright = quorel::codec::orientedPixelSize(inputPath);
    if (header.has_value() != upright.has_value())
        std::abort();
    if (!header || (long long)header->widthPx * header->heightPx > kMaxFuzzedPixels)
        return 0;

    const std::optional<quorel::codec::RgbaImage> decoded = quorel::codec::decodeUpright(inputPath);
    if (decoded && QSizeF(decoded->width, decoded->height) != *upright)
        std::abort();
    (void)quorel::codec::loadThumbnail(inputPath, 64);
    return 0;
}
