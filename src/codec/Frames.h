#pragma once

#include "codec/ImageEncoder.h"
#include "codec/MetadataBlocks.h"
#include "codec/RgbaImage.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace quorel::codec {

// The frames of an animation, or the pages of a multi-page TIFF, as libvips stacks them (every
// frame whole, already composed over the ones before it), handed out one at a time, in order, so
// only one frame of the source is held at any time.
class FrameDecoder {
public:
    virtual ~FrameDecoder() = default;

    virtual int width() const = 0;
    virtual int frameHeight() const = 0;
    virtual int frameCount() const = 0;
    virtual std::vector<int> delays() const = 0; // milliseconds per frame; empty for pages
    virtual int loop() const = 0;                // 0: for ever
    virtual bool hasAlpha() const = 0;
    virtual QByteArray iccProfile() const = 0;
    // Decodes the next frame into `rgba`, packed RGBA8 rows of width() × frameHeight(); false on
    // damaged image data.
    virtual bool readFrame(std::uint8_t *rgba) = 0;
};

// Frames to write, one under the other in `pixels` (width × frameHeight·frameCount), with the
// timing they are shown with.
struct FrameStack {
    RgbaImage pixels;
    int frameHeight = 0;
    std::vector<int> delays; // milliseconds per frame; empty for pages
    int loop = 0;
    bool opaque = false; // written without an alpha band

    int frameCount() const { return frameHeight > 0 ? pixels.height / frameHeight : 0; }
};

// Whether `extension` (lower case) keeps every frame: GIF and WebP animations, TIFF pages.
bool writesFrames(const QString &extension);

// Opens the frames of a file whose header counts more than one; null when libvips cannot stack
// them (pages of different sizes) or the codec is missing.
std::unique_ptr<FrameDecoder> openFrames(const QString &path);

// Writes every frame of `frames` into one file of `extension`'s format (one of writesFrames');
// a failed write leaves no file behind.
EncodeResult encodeFrames(const FrameStack &frames, const QString &path, const QString &extension, double compression,
                          const MetadataBlocks *metadata = nullptr);

} // namespace quorel::codec
