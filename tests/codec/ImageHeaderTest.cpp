#include "codec/ImageHeader.h"
#include "codec/ImageHeaderProbe.h"
#include "codec/MetadataBlocks.h"
#include "codec/OpenSource.h"
#include "codec/Thumbnail.h"
#include "codec/UprightDecoder.h"
#include "codec/VipsCodec.h"
#include "codec/VipsRuntime.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <vips/vips8>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

using namespace quorel;

using quorel::codec::ImageHeader;
using quorel::codec::loadThumbnail;
using quorel::codec::orientedPixelSize;
using quorel::codec::readImageHeader;
using quorel::test::writeFile;
using quorel::test::writeTestImage;

namespace {

// What libvips' full decoder presents once EXIF orientation is applied: the size
// orientedPixelSize() must predict. Goes through a source so the name is not parsed.
QSizeF decodedUprightSize(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    vips::VImage image = vips::VImage::new_from_source(vips::VSource::new_from_file(name.constData()), "");
    // copy_memory() decodes the whole picture first, so the size comes from an image that was
    // really read and not from its header alone.
    image = image.copy_memory().autorot();
    return QSizeF(image.width(), image.height());
}

// One file to write and the answers expected for it. For a JPEG stored 40x30 with orientation 6,
// upright is 30x40, while the header still says 40x30 and 6.
struct OrientationCase {
    const char *ext;
    int orientation; // 0 writes no tag
    QSizeF upright;
    // 1 stands both for a file without a tag and for one whose loader has already turned the
    // picture.
    int headerOrientation;
    QSize headerSize;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OrientationCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const OrientationCase &c, std::ostream *os)
{
    *os << c.ext << " orientation " << c.orientation;
}

class OrientedSizeTest : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(OrientedSizeTest, MatchesWhatTheDecoderPresents)
{
    const OrientationCase c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QString("o%1.%2").arg(c.orientation).arg(c.ext));
    ASSERT_TRUE(writeTestImage(path, 40, 30, c.orientation));

    // The size has to be there before it is dereferenced; the fatal assertion ends the test
    // otherwise.
    const std::optional<QSizeF> size = orientedPixelSize(path);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, c.upright);
    // Holds the decoder to the same expectation, so a wrong row in the case list fails here even
    // when orientedPixelSize() agrees with it.
    EXPECT_EQ(decodedUprightSize(path), c.upright);

    const std::optional<ImageHeader> header = readImageHeader(path);
    ASSERT_TRUE(header.has_value());
    // The header reports size and orientation separately: the caller has to combine them, except
    // for HEIF, where the turn is already in the size.
    EXPECT_EQ(header->orientation, c.headerOrientation);
    EXPECT_EQ(QSize(header->widthPx, header->heightPx), c.headerSize);
}

// JPEG, WebP and PNG carry an EXIF tag, TIFF its own tag: stored 40x30, the
// orientation says how to turn it. HEIF files carry irot/imir (plus an EXIF tag, as
// cameras write it); libheif applies the transform while reading the header and
// libvips drops the EXIF tag, so the header is already upright with orientation 1.
INSTANTIATE_TEST_SUITE_P(Formats, OrientedSizeTest, ::testing::Values(
    OrientationCase{"jpg", 0, {40, 30}, 1, {40, 30}},
    OrientationCase{"jpg", 3, {40, 30}, 3, {40, 30}},
    OrientationCase{"jpg", 6, {30, 40}, 6, {40, 30}},
    OrientationCase{"jpg", 8, {30, 40}, 8, {40, 30}},
    OrientationCase{"png", 0, {40, 30}, 1, {40, 30}},
    OrientationCase{"png", 3, {40, 30}, 3, {40, 30}},
    OrientationCase{"png", 6, {30, 40}, 6, {40, 30}},
    OrientationCase{"png", 8, {30, 40}, 8, {40, 30}},
    OrientationCase{"webp", 0, {40, 30}, 1, {40, 30}},
    OrientationCase{"webp", 3, {40, 30}, 3, {40, 30}},
    OrientationCase{"webp", 6, {30, 40}, 6, {40, 30}},
    OrientationCase{"webp", 8, {30, 40}, 8, {40, 30}},
    OrientationCase{"tif", 0, {40, 30}, 1, {40, 30}},
    OrientationCase{"tif", 3, {40, 30}, 3, {40, 30}},
    OrientationCase{"tif", 6, {30, 40}, 6, {40, 30}},
    OrientationCase{"tif", 8, {30, 40}, 8, {40, 30}},
    OrientationCase{"heic", 0, {40, 30}, 1, {40, 30}},
    OrientationCase{"heic", 3, {40, 30}, 1, {40, 30}},
    OrientationCase{"heic", 6, {30, 40}, 1, {30, 40}},
    OrientationCase{"heic", 8, {30, 40}, 1, {30, 40}}),
    [](const auto &info) { return QString("%1_%2").arg(info.param.ext).arg(info.param.orientation).toStdString(); });

