/*
 * Checks the table of image formats from two sides. Fixed examples pin what the lookups by
 * extension answer, and walks over imageFormats() then compare the rows with the accepted
 * extensions and with the output choices. The walks read the table itself, so a new row is tested
 * without touching them, while the examples have to be extended by hand.
 */
#include "codec/ImageFormat.h"

#include "engine/OptionEnums.h"
#include "models/ResizerOptions.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace quorel;

using namespace quorel::codec;

TEST(ImageFormat, EachExtensionPicksItsEncoderAndUpscalerFlag)
{
    // Mixed-case entries pin that case is ignored. An unknown, empty or dotted extension falls
    // back to the PNG encoder and the "png" flag but is not handled directly. The answers are
    // independent of each other: "WebP" gets the PNG encoder and still the "webp" flag.
    const struct {
        const char *extension;
        EncoderType encoder;
        bool upscalerDirect;
        const char *flag;
    } cases[] = {
            {"png", EncoderType::png, true, "png"},    {"JPEG", EncoderType::jpeg, true, "jpg"},
            {"jpg", EncoderType::jpeg, true, "jpg"},   {"WebP", EncoderType::png, true, "webp"},
            {"tif", EncoderType::tiff, false, "png"},  {"TIFF", EncoderType::tiff, false, "png"},
            {"heic", EncoderType::heic, false, "png"}, {"heif", EncoderType::heic, false, "png"},
            {"bmp", EncoderType::bmp, false, "png"},   {"gif", EncoderType::gif, false, "png"},
            {"", EncoderType::png, false, "png"},      {"svg", EncoderType::png, false, "png"},
            {".png", EncoderType::png, false, "png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extension);
        const QString extension = QString::fromLatin1(c.extension);
        EXPECT_EQ(encoderTypeForExtension(extension), c.encoder);
        EXPECT_EQ(upscalerHandlesDirectly(extension), c.upscalerDirect);
        EXPECT_EQ(binaryFormatFlag(extension), QString::fromLatin1(c.flag));
    }
}

// Intake accepts exactly the files the codec has a row for: anything else would be taken in and
// then refused, or readable and never offered.
TEST(ImageFormat, TableCoversExactlyTheExtensionsIntakeAccepts)
{
    QSet<QString> extensions;
    for (const ImageFormat &format : imageFormats()) {
        // The first slot has to be filled; later slots may be null and are skipped below.
        ASSERT_TRUE(format.extensions[0]) << format.displayName;
        for (const char *own : format.extensions) {
            if (!own)
                continue;
            const QString extension = QString::fromLatin1(own);
            EXPECT_EQ(extension, extension.toLower());
            EXPECT_FALSE(extensions.contains(extension)) << own;
            // Compares addresses, so the upper-cased extension has to lead back to this very row
            // and not to an equal-looking one.
            EXPECT_EQ(imageFormatForExtension(extension.toUpper()), &format) << own;
            extensions.insert(extension);
        }
    }
    EXPECT_EQ(extensions, ResizerOptions::supportedExtensions());
}

// Every output choice but "same as input" asks for exactly one row, and the precision resizer's
// stand-in for a format it cannot write is one it can.
TEST(ImageFormat, EachChoiceHasOneRowAndEveryStandInIsWritable)
{
    for (OutputFormat choice : allCases<OutputFormat>()) {
        SCOPED_TRACE(title(choice).toStdString());
        // Adding the bool counts the matching rows, so a choice claimed by two rows fails just
        // like one with none.
        int rows = 0;
        for (const ImageFormat &format : imageFormats())
            rows += format.choice == choice;
        EXPECT_EQ(rows, choice == OutputFormat::sameAsInput ? 0 : 1);
        EXPECT_EQ(imageFormatForChoice(choice) == nullptr, choice == OutputFormat::sameAsInput);
    }
    for (const ImageFormat &format : imageFormats()) {
        if (!format.precisionExtension)
            continue;
        SCOPED_TRACE(format.displayName);
        const ImageFormat *standIn = imageFormatForExtension(QString::fromLatin1(format.precisionExtension));
        ASSERT_TRUE(standIn);
        EXPECT_EQ(standIn->precisionExtension, nullptr);
    }
}
