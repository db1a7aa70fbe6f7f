/*
 * Stores pictures as 32-bit sizes in native byte order followed by tight RGBA8888 rows, and
 * rebuilds them from that layout. Thumbnails are copied through a QIODevice both ways. Display
 * pictures are written the same way, but reading one seals the descriptor, checks the header
 * against the file's length and maps the file, so the QImage points into the mapping. A failed
 * read gives an empty result; a failed write returns false and leaves what was already written in
 * the device.
 */
#include "codec/PictureFiles.h"

#include "codec/UprightDecoder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace quorel::codec {

bool writeThumbnail(QIODevice &out, const QImage &image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull())
        return false;
    const qint32 size[2] = {qint32(rgba.width()), qint32(rgba.height())};
    if (out.write(reinterpret_cast<const char *>(size), sizeof size) != qint64(sizeof size))
        return false;
    // An image already in RGBA8888 keeps its own stride through the conversion, so rows go out one
    // by one, without padding.
    const qsizetype rowBytes = qsizetype(rgba.width()) * 4;
    for (int y = 0; y < rgba.height(); ++y) {
        if (out.write(reinterpret_cast<const char *>(rgba.constScanLine(y)), rowBytes) != rowBytes)
            return false;
    }
    return true;
}

QImage readThumbnail(QIODevice &in, int maxSidePx)
{
    qint32 size[2] = {};
    if (in.read(reinterpret_cast<char *>(size), sizeof size) != qint64(sizeof size) || size[0] <= 0 || size[1] <= 0
        || size[0] > maxSidePx || size[1] > maxSidePx)
        return {};
    // Both sides were checked first, so the header can ask for at most maxSidePx by maxSidePx
    // pixels here.
    QImage image(size[0], size[1], QImage::Format_RGBA8888);
    if (image.isNull())
        return {};
    const qsizetype rowBytes = qsizetype(size[0]) * 4;
    for (int y = 0; y < size[1]; ++y) {
        if (in.read(reinterpret_cast<char *>(image.scanLine(y)), rowBytes) != rowBytes)
            return {};
    }
    return image;
}

bool writeDisplayImage(QIODevice &out, const QImage &image, const QSize &fullSizePx)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull())
        return false;
    const qint32 header[4] = {qint32(rgba.width()), qint32(rgba.height()), qint32(fullSizePx.width()),
                              qint32(fullSizePx.height())};
    if (out.write(reinterpret_cast<const char *>(header), sizeof header) != qint64(sizeof header))
        return false;
    const qsizetype rowBytes = qsizetype(rgba.width()) * 4;
    // Tight rows form one block and go out in a single call; a wider stride takes the loop below.
    if (rgba.bytesPerLine() == rowBytes)
        return out.write(reinterpret_cast<const char *>(rgba.constBits()), rgba.sizeInBytes()) == rgba.sizeInBytes();
    for (int y = 0; y < rgba.height(); ++y) {
        if (out.write(reinterpret_cast<const char *>(rgba.constScanLine(y)), rowBytes) != rowBytes)
            return false;
    }
    return true;
}

// Security-critical: the file and every size in it come from a worker that may have been taken over.
DisplayImage readDisplayImage(int fd, const QSize &maxSizePx)
{
    // Sealed first: the worker may keep the file open, and a file shrunk under the mapping would
    // fault in this process on the next paint.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return {};
    qint32 header[4] = {};
    struct stat status {};
    if (::pread(fd, header, sizeof header, 0) != ssize_t(sizeof header) || ::fstat(fd, &status) != 0)
        return {};
    const auto [width, height, fullWidth, fullHeight] = header;
    if (width <= 0 || height <= 0 || width > maxSizePx.width() || height > maxSizePx.height() || fullWidth <= 0
        || fullHeight <= 0 || qint64(fullWidth) * fullHeight > kMaxDecodedPixelCount)
        return {};
    const qint64 rowBytes = qint64(width) * 4;
    // A 100 by 50 picture needs 16 + 400 * 50 = 20016 bytes. Any other file length is refused, so
    // no row reaches past the mapping.
    const std::size_t fileBytes = sizeof header + std::size_t(rowBytes * height);
    if (status.st_size != off_t(fileBytes))
        return {};
    void *mapped = ::mmap(nullptr, fileBytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
        return {};
    // The picture reads the worker's pages where they are; the mapping goes with its last copy.
    using Mapping = std::pair<void *, std::size_t>;
    auto mapping = std::make_unique<Mapping>(mapped, fileBytes);
    // Built over const data, the image copies its pixels before a write, which the read-only
    // mapping would not allow.
    const QImage image(
            static_cast<const uchar *>(mapped) + sizeof header, width, height, qsizetype(rowBytes),
            QImage::Format_RGBA8888,
            [](void *info) {
                const std::unique_ptr<Mapping> ended(static_cast<Mapping *>(info));
                ::munmap(ended->first, ended->second);
            },
            mapping.get());
    // A null image never runs the cleanup function, so the mapping ends here and the unique_ptr
    // frees the pair. Otherwise release() leaves both to the cleanup.
    if (image.isNull()) {
        ::munmap(mapped, fileBytes);
        return {};
    }
    (void)mapping.release();
    return {image, QSize(fullWidth, fullHeight)};
}

} // namespace quorel::codec