TEST(OrientedSize, HeifExifTagWithoutTransformIsNotApplied)
{
    // A HEIF reader ignores EXIF orientation; only irot/imir turn the picture.
    // libvips' saver writes exactly that case: the tag, no transform.
    QTemporaryDir dir;
    const QString path = dir.filePath("exif-only.heic");
    vips::VImage image = vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 3));
    // Orientation 6 would swap the sides to 30x40 if it were applied, so the unchanged 40x30 below
    // shows that the tag was ignored.
    image.set(VIPS_META_ORIENTATION, 6);
    image.heifsave(QFile::encodeName(path).constData());

    EXPECT_EQ(orientedPixelSize(path), QSizeF(40, 30));
    EXPECT_EQ(decodedUprightSize(path), QSizeF(40, 30));
}

TEST(ImageHeader, ReportsBandsAlphaAndLoader)
{
    QTemporaryDir dir;
    const QString rgba = dir.filePath("rgba.png");
    const QString grey = dir.filePath("grey.tif");
    // Tagging the four bands as sRGB makes the saver take the fourth as alpha.
    vips::VImage::black(5, 4, vips::VImage::option()->set("bands", 4))
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .write_to_file(QFile::encodeName(rgba).constData());
    // black() makes a single band unless told otherwise, which gives the grey case.
    vips::VImage::black(7, 3).write_to_file(QFile::encodeName(grey).constData());
    const QString jpeg = dir.filePath("rgb.jpg");
    ASSERT_TRUE(writeTestImage(jpeg, 9, 6));

    struct Case {
        QString path;
        int width, height, bands;
        bool alpha;
        // The names end in _source because files are opened through a libvips source and not by
        // file name. Opening by name would report a different loader and fail here.
        const char *loader;
    };
    for (const Case &c : {Case{rgba, 5, 4, 4, true, "pngload_source"},
                          Case{grey, 7, 3, 1, false, "tiffload_source"},
                          Case{jpeg, 9, 6, 3, false, "jpegload_source"}}) {
        SCOPED_TRACE(c.path.toStdString());
        const std::optional<ImageHeader> header = readImageHeader(c.path);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->widthPx, c.width);
        EXPECT_EQ(header->heightPx, c.height);
        EXPECT_EQ(header->bands, c.bands);
        EXPECT_EQ(header->hasAlpha, c.alpha);
        EXPECT_EQ(header->loader.toStdString(), c.loader);
    }
}

