#include "codec/PngWriter.h"
#include "codec/ImageEncoder.h"
#include "codec/VipsRuntime.h"
#include "support/QtPrinters.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <vips/vips8>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

using namespace quorel;

using quorel::codec::encodePng;
using quorel::codec::isOpaque;
using quorel::codec::PngSettings;
using quorel::codec::PngSource;

namespace {

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
    int bitDepth = 8; // 16: samples in the machine's byte order
    PngSource source() const
    {
        return {bytes.data(), width, height, std::ptrdiff_t(width) * 4 * bitDepth / 8, bitDepth};
    }
    int sample(std::size_t index) const
    {
        if (bitDepth == 8)
            return bytes[index];
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + 2 * index, 2);
        return v;
    }
};

using Painter = std::function<void(int x, int y, std::uint8_t *rgba)>;

// Visits pixels row by row from the left. The order matters for painters that draw random numbers:
// another order would give another picture from the same seed.
Pixels paint(int width, int height, const Painter &painter)
{
    Pixels p{width, height, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            painter(x, y, p.bytes.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4);
    return p;
}

// 16-bit samples whose low bytes are noise, so a writer that drops or swaps them shows; alpha
// opaque or a ramp.
Pixels paintWide(int width, int height, unsigned seed, bool transparent)
{
    std::mt19937 engine(seed);
    Pixels p{width, height, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 8), 16};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint16_t rgba[4] = {std::uint16_t(x * 97 + (engine() & 0xff)),
                                           std::uint16_t(y * 131 + (engine() & 0xff)), std::uint16_t(engine()),
                                           std::uint16_t(transparent ? (x * 7 + y * 3) * 41 : 65535)};
            std::memcpy(p.bytes.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 8, rgba, 8);
        }
    }
    return p;
}

// Seeded so a failure reproduces; mixes the patterns each filter and deflate mode is good at.
Painter noisy(unsigned seed, bool transparent)
{
    // std::function copies its target, so the engine is held by a shared pointer and copies go on
    // with one sequence. Painting twice with the same painter therefore gives different pictures.
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine, transparent](int x, int y, std::uint8_t *p) {
        std::uniform_int_distribution<int> grain(-6, 6);
        // Clamped before the cast, which would otherwise wrap: at x = 0 a grain of -6 becomes 0
        // and not 250.
        p[0] = std::uint8_t(std::clamp(x / 3 + grain(*engine), 0, 255));
        p[1] = std::uint8_t(std::clamp((x + y) / 5 + grain(*engine), 0, 255));
        p[2] = std::uint8_t((*engine)() & 0xff);
        // Alpha is 0 at the origin, so even a one-pixel image painted this way is not opaque.
        p[3] = transparent ? std::uint8_t((x * 7 + y * 3) % 256) : 255;
    };
}

void smooth(int x, int y, std::uint8_t *p)
{
    // Meant for coordinates up to 1000: x = 999 gives 254, while larger values would soon wrap
    // round in the byte.
    p[0] = std::uint8_t(x * 255 / 1000);
    p[1] = std::uint8_t(y * 255 / 1000);
    p[2] = std::uint8_t((x + y) / 8);
    p[3] = 255;
}

// Dark text-like strokes on a white page with a few solid boxes.
void artwork(int x, int y, std::uint8_t *p)
{
    // Strokes lie in rows 11 to 21 of each 40, and a solid box of 60x50 repeats every 200 columns
    // and 300 rows.
    const bool stroke = (y % 40 > 10 && y % 40 < 22 && (x * 13 + y * 7) % 17 < 4) || (x % 200 < 60 && y % 300 < 50);
    p[0] = stroke ? 20 : 255;
    p[1] = stroke ? 40 : 255;
    p[2] = stroke ? 200 : 255;
    p[3] = 255;
}

int colourType(const QByteArray &png)
{
    // The colour type follows the 8-byte signature, 8 bytes of chunk length and type, 4 each for
    // width and height, and 1 for bit depth, which makes offset 25. Data too short to hold it
    // gives -1.
    return png.size() > 25 ? int(std::uint8_t(png[25])) : -1;
}

