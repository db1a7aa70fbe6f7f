#pragma once

#include "codec/ImageHeader.h"

#include <optional>

class QIODevice;

namespace quorel::codec {

// The header of the commonest files read without libvips, which costs a process tens of
// milliseconds to load and start: 8-bit RGB and RGBA PNGs, colour JPEGs (Huffman-coded, EXIF
// orientation included) and still WebPs. The result is what libvips would report for the same
// file, loader name included. No value for anything else, and for anything this reader is not
// sure of (an unusual EXIF block, a transparent colour, an animation): libvips answers those.
// `file` is open for reading at its start. `mayHoldExif`, when given, is set false only when the
// file was read wherever its format keeps EXIF and none was there (a JPEG's markers before its
// image data, a PNG's chunks, a WebP's): such a file has no capture details. Asking for it walks a
// PNG's or WebP's chunks to the end of the file.
std::optional<ImageHeader> probeImageHeader(QIODevice &file, bool *mayHoldExif = nullptr);

} // namespace quorel::codec
