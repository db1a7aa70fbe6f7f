#pragma once

#include <QString>

#include <array>
#include <optional>
#include <span>

namespace quorel {

// The output formats a job can be asked for; `sameAsInput` keeps each source's own. Every case but
// `sameAsInput` is the `choice` of one row of the format table below.
enum class OutputFormat { png, jpg, webp, sameAsInput };

} // namespace quorel

namespace quorel::codec {

// What writes a file; the codec maps each to its encoder.
enum class EncoderType { png, jpeg, heic, tiff, bmp, gif };

// Everything the application knows of one image format. Intake, the side bar's format control, the
// command line's --format, the plan and the encoder all read these rows; this library links no
// image library, so models may read the table too.
struct ImageFormat {
    // Lower case, no dot; a file written in the format gets the first.
    std::array<const char *, 2> extensions;
    const char *displayName; // as messages name the format ("JPEG")
    // What the "Add Images" panel offers; null when the system's MIME database names the type, and
    // then it is offered, after "image/*", only when the database knows it.
    const char *contentType;
    // What writes a file of the format. WebP has no encoder of our own, so it gets PNG.
    EncoderType encoder;
    // The upscaler's format argument when it reads and writes the format itself (only when the file
    // needs no EXIF rotation); null when our codec must convert for it.
    const char *upscalerFlag;
    // The longest side a file of the format can have (whoever writes it); 0 when only memory limits it.
    int maxSidePx;
    // The lossy quality the highest compression comes to (the lowest at 0 is 1.0); 0 for a lossless
    // encoder, which ignores the compression setting.
    double lowestQuality;
    // The extension the precision resizer writes when asked for this format, which it cannot
    // write; null when it writes the format itself.
    const char *precisionExtension;
    // The output choice that asks for this format, or none when only "same as input" writes it.
    std::optional<OutputFormat> choice;
    const char *choiceTitle; // what the format control shows for the choice, and the identifier it keeps
};

// JPEG and GIF store sides in 16 bits; libwebp refuses sides beyond 16383. Choices keep this order
// in the side bar and the usage text.
inline constexpr ImageFormat kImageFormats[] = {
        {{"png"}, "PNG", "image/png", EncoderType::png, "png", 0, 0.0, nullptr, OutputFormat::png, "PNG"},
        {{"jpg", "jpeg"}, "JPEG", "image/jpeg", EncoderType::jpeg, "jpg", 65535, 0.05, nullptr, OutputFormat::jpg,
         "JPEG"},
        {{"tif", "tiff"}, "TIFF", "image/tiff", EncoderType::tiff, nullptr, 0, 0.0, nullptr, std::nullopt, nullptr},
        {{"bmp"}, "BMP", "image/bmp", EncoderType::bmp, nullptr, 0, 0.0, nullptr, std::nullopt, nullptr},
        {{"gif"}, "GIF", "image/gif", EncoderType::gif, nullptr, 65535, 0.0, nullptr, std::nullopt, nullptr},
        {{"heic"}, "HEIC", "image/heic", EncoderType::heic, nullptr, 0, 0.05, nullptr, std::nullopt, nullptr},
        {{"heif"}, "HEIF", "image/heif", EncoderType::heic, nullptr, 0, 0.05, nullptr, std::nullopt, nullptr},
        {{"webp"}, "WebP", nullptr, EncoderType::png, "webp", 16383, 0.0, "png", OutputFormat::webp, "WEBP"},
};

// Every supported format.
std::span<const ImageFormat> imageFormats();

// The row of an extension in any case, without the dot; null when the format is not supported.
const ImageFormat *imageFormatForExtension(const QString &extension);

// The row an output choice asks for; null for `sameAsInput`.
const ImageFormat *imageFormatForChoice(OutputFormat choice);

// The output format an extension (any case) selects; anything unknown, "webp" included, is PNG.
EncoderType encoderTypeForExtension(const QString &extension);

// True when the upscaler reads files of this extension and writes them as such.
bool upscalerHandlesDirectly(const QString &extension);

// The upscaler's format argument for an output extension; "png" for any it cannot write.
QString binaryFormatFlag(const QString &extension);

// The format's name in messages ("JPEG"); an unknown extension in upper case.
QString formatDisplayName(const QString &extension);

} // namespace quorel::codec
