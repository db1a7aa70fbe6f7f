#include "codec/ImageHeader.h"

#include "codec/ImageHeaderProbe.h"
#include "codec/VipsCodec.h"

#include <QFile>
#include <QFileInfo>

namespace quorel::codec {

std::optional<ImageHeader> readImageHeader(const QString &path, QString *error)
{
    // The commonest files are read here, without loading libvips for them.
    if (QFileInfo(path).isFile()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            if (std::optional<ImageHeader> header = probeImageHeader(file))
                return header;
        }
    }
    const VipsCodec *codec = vipsCodec();
    return codec ? codec->readHeader(path, error) : std::nullopt;
}

std::optional<QSizeF> orientedPixelSize(const QString &path)
{
    const std::optional<ImageHeader> header = readImageHeader(path);
    if (!header)
        return std::nullopt;
    return QSizeF(header->uprightSize());
}

} // namespace quorel::codec