// Every pixel read back by libvips (libspng or libpng) and by Qt's own PNG reader.
void expectReadsBack(const QByteArray &png, const Pixels &pixels, bool withAlpha)
{
    const int bands = withAlpha ? 4 : 3;
    vips::VImage decoded = vips::VImage::new_from_buffer(png.constData(), std::size_t(png.size()), "",
                                                         vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_WARNING));
    ASSERT_EQ(decoded.width(), pixels.width);
    ASSERT_EQ(decoded.height(), pixels.height);
    ASSERT_EQ(decoded.bands(), bands);
    const bool wide = pixels.bitDepth == 16;
    ASSERT_EQ(decoded.format(), wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
    std::size_t length = 0;
    auto *memory = static_cast<std::uint8_t *>(decoded.write_to_memory(&length));
    std::unique_ptr<std::uint8_t, decltype(&g_free)> owned(memory, g_free);
    const auto decodedSample = [&](std::size_t index) {
        if (!wide)
            return int(memory[index]);
        std::uint16_t v;
        std::memcpy(&v, memory + 2 * index, 2);
        return int(v);
    };

    QByteArray copy = png;
    QBuffer buffer(&copy);
    QImageReader reader(&buffer, "png");
    const QImage qt = reader.read().convertToFormat(wide ? QImage::Format_RGBA64 : QImage::Format_RGBA8888);
    ASSERT_FALSE(qt.isNull()) << reader.errorString().toStdString();

    int vipsMismatches = 0;
    int qtMismatches = 0;
    for (int y = 0; y < pixels.height; ++y) {
        const std::uint8_t *qtRow = qt.constScanLine(y);
        for (int x = 0; x < pixels.width; ++x) {
            const std::size_t pixel = std::size_t(y) * pixels.width + x;
            for (int c = 0; c < bands; ++c) {
                const int want = pixels.sample(pixel * 4 + c);
                vipsMismatches += decodedSample(pixel * bands + c) != want;
                const int fromQt = wide ? reinterpret_cast<const std::uint16_t *>(qtRow)[4 * x + c] : qtRow[4 * x + c];
                qtMismatches += fromQt != want;
            }
        }
    }
    EXPECT_EQ(vipsMismatches, 0);
    EXPECT_EQ(qtMismatches, 0);
}

} // namespace

TEST(PngWriter, ImagesReadBackExactlyInEveryDecoder)
{
    quorel::codec::ensureVipsStarted();
    struct Case {
        std::string name;
        Pixels pixels;
        bool opaque;
        int threads;
    };
    const Case cases[] = {
            {"one pixel", paint(1, 1, noisy(1, false)), true, 0},
            {"one transparent pixel", paint(1, 1, noisy(2, true)), false, 0},
            {"a column, rows shorter than a vector", paint(1, 37, noisy(3, true)), false, 0},
            {"odd width leaves a vector tail", paint(61, 45, noisy(4, false)), true, 0},
            {"transparent, many bands on two threads", paint(700, 900, noisy(5, true)), false, 2},
            {"opaque, many bands on one thread", paint(900, 700, noisy(6, false)), true, 1},
            {"smooth enlargement-like", paint(1000, 600, smooth), true, 0},
            {"flat artwork", paint(1200, 800, artwork), true, 0},
            {"16-bit, one pixel", paintWide(1, 1, 7, false), true, 0},
            {"16-bit transparent, odd width, many bands", paintWide(301, 900, 8, true), false, 2},
            {"16-bit opaque, many bands on one thread", paintWide(640, 700, 9, false), true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isOpaque(c.pixels.source()), c.opaque);
        PngSettings settings;
        settings.withAlpha = !c.opaque;
        settings.threads = c.threads;
        settings.bitDepth = c.pixels.bitDepth;
        const QByteArray png = encodePng(c.pixels.source(), settings);
        ASSERT_FALSE(png.isEmpty());
        EXPECT_EQ(colourType(png), c.opaque ? 2 : 6);
        EXPECT_EQ(int(std::uint8_t(png[24])), c.pixels.bitDepth) << "bits per sample";
        expectReadsBack(png, c.pixels, !c.opaque);
    }
}

// Splitting the stream into bands must not change what a decoder sees, whatever the thread count.
TEST(PngWriter, ThreadCountDoesNotChangeTheFile)
{
    const Pixels pixels = paint(800, 1200, noisy(9, true));
    PngSettings one;
    one.threads = 1;
    PngSettings four;
    four.threads = 4;
    // Compares the files byte for byte, which is stricter than equal pixels: the thread count may
    // affect who does the work but not the encoded result.
    EXPECT_EQ(encodePng(pixels.source(), one), encodePng(pixels.source(), four));
}

