/*
 * Checks a multi-frame request and its destination, then leaves reading and writing the frames to
 * the codec from vipsCodec(), which may be null.
 */
#include "codec/Frames.h"

#include "codec/VipsCodec.h"
#include "engine/PathNames.h"

#include <QFile>

namespace quorel::codec {

bool writesFrames(const QString &extension)
{
    // The match is case-sensitive, so "GIF" is refused. The format table cannot answer this, as it
    // gives webp the PNG encoder.
    for (const char *own : {"gif", "webp", "tif", "tiff"}) {
        if (extension == QLatin1String(own))
            return true;
    }
    return false;
}

std::unique_ptr<FrameDecoder> openFrames(const QString &path)
{
    const VipsCodec *codec = vipsCodec();
    return codec ? codec->openFrames(path) : nullptr;
}

EncodeResult encodeFrames(const FrameStream &frames, const QString &path, const QString &extension, double compression,
                          const MetadataBlocks *metadata)
{
    const QString cannot = QStringLiteral("Cannot create image encoder for .%1.").arg(extension);
    if (frames.width <= 0 || frames.frameHeight <= 0 || frames.frameCount < 1 || !frames.frame
        || !writesFrames(extension))
        return {false, cannot, {}};
    // Tries the destination before any frame is made; closed again because the codec is given the
    // path, not this handle.
    QFile probe;
    if (!PathNames::openForWriting(probe, path))
        return {false, cannot, {}};
    probe.close();
    const VipsCodec *codec = vipsCodec();
    if (!codec)
        return {false, cannot, {}};
    return codec->encodeFrames(frames, path, extension, compression, metadata);
}

} // namespace quorel::codec
