#include "codec/Frames.h"
#include "codec/DisplayDecoder.h"
#include "codec/ImageHeader.h"
#include "codec/Thumbnail.h"

#include "support/QtPrinters.h"

#include <QColor>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstring>

using namespace quorel::codec;

namespace {

constexpr int kWidth = 20;
constexpr int kFrameHeight = 10;
const std::vector<int> kDelaysMs = {40, 60, 80};
const std::array<std::array<std::uint8_t, 4>, 3> kColours = {
        {{200, 40, 40, 255}, {40, 200, 40, 128}, {40, 40, 200, 255}}};

// Three flat frames, the second translucent unless `opaque`; `made` hears each frame asked for.
FrameStream threeFrames(bool opaque, std::vector<int> *made = nullptr)
{
    FrameStream stream;
    stream.width = kWidth;
    stream.frameHeight = kFrameHeight;
    stream.frameCount = 3;
    stream.delays = kDelaysMs;
    stream.loop = 2;
    stream.opaque = opaque;
    stream.frame = [opaque, made](int index, std::uint8_t *rgba) {
        if (made)
            made->push_back(index);
        for (int i = 0; i < kWidth * kFrameHeight; ++i) {
            std::memcpy(rgba + std::size_t(i) * 4, kColours[std::size_t(index)].data(), 4);
            if (opaque)
                rgba[std::size_t(i) * 4 + 3] = 255;
        }
        return true;
    };
    return stream;
}

} // namespace

// What is written is what is read again: every frame in order, its delay, the loop count, and an
// alpha band only where a frame needs one. WebP is written here although the precision resizer's
// naming asks for PNG instead: the writer is the same.
TEST(Frames, EveryFrameWithItsTimingSurvivesAWriteAndARead)
{
    const struct {
        const char *extension;
        bool opaque;
        bool timed;
        int tolerance; // GIF quantises to a palette
    } kCases[] = {
            {"gif", true, true, 6},  {"webp", true, true, 0},  {"webp", false, true, 0},
            {"tif", true, false, 0}, {"tif", false, false, 0},
    };
    QTemporaryDir dir;
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.extension) + (c.opaque ? " opaque" : " translucent"));
        const QString path = dir.filePath(QStringLiteral("frames-%1.%2").arg(c.opaque).arg(c.extension));
        std::vector<int> made;
        FrameStream stream = threeFrames(c.opaque, &made);
        if (!c.timed)
            stream.delays.clear();
        const EncodeResult encoded = encodeFrames(stream, path, QString::fromLatin1(c.extension), 0);
        ASSERT_TRUE(encoded.ok) << encoded.message.toStdString();
        // Made as the writer needs them: each once, in order.
        EXPECT_EQ(made, (std::vector<int>{0, 1, 2}));

        const std::optional<ImageHeader> header = readImageHeader(path);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->frameCount, 3);
        EXPECT_EQ(header->heightPx, kFrameHeight);
        EXPECT_EQ(header->animated(), c.timed);

        std::unique_ptr<FrameDecoder> frames = openFrames(path);
        ASSERT_TRUE(frames);
        EXPECT_EQ(frames->width(), kWidth);
        EXPECT_EQ(frames->frameHeight(), kFrameHeight);
        ASSERT_EQ(frames->frameCount(), 3);
        if (c.timed) {
            EXPECT_EQ(frames->delays(), kDelaysMs);
            EXPECT_EQ(frames->loop(), 2);
        }
        // GIF's loader presents an alpha band whatever the file holds.
        if (std::strcmp(c.extension, "gif") != 0) {
            EXPECT_EQ(frames->hasAlpha(), !c.opaque);
        }
        RgbaImage frame = RgbaImage::allocate(kWidth, kFrameHeight);
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(frames->readFrame(frame.pixels.get()));
            const std::uint8_t *pixel = frame.pixels.get() + (kFrameHeight / 2 * kWidth + kWidth / 2) * 4;
            for (std::size_t channel = 0; channel < 4; ++channel) {
                const int expected = channel == 3 && c.opaque ? 255 : kColours[i][channel];
                EXPECT_NEAR(pixel[channel], expected, c.tolerance) << "frame " << i << ", channel " << channel;
            }
        }
        EXPECT_FALSE(frames->readFrame(frame.pixels.get()));
    }
}

// A frame that cannot be made stops the write, and no file is left.
TEST(Frames, AFrameThatFailsLeavesNoFile)
{
    QTemporaryDir dir;
    for (const char *extension : {"gif", "webp", "tif"}) {
        SCOPED_TRACE(extension);
        const QString path = dir.filePath(QStringLiteral("stopped.") + QLatin1String(extension));
        FrameStream stream = threeFrames(true);
        const auto make = stream.frame;
        stream.frame = [make](int index, std::uint8_t *rgba) { return index < 2 && make(index, rgba); };
        EXPECT_FALSE(encodeFrames(stream, path, QString::fromLatin1(extension), 0).ok);
        EXPECT_FALSE(QFile::exists(path));
    }
}

// The comparison and the queue's thumbnail show an animation's first frame, at a frame's size.
TEST(Frames, PicturesOfAnAnimationAreItsFirstFrame)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("moving.gif"));
    ASSERT_TRUE(encodeFrames(threeFrames(true), path, QStringLiteral("gif"), 0).ok);
    const DisplayImage display = decodeForDisplay(path, readImageHeader(path), 512);
    ASSERT_FALSE(display.image.isNull());
    EXPECT_EQ(display.image.size(), QSize(kWidth, kFrameHeight));
    EXPECT_NEAR(QColor::fromRgba(display.image.pixel(kWidth / 2, kFrameHeight / 2)).red(), 200, 6);
    const QImage thumbnail = loadThumbnail(path, 64);
    ASSERT_FALSE(thumbnail.isNull());
    EXPECT_EQ(thumbnail.size(), QSize(kWidth, kFrameHeight));
}

// The depth a header tells is the samples' as stored.
TEST(Frames, HeadersTellTheSampleDepth)
{
    QTemporaryDir dir;
    const struct {
        const char *fileName;
        VipsBandFormat format;
        int bitDepth;
    } kCases[] = {{"eight.png", VIPS_FORMAT_UCHAR, 8},
                  {"sixteen.png", VIPS_FORMAT_USHORT, 16},
                  {"sixteen.tif", VIPS_FORMAT_USHORT, 16},
                  {"float.tif", VIPS_FORMAT_FLOAT, 32}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.fileName);
        const QString path = dir.filePath(QString::fromLatin1(c.fileName));
        const VipsInterpretation interpretation = c.format == VIPS_FORMAT_USHORT  ? VIPS_INTERPRETATION_RGB16
                                                  : c.format == VIPS_FORMAT_FLOAT ? VIPS_INTERPRETATION_scRGB
                                                                                  : VIPS_INTERPRETATION_sRGB;
        vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3))
                .cast(c.format)
                .copy(vips::VImage::option()->set("interpretation", interpretation))
                .write_to_file(QFile::encodeName(path).constData());
        const std::optional<ImageHeader> header = readImageHeader(path);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->bitDepth, c.bitDepth);
        EXPECT_EQ(header->frameCount, 1);
    }
}
