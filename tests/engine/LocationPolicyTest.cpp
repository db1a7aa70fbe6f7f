// "No Location" through the real job: a source carrying every kind of place the policy removes
// (EXIF GPS, XMP GPS, Photoshop and IPTC Core places, IPTC Extension locations, IPTC-IIM places),
// written into real files with Exiv2, resized by a worker, and read back from the output with
// Exiv2. Every key of the list must be gone, and the descriptive neighbours of each must stay.

#include "engine/JobRunner.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <string>
#include <vector>

using namespace quorel;

namespace {

// Where a key lives decides which containers can carry it.
enum class Block { exif, xmp, iptc };

struct Key {
    const char *key;
    const char *value;
    Block block;
};

// Every place the policy removes, with a value of the key's own type.
const Key kLocations[] = {
        // The EXIF GPS directory, whole.
        {"Exif.GPSInfo.GPSVersionID", "2 3 0 0", Block::exif},
        {"Exif.GPSInfo.GPSLatitudeRef", "N", Block::exif},
        {"Exif.GPSInfo.GPSLatitude", "48/1 51/1 30/1", Block::exif},
        {"Exif.GPSInfo.GPSLongitudeRef", "E", Block::exif},
        {"Exif.GPSInfo.GPSLongitude", "2/1 17/1 40/1", Block::exif},
        {"Exif.GPSInfo.GPSAltitudeRef", "0", Block::exif},
        {"Exif.GPSInfo.GPSAltitude", "35/1", Block::exif},
        {"Exif.GPSInfo.GPSTimeStamp", "12/1 21/1 7/1", Block::exif},
        {"Exif.GPSInfo.GPSDateStamp", "2024:05:03", Block::exif},
        {"Exif.GPSInfo.GPSMapDatum", "WGS-84", Block::exif},
        {"Exif.GPSInfo.GPSImgDirectionRef", "T", Block::exif},
        {"Exif.GPSInfo.GPSImgDirection", "270/1", Block::exif},
        {"Exif.GPSInfo.GPSDestLatitude", "48/1 52/1 0/1", Block::exif},
        {"Exif.GPSInfo.GPSHPositioningError", "5/1", Block::exif},
        // XMP exif:GPS*.
        {"Xmp.exif.GPSVersionID", "2.3.0.0", Block::xmp},
        {"Xmp.exif.GPSLatitude", "48,51.5N", Block::xmp},
        {"Xmp.exif.GPSLongitude", "2,17.6667E", Block::xmp},
        {"Xmp.exif.GPSAltitudeRef", "0", Block::xmp},
        {"Xmp.exif.GPSAltitude", "35/1", Block::xmp},
        {"Xmp.exif.GPSTimeStamp", "2024-05-03T12:21:07Z", Block::xmp},
        {"Xmp.exif.GPSMapDatum", "WGS-84", Block::xmp},
        {"Xmp.exif.GPSImgDirection", "270/1", Block::xmp},
        {"Xmp.exif.GPSDestLatitude", "48,52.0N", Block::xmp},
        {"Xmp.exif.GPSAreaInformation", "Montmartre", Block::xmp},
        // Photoshop's and IPTC Core's places.
        {"Xmp.photoshop.City", "Paris", Block::xmp},
        {"Xmp.photoshop.State", "Ile-de-France", Block::xmp},
        {"Xmp.photoshop.Country", "France", Block::xmp},
        {"Xmp.iptc.Location", "Sacre-Coeur", Block::xmp},
        {"Xmp.iptc.CountryCode", "FRA", Block::xmp},
        // IPTC Extension: where it was taken and what it shows, structures with their own fields (Exiv2
        // names the fields' namespace by its own prefix).
        {"Xmp.iptcExt.LocationCreated[1]/iptcExt:City", "Paris", Block::xmp},
        {"Xmp.iptcExt.LocationCreated[1]/iptcExt:CountryName", "France", Block::xmp},
        {"Xmp.iptcExt.LocationCreated[1]/iptcExt:Sublocation", "Montmartre", Block::xmp},
        {"Xmp.iptcExt.LocationShown[1]/iptcExt:City", "Paris", Block::xmp},
        {"Xmp.iptcExt.LocationShown[1]/iptcExt:ProvinceState", "Ile-de-France", Block::xmp},
        {"Xmp.iptcExt.LocationShown[1]/iptcExt:WorldRegion", "Europe", Block::xmp},
        // IPTC-IIM.
        {"Iptc.Application2.City", "Paris", Block::iptc},
        {"Iptc.Application2.SubLocation", "Montmartre", Block::iptc},
        {"Iptc.Application2.ProvinceState", "Ile-de-France", Block::iptc},
        {"Iptc.Application2.CountryCode", "FRA", Block::iptc},
        {"Iptc.Application2.CountryName", "France", Block::iptc},
        {"Iptc.Application2.LocationCode", "EUR", Block::iptc},
        {"Iptc.Application2.LocationName", "Europe", Block::iptc},
};

// What describes the picture rather than where it was taken, beside each kind above: kept.
const Key kKept[] = {
        {"Exif.Image.Make", "Canon", Block::exif},
        {"Exif.Photo.DateTimeOriginal", "2024:05:03 14:21:07", Block::exif},
        {"Exif.Photo.ExposureTime", "1/125", Block::exif},
        {"Xmp.exif.ExposureTime", "1/125", Block::xmp},
        {"Xmp.photoshop.Headline", "Morning", Block::xmp},
        {"Xmp.photoshop.Credit", "Jo Example", Block::xmp},
        {"Xmp.iptc.IntellectualGenre", "Scenery", Block::xmp},
        {"Xmp.iptcExt.Event", "Open day", Block::xmp},
        {"Iptc.Application2.Keywords", "harbour", Block::iptc},
        {"Iptc.Application2.Byline", "Jo Example", Block::iptc},
        {"Iptc.Application2.Headline", "Morning", Block::iptc},
};

// Whether a container, as the source or as our output, carries a block: IPTC only in JPEG and TIFF.
bool carries(const QString &extension, Block block)
{
    return block != Block::iptc || extension == "jpg" || extension == "tif";
}

void addTo(Exiv2::ExifData &exif, Exiv2::XmpData &xmp, Exiv2::IptcData &iptc, const Key &k)
{
    switch (k.block) {
    case Block::exif:
        // Read as the tag's own type.
        exif[k.key] = std::string(k.value);
        break;
    case Block::xmp: {
        const std::string key(k.key);
        // A structure inside a bag needs the bag first.
        if (const std::size_t bracket = key.find('['); bracket != std::string::npos) {
            const Exiv2::XmpKey bag(key.substr(0, bracket));
            if (xmp.findKey(bag) == xmp.end()) {
                Exiv2::XmpTextValue marker;
                marker.setXmpArrayType(Exiv2::XmpValue::xaBag);
                xmp.add(bag, &marker);
            }
        }
        xmp[key] = k.value;
        break;
    }
    case Block::iptc:
        iptc[k.key] = k.value;
        break;
    }
}

// A 48x32 picture written by libvips, then given every key above with Exiv2.
void writeSource(const QString &path)
{
    const vips::VImage image = (vips::VImage::black(48, 32, vips::VImage::option()->set("bands", 3)) + 120)
                                       .cast(VIPS_FORMAT_UCHAR)
                                       .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string name = QFile::encodeName(path).toStdString();
    image.write_to_file(name.c_str());
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
    const QString extension = QFileInfo(path).suffix();
    for (const Key &k : kLocations)
        if (carries(extension, k.block))
            addTo(exif, xmp, iptc, k);
    for (const Key &k : kKept)
        if (carries(extension, k.block))
            addTo(exif, xmp, iptc, k);
    auto tagged = Exiv2::ImageFactory::open(name);
    tagged->readMetadata();
    tagged->setExifData(exif);
    tagged->setXmpData(xmp);
    if (carries(extension, Block::iptc))
        tagged->setIptcData(iptc);
    tagged->writeMetadata();
}

struct Found {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;