// Our own reader answers for the commonest files, so a job on one of them never loads libvips. Its
// answer must be the one libvips gives, field for field; whatever it is unsure of it leaves to
// libvips, and the files it is there for it must not leave.
TEST(ImageHeaderProbe, AgreesWithLibvipsOrLeavesTheFileToIt)
{
    // xyz() gives two bands holding each pixel's x and y, and the constant 90 becomes the third.
    // The sizes used here stay below 256, so the cast to 8 bits clips nothing: the last pixel of a
    // 37x21 image is (36, 20, 90).
    const auto rgb = [](int width, int height) {
        return vips::VImage::xyz(width, height)
                .bandjoin_const({90})
                .cast(VIPS_FORMAT_UCHAR)
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    };
    // Returns a function that writes the image later, once the path is known. The options are
    // glued to the file name, where write_to_file() parses them, as in "rgb.png[interlace]".
    const auto save = [](const vips::VImage &image, const char *options = "") {
        return [image, options](const QString &path) {
            image.write_to_file((QFile::encodeName(path) + options).constData());
            return true;
        };
    };
    // VImage handles share one underlying image, so the tag is set on a copy. Set directly, it
    // would also appear on the colour and alpha images that other cases save.
    const auto oriented = [](vips::VImage image, int orientation) {
        image = image.copy();
        image.set(VIPS_META_ORIENTATION, orientation);
        return image;
    };
    const vips::VImage colour = rgb(37, 21);
    const vips::VImage alpha = colour.bandjoin_const({128});
    vips::VImage frames = rgb(37, 63);
    // 63 rows with a page height of 21 are three frames of 37x21, which the WebP saver writes as
    // an animation.
    frames.set("page-height", 21);

    struct Case {
        const char *name;
        std::function<bool(const QString &)> make;
        // States on which side of the split a file belongs, so a format moving from one reader to
        // the other has to be changed here knowingly.
        bool probed; // answered without libvips
    };
    // Orientations 0 and 9 lie outside the valid range of 1 to 8, and the probe still has to
    // report what libvips reports. "jpeg named.png" is saved under a .jpg name, because the saver
    // is picked by suffix, and then renamed: the probe has to go by content, not by name.
    const Case cases[] = {
            {"rgb.png", save(colour), true},
            {"rgba.png", save(alpha), true},
            {"interlaced.png", save(colour, "[interlace]"), true},
            {"profile.png", save(colour.icc_transform("srgb", vips::VImage::option()->set("embedded", false))), true},
            {"oriented.png", [](const QString &path) { return writeTestImage(path, 37, 21, 6); }, true},
            // libvips' own PNGs carry their EXIF, orientation 1 or not.
            {"exif 1.png", save(oriented(colour, 1)), true},
            {"oriented 8.png", save(oriented(alpha, 8)), true},
            {"palette.png", save(colour, "[palette]"), false},
            {"sixteen.png", save(colour.colourspace(VIPS_INTERPRETATION_RGB16)), false},
            {"grey.png", save(colour.colourspace(VIPS_INTERPRETATION_B_W)), false},
            {"rgb.jpg", save(colour), true},
            {"progressive.jpg", save(colour, "[interlace]"), true},
            {"stripped.jpg", save(colour, "[strip]"), true},
            {"oriented 6.jpg", save(oriented(colour, 6)), true},
            {"oriented 8.jpg", save(oriented(colour, 8)), true},
            {"oriented 0.jpg", save(oriented(colour, 0)), true},
            {"oriented 9.jpg", save(oriented(colour, 9)), true},
            {"grey.jpg", save(colour.colourspace(VIPS_INTERPRETATION_B_W)), false},
            {"cmyk.jpg", save(colour.colourspace(VIPS_INTERPRETATION_CMYK)), false},
            {"lossy.webp", save(colour), true},
            {"lossless.webp", save(colour, "[lossless]"), true},
            {"lossless alpha.webp", save(alpha, "[lossless]"), true},
            {"lossy alpha.webp", save(alpha), true},
            {"oriented.webp", save(oriented(colour, 6)), true},
            {"exif.webp", [](const QString &path) { return writeTestImage(path, 37, 21, 8); }, true},
            {"animated.webp", save(frames), false},
            {"photo.tif", save(colour), false},
            {"jpeg named.png",
             [&](const QString &path) { return save(colour)(path + ".jpg") && QFile::rename(path + ".jpg", path); },
             true},
    };
    const quorel::codec::VipsCodec *codec = quorel_vips_codec(false);
    QTemporaryDir dir;
    int withoutExif = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(c.make(path));
        // The reference answer comes straight from the codec, so it does not depend on which
        // reader readImageHeader() chooses.
        const std::optional<ImageHeader> byLibvips = codec->readHeader(path, nullptr);
        ASSERT_TRUE(byLibvips.has_value());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const std::optional<ImageHeader> probed = quorel::codec::probeImageHeader(file);
        // Fails in both directions: when the probe answers for a file it should leave, and when it
        // leaves one it should answer for.
        EXPECT_EQ(probed.has_value(), c.probed);
        if (probed) {
            EXPECT_EQ(*probed, *byLibvips);
        }
        // The public entry has to give the same header whichever reader answered, including for
        // files the probe declined.
        EXPECT_EQ(readImageHeader(path), byLibvips);

        // A file the probe finds no EXIF in is one Exiv2 finds none in either.
        bool mayHoldExif = true;
        // Reading may have moved the file position, so each further pass over the same open file
        // starts with a rewind.
        ASSERT_TRUE(file.seek(0));
        // Asking for the EXIF flag must not change the answer; comparing the optionals also covers
        // the files the probe declines.
        EXPECT_EQ(quorel::codec::probeImageHeader(file, &mayHoldExif), probed);
        // The flag starts out true, so a probe that leaves it alone claims nothing. True may turn
        // out to be needless caution, but false is a promise that Exiv2 is held to below.
        if (!mayHoldExif) {
            ++withoutExif;
            ASSERT_TRUE(file.seek(0));
            EXPECT_TRUE(quorel::codec::readMetadataBlocks(file.readAll()).blocks.exif.isEmpty());
        }
    }
    // Guards the check inside the loop: if the flag were never cleared, that check would never run
    // and the test would pass without testing it.
    EXPECT_GT(withoutExif, 0);
}

