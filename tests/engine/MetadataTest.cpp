// A camera's metadata through the real job: sources of every format, tagged with Exiv2 at test
// time, resized into every output format under each policy and read back with Exiv2.

#include "codec/ImageHeader.h"
#include "codec/MetadataBlocks.h"
#include "codec/OpenSource.h"
#include "engine/ItemWorkers.h"
#include "engine/JobRunner.h"
#include "engine/SourceDescription.h"
#include "engine/SourceMetadataReader.h"
#include "engine/UpscaleModel.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

using namespace quorel;

namespace {

const QString kSoftware = QStringLiteral("Quorel Resizer " QUOREL_VERSION);

bool heifSaverPresent()
{
    return vips_type_find("VipsOperation", "heifsave") != 0;
}

// What a source carries: a camera's EXIF (with GPS, a copyright, a sideways orientation and a
// thumbnail), XMP with a subject, a position and a city, IPTC keywords and a city.
Exiv2::ExifData cameraExif()
{
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Image.Model"] = "Canon EOS R6";
    exif["Exif.Image.Orientation"] = uint16_t(6);
    exif["Exif.Image.Copyright"] = "Jo Example";
    exif["Exif.Image.XResolution"] = Exiv2::URational(300, 1);
    exif["Exif.Image.YResolution"] = Exiv2::URational(300, 1);
    exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
    exif["Exif.Photo.DateTimeOriginal"] = "2024:05:03 14:21:07";
    exif["Exif.Photo.PixelXDimension"] = uint32_t(48);
    exif["Exif.Photo.PixelYDimension"] = uint32_t(32);
    exif["Exif.GPSInfo.GPSVersionID"] = "2 3 0 0";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    Exiv2::URationalValue latitude;
    latitude.read("48/1 51/1 30/1");
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &latitude);
    // A thumbnail that would show the old picture.
    const vips::VImage thumbnail = vips::VImage::black(8, 8, vips::VImage::option()->set("bands", 3)) + 200;
    void *jpeg = nullptr;
    size_t length = 0;
    thumbnail.write_to_buffer(".jpg", &jpeg, &length);
    Exiv2::ExifThumb(exif).setJpegThumbnail(static_cast<const Exiv2::byte *>(jpeg), long(length));
    g_free(jpeg);
    return exif;
}

Exiv2::XmpData cameraXmp()
{
    Exiv2::XmpData xmp;
    Exiv2::Value::AutoPtr subject = Exiv2::Value::create(Exiv2::xmpBag);
    subject->read("harbour");
    xmp.add(Exiv2::XmpKey("Xmp.dc.subject"), subject.get());
    xmp["Xmp.exif.GPSLatitude"] = "48,51.5N";
    xmp["Xmp.photoshop.City"] = "Paris";
    xmp["Xmp.tiff.Orientation"] = "6";
    xmp["Xmp.exif.PixelXDimension"] = "48";
    return xmp;
}

Exiv2::IptcData cameraIptc()
{
    Exiv2::IptcData iptc;
    iptc["Iptc.Application2.Keywords"] = "harbour";
    iptc["Iptc.Application2.City"] = "Paris";
    return iptc;
}

