/*
 * Reads an image's header with the built-in probe first, and asks the libvips codec when the probe
 * gives no answer.
 */
#include "codec/ImageHeader.h"

#include "codec/ImageHeaderProbe.h"
#include "codec/VipsCodec.h"
#include "engine/PathNames.h"

#include <QFile>
#include <QFileInfo>

namespace quorel::codec {

std::optional<ImageHeader> readImageHeader(const QString &path, QString *error)
{
    // The commonest files are read here, without loading libvips for them.
    const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(path);
    if (status && status->isFile) {
        if (const std::unique_ptr<QIODevice> file = PathNames::openForReading(path)) {
            if (std::optional<ImageHeader> header = probeImageHeader(*file))
                return header;
        }
    }
    // A probe without a result is no error yet; `error` can be set only from here on.
    const VipsCodec *codec = vipsCodec();
    return codec ? codec->readHeader(path, error) : std::nullopt;
}

std::optional<QSizeF> orientedPixelSize(const QString &path)
{
    const std::optional<ImageHeader> header = readImageHeader(path);
    if (!header)
        return std::nullopt;
    // A stored 400 x 300 with orientation 6 comes out as 300 x 400.
    return QSizeF(header->uprightSize());
}

} // namespace quorel::codec