TEST(ImageHeader, TruncatedJpegStillHasAHeader)
{
    // Only the header is parsed, so damage further in does not matter here.
    QTemporaryDir dir;
    const QString whole = dir.filePath("whole.jpg");
    ASSERT_TRUE(writeTestImage(whole, 300, 200));
    QFile file(whole);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString cut = dir.filePath("cut.jpg");
    // Keeps the first third of the bytes: enough for the header, while picture data is missing at
    // the end.
    ASSERT_TRUE(writeFile(cut, file.readAll().left(int(file.size() / 3))));

    const std::optional<ImageHeader> header = readImageHeader(cut);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(QSize(header->widthPx, header->heightPx), QSize(300, 200));
    // The read succeeded, so it must not leave a complaint about the damage behind either.
    EXPECT_STREQ(vips_error_buffer(), "");
}

TEST(ImagePaths, NamesAreTakenLiterally)
{
    // Parsed as options, "b.jpg[shrink=2]" would open b.jpg at half size.
    QTemporaryDir dir;
    // A decoy for the bracketed name below. If "b.jpg[shrink=2]" were parsed, this file would be
    // opened and come out near 32x24, which cannot be mistaken for the expected 26x13.
    ASSERT_TRUE(writeTestImage(dir.filePath("b.jpg"), 64, 48));
    struct Case {
        QString name;
        QSize size;
    };
    for (const Case &c : {Case{"with space.png", {20, 10}},
                          Case{QString::fromUtf8("Ünïcødé 日本.webp"), {22, 11}},
                          Case{"a[shrink=2].png", {24, 12}},
                          Case{"b.jpg[shrink=2]", {26, 13}}}) {
        SCOPED_TRACE(c.name.toStdString());
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(quorel::test::writeTestImageNamed(path, c.size.width(), c.size.height()));

        const std::optional<ImageHeader> header = readImageHeader(path);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(QSize(header->widthPx, header->heightPx), c.size);
        EXPECT_EQ(orientedPixelSize(path), QSizeF(c.size));
        // The images are smaller than the 128 box and have to keep their size: a thumbnail is
        // never enlarged.
        EXPECT_EQ(loadThumbnail(path, 128).size(), c.size);
    }
}

