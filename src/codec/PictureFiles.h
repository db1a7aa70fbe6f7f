#pragma once

#include "codec/DisplayDecoder.h"

#include <QIODevice>
#include <QImage>
#include <QSize>

namespace quorel::codec {

// The pictures a worker hands the window in its output files (thumbnails, the comparison's
// copies). Written inside libquorel-vips, which makes them, and read by the window: a worker's
// own code and the command line's job never hold a picture, and do without Qt's GUI library.

// A thumbnail as a worker hands it over: its width and height, then its RGBA rows, packed.
bool writeThumbnail(QIODevice &out, const QImage &image);
// No picture when the bytes are not one (or one larger than `maxSidePx` on a side).
QImage readThumbnail(QIODevice &in, int maxSidePx);

// A display picture as a worker hands it over: a header (its width and height, the full upright
// size it was made from), then its RGBA rows, packed. Megabytes each, so it goes through a memory
// file the engine maps rather than copies: the window holds one copy.
bool writeDisplayImage(QIODevice &out, const QImage &image, const QSize &fullSizePx);
// The picture in `fd`, a memory file made with MFD_ALLOW_SEALING, which this seals against any
// change. No picture when the file does not hold one, or one larger than `maxSizePx` (the worker
// is not trusted either).
DisplayImage readDisplayImage(int fd, const QSize &maxSizePx);

} // namespace quorel::codec