TEST(PngWriter, InvalidSourcesGiveNothing)
{
    const Pixels pixels = paint(4, 4, noisy(12, false));
    PngSource nullPixels = pixels.source();
    nullPixels.pixels = nullptr;
    PngSource shortRows = pixels.source();
    shortRows.rowBytes = 12;
    PngSource empty = pixels.source();
    empty.height = 0;
    // 16-bit rows written as if they were 8-bit ones.
    const Pixels wide = paintWide(4, 4, 13, false);
    for (const PngSource &source : {nullPixels, shortRows, empty, wide.source()})
        EXPECT_TRUE(encodePng(source, {}).isEmpty());
}

namespace {

// The rows of `pixels`, handed out as the streaming writer asks for them; records what was asked.
struct Supplier {
    explicit Supplier(const Pixels &p)
        : pixels(p)
    {
    }

    // A reference, so the painted image has to outlive the supplier.
    const Pixels &pixels;
    std::mutex mutex;
    std::vector<std::pair<int, int>> asked;

    quorel::codec::PngRowSupplier rows()
    {
        return [this](int first, int count, std::uint8_t *out) {
            {
                std::lock_guard lock(mutex);
                asked.emplace_back(first, count);
            }
            if (first < 0 || count <= 0 || first + count > pixels.height)
                return false;
            const std::size_t rowBytes = std::size_t(pixels.width) * 4 * std::size_t(pixels.bitDepth / 8);
            std::memcpy(out, pixels.bytes.data() + std::size_t(first) * rowBytes, std::size_t(count) * rowBytes);
            return true;
        };
    }
};

} // namespace