    bool has(const Key &k) const
    {
        switch (k.block) {
        case Block::exif:
            return exif.findKey(Exiv2::ExifKey(k.key)) != exif.end();
        case Block::xmp:
            return xmp.findKey(Exiv2::XmpKey(k.key)) != xmp.end();
        case Block::iptc:
            return iptc.findKey(Exiv2::IptcKey(k.key)) != iptc.end();
        }
        return false;
    }
};

Found readBack(const QString &path)
{
    auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
    image->readMetadata();
    return {image->exifData(), image->xmpData(), image->iptcData()};
}

QString resize(const QString &source, const QString &outputFolder, MetadataPolicy policy)
{
    JobSettings settings;
    settings.mode = ProcessingMode::precisionResize;
    settings.resizeDimensionMode = ResizeDimensionMode::percentage;
    settings.percentageScale = 50;
    settings.outputFormat = OutputFormat::sameAsInput;
    settings.metadata = policy;
    settings.overwriteExisting = true;
    settings.outputDestination = OutputDestination::customFolder;
    settings.customFolderPath = outputFolder;
    std::optional<ItemOutcome> result;
    JobRunner::shared().processItem(
            source, settings, [](double, const QString &) {}, [&](const ItemOutcome &outcome) { result = outcome; });
    EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, std::chrono::minutes(2)));
    if (!result || !result->succeeded()) {
        ADD_FAILURE() << (result ? result->errorDescription.toStdString() : "no result");
        return {};
    }
    return result->outputURL->toLocalFile();
}