// A 48x32 picture with an sRGB profile, written by libvips, then tagged by Exiv2 (HEIF, which
// Exiv2 only reads, gets the same blocks through libvips' saver).
bool writeCameraSource(const QString &path)
{
    try {
        vips::VImage image = (vips::VImage::black(48, 32, vips::VImage::option()->set("bands", 3)) + 120)
                                     .cast(VIPS_FORMAT_UCHAR)
                                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        // 300 dots per inch, in libvips' pixels per millimetre.
        image = image.copy(vips::VImage::option()->set("xres", 300 / 25.4)->set("yres", 300 / 25.4));
        VipsBlob *blob = nullptr;
        if (vips_profile_load("srgb", &blob, nullptr) != 0)
            return false;
        const auto releaseProfile = qScopeGuard([&] { vips_area_unref(VIPS_AREA(blob)); });
        size_t blobSize = 0;
        const void *blobData = vips_blob_get(blob, &blobSize);
        // The image refers to the profile's bytes, which stay until it is saved.
        image.set(VIPS_META_ICC_NAME, nullptr, const_cast<void *>(blobData), blobSize);
        const QByteArray name = QFile::encodeName(path);
        if (path.endsWith(".heic")) {
            Exiv2::Blob exif;
            Exiv2::ExifParser::encode(exif, Exiv2::littleEndian, cameraExif());
            std::string withHeader("Exif\0\0", 6);
            withHeader.append(reinterpret_cast<const char *>(exif.data()), exif.size());
            image.set(VIPS_META_EXIF_NAME, nullptr, withHeader.data(), withHeader.size());
            std::string xmp;
            Exiv2::XmpParser::encode(xmp, cameraXmp());
            image.set(VIPS_META_XMP_NAME, nullptr, xmp.data(), xmp.size());
            image.heifsave(name.constData(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
            return true;
        }
        image.write_to_file(name.constData());
        auto tagged = Exiv2::ImageFactory::open(name.toStdString());
        tagged->readMetadata();
        tagged->setExifData(cameraExif());
        tagged->setXmpData(cameraXmp());
        if (!path.endsWith(".webp"))
            tagged->setIptcData(cameraIptc());
        tagged->writeMetadata();
        return true;
    } catch (const std::exception &error) {
        ADD_FAILURE() << error.what();
        return false;
    }
}

struct ReadBack {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
    bool hasIccProfile = false;
    int width = 0;
    int height = 0;
    double xDpi = 0;

    bool has(const char *key) const
    {
        const std::string k(key);
        if (k.rfind("Exif.", 0) == 0)
            return exif.findKey(Exiv2::ExifKey(k)) != exif.end();
        if (k.rfind("Xmp.", 0) == 0)
            return xmp.findKey(Exiv2::XmpKey(k)) != xmp.end();
        return iptc.findKey(Exiv2::IptcKey(k)) != iptc.end();
    }
    std::string text(const char *key) const
    {
        const auto it = exif.findKey(Exiv2::ExifKey(key));
        return it == exif.end() ? std::string() : it->toString();
    }
    bool anyKeyStartingWith(const std::string &prefix) const
    {
        for (const Exiv2::Exifdatum &datum : exif)
            if (datum.key().rfind(prefix, 0) == 0)
                return true;
        for (const Exiv2::Xmpdatum &datum : xmp)
            if (datum.key().rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

ReadBack readBack(const QString &path)
{
    ReadBack back;
    auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
    image->readMetadata();
    back.exif = image->exifData();
    back.xmp = image->xmpData();
    back.iptc = image->iptcData();
    const vips::VImage pixels = vips::VImage::new_from_file(QFile::encodeName(path).constData());
    back.width = pixels.width();
    back.height = pixels.height();
    back.xDpi = pixels.xres() * 25.4;
    if (path.endsWith(".heic") && pixels.get_typeof(VIPS_META_EXIF_NAME) != 0) {
        // Exiv2 0.27 finds no metadata items in libheif's files: libvips hands over the EXIF, which
        // Exiv2 decodes.
        size_t length = 0;
        const auto *blob = static_cast<const Exiv2::byte *>(pixels.get_blob(VIPS_META_EXIF_NAME, &length));
        if (length > 6 && std::memcmp(blob, "Exif\0\0", 6) == 0)
            Exiv2::ExifParser::decode(back.exif, blob + 6, uint32_t(length - 6));
    }
    // HEIF and WebP have no resolution field of their own: their EXIF holds it.
    const auto x = back.exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
    if ((path.endsWith(".heic") || path.endsWith(".webp")) && x != back.exif.end())
        back.xDpi = double(x->toFloat());
    back.hasIccProfile = pixels.get_typeof(VIPS_META_ICC_NAME) != 0;
    return back;
}

ItemOutcome runJob(const QString &source, const JobSettings &settings)
{
    std::optional<ItemOutcome> result;
    JobRunner::shared().processItem(source, settings, [](double, const QString &) {},
                                    [&](const ItemOutcome &outcome) { result = outcome; });
    EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, std::chrono::minutes(2)));
    return result.value_or(ItemOutcome::failure(QStringLiteral("no result")));
}

// Which of the blocks a source has and an output can carry: libvips' HEIF saver writes no XMP,
// and neither HEIF nor WebP nor PNG (as we write it) has a place for IPTC.
struct Carried {
    bool xmp = true;
    bool iptc = true;
};

Carried carried(const QString &sourceExtension, const QString &outputExtension)
{
    const auto iptcIn = [](const QString &extension) { return extension == "jpg" || extension == "tif"; };
    return {sourceExtension != "heic" && outputExtension != "heic", iptcIn(sourceExtension) && iptcIn(outputExtension)};
}

// The table: what each policy lets through, and what is corrected whatever the policy.
void expectPolicy(const ReadBack &out, MetadataPolicy policy, Carried carries)
{
    const bool kept = policy != MetadataPolicy::strip;
    const bool located = policy == MetadataPolicy::keep;
    EXPECT_EQ(out.has("Exif.Image.Make"), kept);
    EXPECT_EQ(out.has("Exif.Image.Copyright"), kept);
    EXPECT_EQ(out.has("Exif.Photo.DateTimeOriginal"), kept);
    EXPECT_EQ(out.has("Exif.GPSInfo.GPSLatitude"), located);
    EXPECT_EQ(out.anyKeyStartingWith("Exif.GPSInfo."), located);
    if (carries.xmp) {
        EXPECT_EQ(out.has("Xmp.dc.subject"), kept);
        EXPECT_EQ(out.has("Xmp.exif.GPSLatitude"), located);
        EXPECT_EQ(out.has("Xmp.photoshop.City"), located);
    }
    if (carries.iptc) {
        EXPECT_EQ(out.has("Iptc.Application2.Keywords"), kept);
        EXPECT_EQ(out.has("Iptc.Application2.City"), located);
    }

    // Always: the colour profile and the resolution; never the old thumbnail.
    EXPECT_TRUE(out.hasIccProfile);
    EXPECT_NEAR(out.xDpi, 300.0, 0.5);
    EXPECT_FALSE(out.anyKeyStartingWith("Exif.Thumbnail."));
    if (!kept) {
        EXPECT_FALSE(out.has("Exif.Image.Software"));
        EXPECT_TRUE(out.xmp.empty());
        EXPECT_TRUE(out.iptc.empty());
        return;
    }
    // Corrected for what was written: upright pixels of the output's size, by this program.
    EXPECT_EQ(out.text("Exif.Image.Orientation"), "1");
    EXPECT_EQ(out.text("Exif.Photo.PixelXDimension"), std::to_string(out.width));
    EXPECT_EQ(out.text("Exif.Photo.PixelYDimension"), std::to_string(out.height));
    EXPECT_EQ(out.text("Exif.Image.Software"), kSoftware.toStdString());
    if (carries.xmp) {
        const auto xmpText = [&](const char *key) {
            const auto it = out.xmp.findKey(Exiv2::XmpKey(key));
            return it == out.xmp.end() ? std::string() : it->toString();
        };
        EXPECT_EQ(xmpText("Xmp.tiff.Orientation"), "1");
        EXPECT_EQ(xmpText("Xmp.exif.PixelXDimension"), std::to_string(out.width));
    }
}

class MetadataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Exiv2::enableBMFF(true); }
    QTemporaryDir dir;
};

TEST_F(MetadataTest, EverySourceToEveryOutputUnderEachPolicy)
{
    QStringList sources{"jpg", "png", "webp", "tif"};
    if (heifSaverPresent())
        sources << "heic";
    for (const QString &sourceExtension : sources) {
        const QString source = dir.filePath("camera." + sourceExtension);
        ASSERT_TRUE(writeCameraSource(source)) << sourceExtension.toStdString();
        const std::optional<codec::ImageHeader> header = codec::readImageHeader(source);
        ASSERT_TRUE(header);
        const QSize upright = header->uprightSize();
        for (const OutputFormat format : {OutputFormat::png, OutputFormat::jpg, OutputFormat::sameAsInput}) {
            for (const MetadataPolicy policy : allCases<MetadataPolicy>()) {
                const std::string name = sourceExtension.toStdString() + " to " + title(format).toStdString()
                                         + ", " + title(policy).toStdString();
                SCOPED_TRACE(name);
                JobSettings settings;
                settings.mode = ProcessingMode::precisionResize;
                settings.resizeDimensionMode = ResizeDimensionMode::percentage;
                settings.percentageScale = 50;
                settings.outputFormat = format;
                settings.metadata = policy;
                settings.overwriteExisting = true;
                settings.outputDestination = OutputDestination::customFolder;
                settings.customFolderPath = dir.filePath(QString::fromStdString(name));
                const ItemOutcome outcome = runJob(source, settings);
                ASSERT_TRUE(outcome.succeeded()) << outcome.errorDescription.toStdString();
                EXPECT_TRUE(outcome.note.isEmpty()) << outcome.note.toStdString();
                const QString output = outcome.outputURL->toLocalFile();
                const ReadBack out = readBack(output);
                // Upright at half size, as the job's own reader sees the source.
                EXPECT_EQ(QSize(out.width, out.height), upright / 2);
                expectPolicy(out, policy, carried(sourceExtension, QFileInfo(output).suffix()));
            }
        }
    }
}

// Metadata that cannot be parsed is left out, never the picture: the job succeeds and says so.
TEST_F(MetadataTest, DamagedMetadataIsLeftOutWithANote)
{
    // A TIFF structure whose first directory claims more entries than there are bytes, and one
    // whose directory chain points back at itself.
    const auto bytesOf = [](std::initializer_list<int> values) {
        QByteArray bytes("Exif\0\0", 6);
        for (int value : values)
            bytes.append(char(value));
        return bytes;
    };
    const QByteArray truncated = bytesOf({'I', 'I', 42, 0, 8, 0, 0, 0, 64, 0, 0x0f, 0x01, 2, 0});
    const QByteArray loop = bytesOf({'I', 'I', 42, 0, 8, 0, 0, 0,  // header, first directory at 8
                                     1, 0, 0x0f, 0x01, 2, 0, 6, 0, 0, 0, 26, 0, 0, 0, // Make, ASCII, 6 at 26
                                     8, 0, 0, 0,                     // the next directory: this one again
                                     'C', 'a', 'n', 'o', 'n', 0});
    // And an XMP packet that is not XML.
    const QByteArray brokenXmp = QByteArray("http://ns.adobe.com/xap/1.0/\0", 29)
                                 + "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF <<";
    const struct {
        const char *name;
        QByteArray app1;
        const char *block; // what the note names
    } cases[] = {{"truncated directory", truncated, "EXIF"}, {"directory loop", loop, "EXIF"},
                 {"unparsable XMP", brokenXmp, "XMP"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString plain = dir.filePath(QString::fromLatin1(c.name) + " plain.jpg");
        ASSERT_TRUE(test::writeTestImage(plain, 40, 20));
        QFile file(plain);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        // An APP1 segment right after the start of image.
        QByteArray segment("\xFF\xE1", 2);
        segment.append(char((c.app1.size() + 2) >> 8)).append(char((c.app1.size() + 2) & 0xFF)).append(c.app1);
        bytes.insert(2, segment);
        const QString source = dir.filePath(QString::fromLatin1(c.name) + ".jpg");
        ASSERT_TRUE(test::writeFile(source, bytes));

        JobSettings settings;
        settings.mode = ProcessingMode::precisionResize;
        settings.resizeDimensionMode = ResizeDimensionMode::percentage;
        settings.percentageScale = 50;
        settings.outputFormat = OutputFormat::jpg;
        settings.overwriteExisting = true;
        const ItemOutcome outcome = runJob(source, settings);
        ASSERT_TRUE(outcome.succeeded()) << outcome.errorDescription.toStdString();
        EXPECT_TRUE(outcome.note.contains(QLatin1String(c.block))) << outcome.note.toStdString();
        const ReadBack out = readBack(outcome.outputURL->toLocalFile());
        EXPECT_EQ(out.width, 20);
        EXPECT_EQ(out.height, 10);
        EXPECT_FALSE(out.has("Exif.Image.Make"));
    }
}

// What the upscaler writes itself (PNG, JPEG, WebP) has no metadata; the blocks go into its bytes.
TEST_F(MetadataTest, BlocksGoIntoABareFileOfEachUpscalerFormat)
{
    const QString source = dir.filePath("camera.jpg");
    ASSERT_TRUE(writeCameraSource(source));
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const codec::SourceMetadataBlocks read = codec::readMetadataBlocks(file.readAll());
    EXPECT_TRUE(read.note.isEmpty());
    const codec::MetadataBlocks blocks = codec::filterMetadata(read.blocks, MetadataPolicy::keep, 16, 24);
    for (const char *extension : {"png", "jpg", "webp"}) {
        SCOPED_TRACE(extension);
        const vips::VImage bare = (vips::VImage::black(16, 24, vips::VImage::option()->set("bands", 3)) + 90)
                                          .cast(VIPS_FORMAT_UCHAR);
        void *encoded = nullptr;
        size_t length = 0;
        bare.write_to_buffer((QByteArray(".") + extension).constData(), &encoded, &length,
                             vips::VImage::option()->set("strip", true));
        const QByteArray bytes(static_cast<const char *>(encoded), qsizetype(length));
        g_free(encoded);
        QString note;
        const QByteArray merged = codec::insertMetadata(bytes, extension, blocks, &note);
        EXPECT_TRUE(note.isEmpty()) << note.toStdString();
        const QString output = dir.filePath(QStringLiteral("merged.") + extension);
        ASSERT_TRUE(test::writeFile(output, merged));
        const ReadBack out = readBack(output);
        EXPECT_EQ(QSize(out.width, out.height), QSize(16, 24));
        expectPolicy(out, MetadataPolicy::keep, carried("jpg", extension));
    }
}

// The upscaler writes a bare file; the source's metadata is merged into it before it is published.
TEST_F(MetadataTest, AIUpscaleResultCarriesTheSourceMetadata)
{
    QUOREL_NEED_REAL_UPSCALER();
    const QString source = dir.filePath("small.jpg");
    ASSERT_TRUE(writeCameraSource(source));
    JobSettings settings;
    settings.mode = ProcessingMode::aiUpscale;
    settings.selectedModelId = UpscaleModel::upscaylLite.id;
    settings.outputFormat = OutputFormat::png;
    settings.metadata = MetadataPolicy::noLocation;
    const ItemOutcome outcome = runJob(source, settings);
    ASSERT_TRUE(outcome.succeeded()) << outcome.errorDescription.toStdString();
    const ReadBack out = readBack(outcome.outputURL->toLocalFile());
    EXPECT_EQ(out.width, 32 * 4);
    EXPECT_EQ(out.height, 48 * 4);
    expectPolicy(out, MetadataPolicy::noLocation, carried("jpg", "png"));
}

// What the queue shows of a source: when and with what it was taken, read with its other details.
TEST_F(MetadataTest, QueueReadsWhenAndWithWhatASourceWasTaken)
{
    const QString source = dir.filePath("camera.webp");
    ASSERT_TRUE(writeCameraSource(source));
    EXPECT_EQ(readSourceMetadata(source).captureSummary, "Taken 2024-05-03 14:21 \u00B7 Canon EOS R6");
    ASSERT_TRUE(test::writeTestImage(dir.filePath("plain.png"), 8, 8));
    EXPECT_EQ(readSourceMetadata(dir.filePath("plain.png")).captureSummary, "");
}

TEST(CaptureDetails, OneLineOfDateAndCamera)
{
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Image.Model"] = "Canon EOS R6";
    exif["Exif.Photo.DateTimeOriginal"] = "2024:05:03 14:21:07";
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    codec::MetadataBlocks blocks;
    blocks.exif = QByteArray(reinterpret_cast<const char *>(blob.data()), qsizetype(blob.size()));
    EXPECT_EQ(codec::captureSummary(codec::captureDetails(blocks)), "Taken 2024-05-03 14:21 \u00B7 Canon EOS R6");

    exif["Exif.Image.Make"] = "NIKON CORPORATION";
    exif["Exif.Image.Model"] = "Z 6";
    exif.erase(exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal")));
    blob.clear();
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    blocks.exif = QByteArray(reinterpret_cast<const char *>(blob.data()), qsizetype(blob.size()));
    EXPECT_EQ(codec::captureSummary(codec::captureDetails(blocks)), "NIKON CORPORATION Z 6");
    EXPECT_EQ(codec::captureSummary(codec::captureDetails({})), "");
}

} // namespace

// A sandboxed worker reads a source as this process would: the same header, the same refusal from
// libvips and the same capture summary, for the formats only libvips and Exiv2 read.
TEST_F(MetadataTest, AWorkerDescribesSourcesAsThisProcessDoes)
{
    const QString kCamera = QStringLiteral("Taken 2024-05-03 14:21 \u00B7 Canon EOS R6");
    struct Case {
        const char *name;
        bool camera;
    };
    std::vector<Case> cases = {{"camera.jpg", true}, {"camera.webp", true}, {"scan.tif", false},
                               {"anim.gif", false},  {"old.bmp", false}};
    if (heifSaverPresent())
        cases.push_back({"camera.heic", true});
    QStringList paths;
    for (const Case &c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(c.camera ? writeCameraSource(path) : test::writeTestImage(path, 40, 30)) << c.name;
        paths << path;
    }
    // Refused by its size, with a reason; not an image; not there.
    const QString huge = dir.filePath("huge.bmp");
    ASSERT_TRUE(QFile::copy(dir.filePath("old.bmp"), huge));
    ASSERT_TRUE(QFile(huge).resize(codec::kMaxBufferedFileBytes + 1));
    const QString broken = dir.filePath("broken.tif");
    ASSERT_TRUE(test::writeFile(broken, QByteArrayLiteral("II*\0 not a picture")));
    paths << huge << broken << dir.filePath("missing.png");

    ItemWorkers workers;
    workers.setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM));
    const std::vector<SourceDescription> described = workers.describeSources(paths);
    ASSERT_EQ(described.size(), std::size_t(paths.size()));
    for (qsizetype i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(QFileInfo(paths[i]).fileName().toStdString());
        const SourceDescription here = describeSource(paths[i]);
        EXPECT_EQ(described[std::size_t(i)], here);
        EXPECT_EQ(here.header.has_value(), i < qsizetype(cases.size()));
        if (i < qsizetype(cases.size())) {
            EXPECT_EQ(here.captureSummary, cases[std::size_t(i)].camera ? kCamera : QString());
        }
    }
    EXPECT_EQ(described[cases.size()].headerRefusal,
              "Image 'huge.bmp' is too large to read (at most 250 MB in this format).");

    // Only the summary, from a worker without libvips.
    EXPECT_EQ(workers.describeSources({paths[0]}, true).front().captureSummary, kCamera);

    // The window's reader (tests run it with the build's worker): the probe's sizes and the
    // workers' summaries.
    const std::vector<SourceMetadata> read = readSourceMetadataBatch(paths);
    ASSERT_EQ(read.size(), std::size_t(paths.size()));
    for (qsizetype i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(QFileInfo(paths[i]).fileName().toStdString());
        const SourceDescription &expected = described[std::size_t(i)];
        EXPECT_EQ(read[std::size_t(i)].captureSummary, expected.captureSummary);
        EXPECT_EQ(read[std::size_t(i)].dimensions,
                  expected.header ? std::optional<QSizeF>(QSizeF(expected.header->uprightSize())) : std::nullopt);
    }
}

