#include "engine/PrecisionResize.h"

#include "engine/PrecisionReduction.h"
#include "engine/TargetGeometry.h"
#include "engine/UpscaylEngineError.h"
#include "engine/codec/ImageEncoder.h"
#include "engine/codec/ImageHeader.h"
#include "engine/codec/UprightDecoder.h"
#include "engine/resample/Resample.h"

#include <QFileInfo>

quorel::resample::Filter resampleFilterFor(ResizeFilter filter)
{
    using quorel::resample::Filter;
    switch (filter) {
    case ResizeFilter::automatic:
        return Filter::lanczos3;
    case ResizeFilter::mitchell:
        return Filter::mitchell;
    case ResizeFilter::catmullrom:
        return Filter::catmullRom;
    case ResizeFilter::cubicbspline:
        return Filter::cubicBSpline;
    case ResizeFilter::triangle:
        return Filter::triangle;
    case ResizeFilter::box:
        return Filter::box;
    case ResizeFilter::pointsample:
        return Filter::nearest;
    }
    return Filter::lanczos3;
}

namespace {

QString sizeText(const TargetDimensions &size)
{
    return QStringLiteral("%1\u00D7%2").arg(size.width).arg(size.height);
}

UpscaylEngineError unreadable(const QString &inputPath)
{
    return UpscaylEngineError::processFailed(
            QStringLiteral("Could not read image '%1'.").arg(QFileInfo(inputPath).fileName()));
}

} // namespace

void runNativePrecisionResize(const QString &inputPath, const QString &outputPath, const QString &targetExtension,
                              const ResizerOptionValues &options, const EngineJobToken &jobToken,
                              const ProgressCallback &progressCallback, const PrecisionOverlap &overlap)
{
    postProgress(progressCallback, 0.15, QStringLiteral("Decoding image..."));

    // The header alone decides the target, so neither a huge source nor a huge target costs a decode.
    QString refusal;
    const std::optional<quorel::codec::ImageHeader> header = quorel::codec::readImageHeader(inputPath, &refusal);
    if (!header)
        throw refusal.isEmpty() ? unreadable(inputPath) : UpscaylEngineError::processFailed(refusal);
    const long long declaredPixels = (long long)header->widthPx * header->heightPx;
    if (declaredPixels > quorel::codec::kMaxDecodedPixelCount) {
        throw UpscaylEngineError::processFailed(
                QStringLiteral("Image '%1' is too large to decode (%2\u00D7%3 pixels; at most %4 megapixels).")
                        .arg(QFileInfo(inputPath).fileName())
                        .arg(header->widthPx)
                        .arg(header->heightPx)
                        .arg(quorel::codec::kMaxDecodedPixelCount / 1'000'000));
    }
    const std::optional<QSizeF> uprightSize = quorel::codec::orientedPixelSize(inputPath);
    if (uprightSize)
        checkSafeMemory(computeTargetDimensions(uprightSize->width(), uprightSize->height(), options));

    quorel::codec::RgbaImage result;
    if (overlap.prepared) {
        if (std::optional<quorel::codec::RgbaImage> prepared = overlap.prepared->take(inputPath, options, jobToken)) {
            postProgress(progressCallback, 0.45,
                         QStringLiteral("Resampling to %1×%2...").arg(prepared->width).arg(prepared->height));
            result = std::move(*prepared);
        }
    }
    if (!result.pixels) {
        if (std::optional<quorel::codec::RgbaImage> reduced =
                    reduceWhileDecoding(inputPath, options, jobToken, progressCallback))
            result = std::move(*reduced);
    }

    if (!result.pixels) {
        std::optional<quorel::codec::RgbaImage> source = quorel::codec::decodeUpright(inputPath);
        if (!source)
            throw unreadable(inputPath);
        if (jobToken.isCancelled())
            throw UpscaylEngineError::cancelled();

        const TargetDimensions target = computeTargetDimensions(source->width, source->height, options);
        checkSafeMemory(target);
        postProgress(progressCallback, 0.45, QStringLiteral("Resampling to %1...").arg(sizeText(target)));

        result = quorel::codec::RgbaImage::allocate(int(target.width), int(target.height));
        if (!result.pixels)
            throw UpscaylEngineError::processFailed(
                    QStringLiteral("Failed to allocate graphics context for resizing."));
        result.iccProfile = source->iccProfile;
        const bool resampled =
                quorel::resample::resize({source->pixels.get(), source->width, source->height, source->rowBytes()},
                                         {result.pixels.get(), result.width, result.height, result.rowBytes()},
                                         resampleFilterFor(options.resampleFilter));
        source.reset();
        if (!resampled)
            throw UpscaylEngineError::processFailed(QStringLiteral("Failed during precision image resampling."));
    }
    if (jobToken.isCancelled())
        throw UpscaylEngineError::cancelled();

    if (overlap.encodingStarts)
        overlap.encodingStarts();
    postProgress(progressCallback, 0.85, QStringLiteral("Encoding output..."));
    const quorel::codec::EncodeResult encoded =
            quorel::codec::encodeImage(result, outputPath, targetExtension, options.compressionQuality);
    if (!encoded.ok)
        throw UpscaylEngineError::processFailed(encoded.message);
    postProgress(progressCallback, 1.0, QStringLiteral("Complete"));
}