TEST(BadInput, GivesNothingAndLeavesNoError)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath("empty.jpg");
    ASSERT_TRUE(writeFile(empty, {}));
    const QString text = dir.filePath("text.png");
    ASSERT_TRUE(writeFile(text, "this is not a picture\n"));
    const QString folder = dir.filePath("folder.png");
    // A directory can exist under an image name, so the existence of the path proves nothing about
    // its being readable.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString deleted = dir.filePath("deleted.jpg");
    ASSERT_TRUE(writeTestImage(deleted, 10, 10));
    // Unlike missing.jpg, this path had a valid image behind it a moment ago.
    ASSERT_TRUE(QFile::remove(deleted));
    const QString headerOnly = dir.filePath("header-only.png");
    {
        // A valid PNG signature and IHDR, then nothing: libpng wants the chunks up
        // to the first IDAT before it reports a header.
        ASSERT_TRUE(writeTestImage(dir.filePath("full.png"), 50, 50));
        QFile full(dir.filePath("full.png"));
        ASSERT_TRUE(full.open(QIODevice::ReadOnly));
        // 33 bytes are the 8-byte signature plus the IHDR chunk: 4 for the length, 4 for the type,
        // 13 of data and 4 for the checksum.
        ASSERT_TRUE(writeFile(headerOnly, full.read(33)));
    }

    // The default-constructed QString adds the empty path to the list.
    for (const QString &path : {dir.filePath("missing.jpg"), empty, text, folder, deleted, headerOnly, QString()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(readImageHeader(path).has_value());
        EXPECT_FALSE(orientedPixelSize(path).has_value());
        EXPECT_TRUE(loadThumbnail(path).isNull());
        // Checked after each path, because messages pile up in the buffer; this way a leftover is
        // reported under the path that caused it.
        EXPECT_STREQ(vips_error_buffer(), "");
    }
}

// BMP is read only by a buffer loader, so the whole file is held in memory: a file beyond the cap
// is refused by its size, with a reason, before anything is read.
TEST(BufferOnlyFormats, ReadWithinTheCapAndRefusedBeyondIt)
{
    QTemporaryDir dir;
    const QString small = dir.filePath("small.bmp");
    // The format is named explicitly, so the file is written as BMP by the ImageMagick saver.
    vips::VImage::black(12, 8, vips::VImage::option()->set("bands", 3))
        .magicksave(QFile::encodeName(small).constData(), vips::VImage::option()->set("format", "bmp"));
    const std::optional<ImageHeader> header = readImageHeader(small);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(QSize(header->widthPx, header->heightPx), QSize(12, 8));
    EXPECT_EQ(loadThumbnail(small).size(), QSize(12, 8));
    // Header, thumbnail and full decode are each tried, so that all three are known to work on
    // this file before its padded copy is refused.
    EXPECT_TRUE(quorel::codec::decodeUpright(small).has_value());

    // Same header, padded (sparsely) past the cap.
    const QString huge = dir.filePath("huge.bmp");
    ASSERT_TRUE(QFile::copy(small, huge));
    {
        QFile file(huge);
        // One byte past the limit catches a comparison that is off by one. The surrounding scope
        // closes the file before it is read again.
        ASSERT_TRUE(file.resize(quorel::codec::kMaxBufferedFileBytes + 1));
    }
    QString error;
    EXPECT_FALSE(readImageHeader(huge, &error).has_value());
    // The whole text is compared, so changing the cap or the wording means changing this line too.
    // The message shows the file name without its directory.
    EXPECT_EQ(error, "Image 'huge.bmp' is too large to read (at most 250 MB in this format).");
    EXPECT_FALSE(orientedPixelSize(huge).has_value());
    EXPECT_TRUE(loadThumbnail(huge).isNull());
    EXPECT_FALSE(quorel::codec::decodeUpright(huge).has_value());
    EXPECT_STREQ(vips_error_buffer(), "");
}

