#include "codec/ImageFormat.h"

#include "models/ResizerOptions.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace quorel;

using namespace quorel::codec;

TEST(ImageFormat, EachExtensionPicksItsEncoderAndUpscalerFlag)
{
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
        EXPECT_EQ(QString::fromLatin1(format.extension), QString::fromLatin1(format.extension).toLower());
        EXPECT_FALSE(extensions.contains(QString::fromLatin1(format.extension))) << format.extension;
        extensions.insert(QString::fromLatin1(format.extension));
    }
    EXPECT_EQ(extensions, ResizerOptions::supportedExtensions());
}