// Rows asked for a band at a time, on several threads and out of order, make the very file the
// whole-image writer makes, handed over in order; and so does the whole image handed over as made.
TEST(PngWriter, StreamedFileIsTheWholeImageFile)
{
    quorel::codec::ensureVipsStarted();
    struct Case {
        std::string name;
        Pixels pixels;
        bool withAlpha;
        int threads;
        QByteArray icc;
    };
    const Case cases[] = {
            {"tiny, no samples", paint(3, 5, noisy(21, true)), true, 2, {}},
            {"transparent photo-like on two threads", paint(700, 900, noisy(22, true)), true, 2, {}},
            {"opaque photo-like on three threads", paint(640, 1500, noisy(23, false)), false, 3, {}},
            {"smooth, one thread, with a profile", paint(1000, 600, smooth), false, 1, QByteArray(300, 'p')},
            {"flat artwork", paint(1200, 800, artwork), false, 0, {}},
            {"16-bit transparent on two threads", paintWide(500, 900, 24, true), true, 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PngSettings settings;
        settings.withAlpha = c.withAlpha;
        settings.threads = c.threads;
        settings.iccProfile = c.icc;
        settings.bitDepth = c.pixels.bitDepth;
        const QByteArray whole = encodePng(c.pixels.source(), settings);
        ASSERT_FALSE(whole.isEmpty());

        Supplier supplier(c.pixels);
        QByteArray streamed;
        int sinkCalls = 0;
        const quorel::codec::PngSink sink = [&](const char *data, std::size_t length) {
            streamed.append(data, qsizetype(length));
            ++sinkCalls;
            return true;
        };
        std::vector<int> reported;
        ASSERT_TRUE(quorel::codec::writePng(c.pixels.width, c.pixels.height, supplier.rows(), settings, sink,
                                            [&](int rows) {
                                                reported.push_back(rows);
                                                return true;
                                            }));
        EXPECT_EQ(streamed, whole);
        EXPECT_GT(sinkCalls, 2);
        ASSERT_FALSE(reported.empty());
        EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
        EXPECT_EQ(reported.back(), c.pixels.height);
        // No band is asked for twice, except rows a sample or a band's row above reads again.
        std::size_t rowsAsked = 0;
        for (const auto &[first, count] : supplier.asked)
            rowsAsked += std::size_t(count);
        EXPECT_LT(rowsAsked, std::size_t(c.pixels.height) * 11 / 10 + 80);

        QByteArray direct;
        ASSERT_TRUE(quorel::codec::writePng(c.pixels.source(), settings, [&](const char *data, std::size_t length) {
            direct.append(data, qsizetype(length));
            return true;
        }));
        EXPECT_EQ(direct, whole);
        if (c.icc.isEmpty())
            expectReadsBack(streamed, c.pixels, c.withAlpha);
    }
}

// A supplier that fails or throws, a sink that fails and a progress that says stop each end the
// write with false, and nothing more reaches the sink after a stop.
TEST(PngWriter, StreamedWriteStopsWhenAnyPartSaysSo)
{
    const Pixels pixels = paint(400, 2000, noisy(31, true));
    Supplier supplier(pixels);
    const quorel::codec::PngRowSupplier good = supplier.rows();
    // Atomic because suppliers are called from several threads.
    std::atomic<int> calls = 0;
    const quorel::codec::PngRowSupplier failsLate = [&](int first, int count, std::uint8_t *out) {
        // The first nine calls are served and each one from the tenth on fails, whichever thread
        // makes it.
        return ++calls < 10 && good(first, count, out); // after the samples, during the bands
    };
    const quorel::codec::PngRowSupplier throws = [&](int first, int count, std::uint8_t *out) -> bool {
        // The exception has to be caught inside the writer and turned into false; leaving a worker
        // thread, it would end the program.
        if (first > 1000)
            throw std::runtime_error("supplier broke");
        return good(first, count, out);
    };
    struct Case {
        const char *name;
        quorel::codec::PngRowSupplier rows;
        int sinkFailsAt;     // -1: never
        int progressStopsAt; // -1: never
    };
    const Case cases[] = {
            {"supplier fails", failsLate, -1, -1},
            {"supplier throws", throws, -1, -1},
            {"sink fails", good, 5, -1},
            {"progress stops", good, -1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        int sinkCalls = 0;
        bool sunkAfterStop = false;
        bool stopped = false;
        int reports = 0;
        PngSettings settings;
        settings.threads = 2;
        const bool written = quorel::codec::writePng(
                pixels.width, pixels.height, c.rows, settings,
                [&](const char *, std::size_t) {
                    // Reads the flag before this call can set it, so the call that asks for the
                    // stop is not counted but a later one is.
                    sunkAfterStop = sunkAfterStop || stopped;
                    // The count starts at 1 and so never equals -1, which is how a case switches
                    // this stop off.
                    stopped = ++sinkCalls == c.sinkFailsAt;
                    return !stopped;
                },
                [&](int) {
                    stopped = ++reports == c.progressStopsAt;
                    return !stopped;
                });
        EXPECT_FALSE(written);
        EXPECT_FALSE(sunkAfterStop);
    }
    const quorel::codec::PngSink ignore = [](const char *, std::size_t) { return true; };
    // A zero width and an empty supplier function each have to give false, even with a sink that
    // accepts everything.
    EXPECT_FALSE(quorel::codec::writePng(0, 10, good, {}, ignore));
    EXPECT_FALSE(quorel::codec::writePng(10, 10, {}, {}, ignore));
}

// A write that meets a full disk says so, and where, instead of calling the image unencodable;
// nothing is left behind. The disk is a small tmpfs, which only root can mount.
TEST(PngWriter, FullDiskIsToldAsSuch)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    QTemporaryDir dir;
    const QByteArray mountPoint = QFile::encodeName(dir.path());
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{mountPoint};

    // Noise does not deflate: the file is some 3 MB.
    const Pixels pixels = paint(1000, 800, noisy(7, false));
    codec::RgbaImage image;
    image.width = pixels.width;
    image.height = pixels.height;
    image.pixels.reset(static_cast<std::uint8_t *>(std::malloc(pixels.bytes.size())));
    std::memcpy(image.pixels.get(), pixels.bytes.data(), pixels.bytes.size());
    codec::RowImage rows;
    rows.width = pixels.width;
    rows.height = pixels.height;
    rows.opaque = true;
    rows.rows = [&](int first, int count, std::uint8_t *out) {
        std::memcpy(out, pixels.bytes.data() + std::size_t(first) * std::size_t(pixels.width) * 4,
                    std::size_t(count) * std::size_t(pixels.width) * 4);
        return true;
    };
    const QString expected = QStringLiteral("Cannot write to the folder \u201C%1\u201D: No space left on device.")
                                     .arg(QDir::toNativeSeparators(dir.path()));
    for (const QString extension : {"png", "jpg"}) {
        for (const bool byRows : {false, true}) {
            SCOPED_TRACE(extension.toStdString() + (byRows ? " by rows" : " whole"));
            const QString path = dir.filePath(QStringLiteral("out.") + extension);
            const codec::EncodeResult result = byRows ? codec::encodeImageRows(rows, path, extension, 0, {})
                                                      : codec::encodeImage(image, path, extension, 0);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.message.toStdString(), expected.toStdString());
            EXPECT_TRUE(QDir(dir.path()).isEmpty());
        }
    }
}