TEST(LocationPolicy, EveryPlaceIsRemovedAndNothingElse)
{
    Exiv2::enableBMFF(true);
    QTemporaryDir dir;
    for (const QString extension : {"jpg", "tif", "png", "webp"}) {
        SCOPED_TRACE(extension.toStdString());
        const QString source = dir.filePath("camera." + extension);
        ASSERT_NO_FATAL_FAILURE(writeSource(source));
        // The source really holds each key, so its absence below is the policy's doing.
        const Found in = readBack(source);
        for (const Key &k : kLocations) {
            if (carries(extension, k.block)) {
                ASSERT_TRUE(in.has(k)) << "the source lacks " << k.key;
            }
        }

        for (const MetadataPolicy policy : {MetadataPolicy::keep, MetadataPolicy::noLocation}) {
            SCOPED_TRACE(title(policy).toStdString());
            const QString output = resize(source, dir.filePath(extension + title(policy)), policy);
            ASSERT_FALSE(output.isEmpty());
            const Found out = readBack(output);
            const bool located = policy == MetadataPolicy::keep;
            for (const Key &k : kLocations) {
                if (carries(extension, k.block)) {
                    EXPECT_EQ(out.has(k), located) << k.key;
                }
            }
            for (const Key &k : kKept) {
                if (carries(extension, k.block)) {
                    EXPECT_TRUE(out.has(k)) << k.key;
                }
            }
            if (!located) {
                EXPECT_TRUE(out.exif.findKey(Exiv2::ExifKey("Exif.Image.GPSTag")) == out.exif.end());
                for (const Exiv2::Exifdatum &datum : out.exif)
                    EXPECT_NE(datum.groupName(), "GPSInfo") << datum.key();
                for (const Exiv2::Xmpdatum &datum : out.xmp) {
                    EXPECT_NE(datum.key().rfind("Xmp.iptcExt.Location", 0), 0u) << datum.key();
                    EXPECT_NE(datum.key().rfind("Xmp.exif.GPS", 0), 0u) << datum.key();
                }
            }
        }
    }
}

} // namespace