TEST(Concurrency, ParallelReadsGiveTheSameAnswers)
{
    QTemporaryDir dir;
    // An unreadable file is expected to give no size and an empty thumbnail size.
    struct Expected {
        QString path;
        std::optional<QSizeF> size;
        QSize thumbnail;
    };
    std::vector<Expected> files;
    const char *exts[] = {"jpg", "png", "webp", "tif", "heic"};
    // Ten files cover the five formats twice. Files i and i + 5 share a format but differ in
    // parity, so each format is written once untagged and once with orientation 6.
    for (int i = 0; i < 10; ++i) {
        const QString path = dir.filePath(QString("f%1.%2").arg(i).arg(exts[i % 5]));
        const int orientation = (i % 2) ? 6 : 0;
        ASSERT_TRUE(writeTestImage(path, 300 + i, 200, orientation));
        // Orientation 6 swaps the sides: f1 is stored 301x200 and stands upright as 200x301.
        const QSizeF upright = orientation ? QSizeF(200, 300 + i) : QSizeF(300 + i, 200);
        // For f0, 300x200 fitted into 64x64 is 64 by 42.67, which rounds to 64x43.
        files.push_back({path, upright, upright.scaled(64, 64, Qt::KeepAspectRatio).toSize()});
    }
    const QString text = dir.filePath("text.jpg");
    ASSERT_TRUE(writeFile(text, "nope"));
    // Unreadable files are mixed in so that failing reads run next to successful ones and must not
    // disturb them.
    files.push_back({text, std::nullopt, QSize()});
    files.push_back({dir.filePath("missing.png"), std::nullopt, QSize()});

    // The threads only count; the one assertion is made after they have been joined.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop variable changes while threads run. The
        // rest is captured by reference, which holds because the threads are joined before those
        // variables go away.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                for (size_t i = 0; i < files.size(); ++i) {
                    // Each thread starts at a different file: with 12 entries, thread 3 begins at
                    // the fourth and wraps round to the third. Different formats are thus likely
                    // to be read at the same time.
                    const Expected &e = files[(i + t) % files.size()];
                    if (orientedPixelSize(e.path) != e.size)
                        ++mismatches;
                    // A null image has width 0 and a default QSize has width -1, so the tolerance
                    // of one lets the unreadable files pass, and the comparison of null with empty
                    // is what decides for them.
                    const QImage thumb = loadThumbnail(e.path, 64);
                    // Rounding of the short side may differ by one from Qt's.
                    if (thumb.isNull() != e.thumbnail.isEmpty()
                        || std::abs(thumb.width() - e.thumbnail.width()) > 1
                        || std::abs(thumb.height() - e.thumbnail.height()) > 1)
                        ++mismatches;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Thumbnails and display copies are shrunk by libvips' vertical reducer, built and dropped on
// whichever thread asks. Building it alone, without computing pixels, drops compiled resampling
// code on several threads at once often enough that a heap the library corrupts doing so shows on
// every run rather than on one in fifty as above.
TEST(Concurrency, ReducersBuiltAndDroppedOnManyThreads)
{
    quorel::codec::ensureVipsStarted();
    const vips::VImage image = vips::VImage::black(120, 90, vips::VImage::option()->set("bands", 3));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 400; ++round) {
                // Factors of many sizes, so the compiled programs differ in length.
                const double factor = 1.5 + ((round + 7 * t) % 40) / 8.0;
                if (image.reducev(factor).height() != int(std::lround(90 / factor)))
                    ++wrong;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