// An AI item's metadata is read in a worker when it is planned: the same blocks and notes as a
// read in this process, and none (with the note) from a worker that is lost.
TEST_F(MetadataTest, AWorkerReadsAnAIItemsMetadataAsThisProcessDoes)
{
    QStringList paths;
    for (const char *name : {"camera.jpg", "camera.webp", "camera.heic"}) {
        if (QByteArray(name).endsWith(".heic") && !heifSaverPresent())
            continue;
        paths << dir.filePath(QString::fromLatin1(name));
        ASSERT_TRUE(writeCameraSource(paths.constLast()));
    }
    // EXIF whose first directory claims more entries than there are bytes.
    const QString damaged = dir.filePath("damaged.jpg");
    ASSERT_TRUE(test::writeTestImage(damaged, 40, 20));
    QFile file(damaged);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    const QByteArray app1("\xFF\xE1\x00\x16"
                          "Exif\0\0II*\0\x08\0\0\0\x40\0\x0f\x01\x02\0",
                          24);
    bytes.insert(2, app1);
    ASSERT_TRUE(file.resize(0) && file.write(bytes) == bytes.size());
    file.close();
    paths << damaged;

    ItemWorkers workers;
    workers.setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM));
    for (const QString &path : std::as_const(paths)) {
        for (MetadataPolicy policy : {MetadataPolicy::keep, MetadataPolicy::noLocation, MetadataPolicy::strip}) {
            SCOPED_TRACE(QFileInfo(path).fileName().toStdString() + " policy " + std::to_string(int(policy)));
            JobPlan plan;
            plan.mode = ProcessingMode::aiUpscale;
            plan.sourcePath = path;
            plan.sourceHeader = codec::readImageHeader(path);
            plan.passOutputSizes = {TargetDimensions{192, 128}};
            plan.metadataPolicy = policy;
            JobPlan here = plan;
            readPlanMetadata(here);
            if (policy != MetadataPolicy::strip) { // which keeps a bare EXIF with the resolution
                EXPECT_EQ(here.metadata.exif.isEmpty(), path == damaged);
            }
            EXPECT_EQ(here.metadataNote.isEmpty(), path != damaged);
            workers.readMetadata(plan);
            EXPECT_EQ(plan.metadata, here.metadata);
            EXPECT_EQ(plan.metadataNote, here.metadataNote);
        }
    }

    ItemWorkers lost;
    lost.setProgram(QStringLiteral("/bin/false"));
    JobPlan plan;
    plan.mode = ProcessingMode::aiUpscale;
    plan.sourcePath = paths.constFirst();
    plan.passOutputSizes = {TargetDimensions{192, 128}};
    lost.readMetadata(plan);
    EXPECT_TRUE(plan.metadata.isEmpty());
    EXPECT_EQ(plan.metadataNote, "The source's metadata is damaged and was left out.");
}
