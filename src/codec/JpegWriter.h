#pragma once

#include "codec/PngWriter.h"

#include <QByteArray>

namespace quorel::codec {

struct JpegSettings {
    int quality = 90;      // libjpeg's 1…100
    QByteArray iccProfile; // written as APP2 markers when not empty
    // The JFIF density in dots per inch, when the picture has a resolution; 0 when not.
    double xDpi = 0;
    double yDpi = 0;
    int threads = 0; // threads that make rows beside the encoding one; 0 = all cores
};

// A baseline JPEG of 8-bit RGBA rows, made as libvips' saver makes it for the same quality, so the
// two write the same image data for the same opaque pixels: Huffman tables optimised, chroma whole
// from quality 90 up and halved both ways below. Partly transparent pixels are blended over white,
// rounded to the nearest level (libvips' blend truncates). Rows are asked for a band
// at a time on other threads while this one encodes the band before, and handed to `sink` as the
// file is made. False when the size is invalid or the supplier, the sink or `progress` stops it.
bool writeJpeg(int width, int height, bool opaque, const PngRowSupplier &supply, const JpegSettings &settings,
               const PngSink &sink, const PngProgress &progress = {});

// The same for an image held whole.
bool writeJpeg(const PngSource &source, const JpegSettings &settings, const PngSink &sink);

} // namespace quorel::codec
