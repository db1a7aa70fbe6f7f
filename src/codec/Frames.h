#pragma once

#include "codec/ImageEncoder.h"
#include "codec/MetadataBlocks.h"
#include "codec/RgbaImage.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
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

// Frames to write, made one at a time as the writer needs them, with the timing they are shown
// with: only the few frames the writer has in hand are held, never the whole animation.
struct FrameStream {
    int width = 0;
    int frameHeight = 0;
    int frameCount = 0;
    std::vector<int> delays; // milliseconds per frame; empty for pages
    int loop = 0;
    bool opaque = false; // written without an alpha band
    QByteArray iccProfile;
    // Makes frame `index` into `rgba`, packed RGBA8 rows of width × frameHeight. Called once for
    // each frame, in order, one call at a time but not necessarily on the writer's thread; false
    // stops the write.
    std::function<bool(int index, std::uint8_t *rgba)> frame;
};

// Whether `extension` (lower case) keeps every frame: GIF and WebP animations, TIFF pages.
bool writesFrames(const QString &extension);

// Opens the frames of a file whose header counts more than one; null when libvips cannot stack
// them (pages of different sizes) or the codec is missing.
std::unique_ptr<FrameDecoder> openFrames(const QString &path);

// Writes every frame of `frames` into one file of `extension`'s format (one of writesFrames');
// a failed write leaves no file behind.
EncodeResult encodeFrames(const FrameStream &frames, const QString &path, const QString &extension, double compression,
                          const MetadataBlocks *metadata = nullptr);

} // namespace quorel::codec
