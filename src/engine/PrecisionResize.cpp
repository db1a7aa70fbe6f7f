#include "engine/PrecisionResize.h"

#include "engine/PathNames.h"
#include "engine/PrecisionReduction.h"
#include "engine/TargetGeometry.h"
#include "engine/JobError.h"
#include "codec/Frames.h"
#include "codec/ImageEncoder.h"
#include "codec/ImageFormat.h"
#include "codec/UprightDecoder.h"
#include "codec/UprightRowCache.h"
#include "resample/Resample.h"

#include <QFile>

#include <atomic>
#include <limits>

namespace quorel {

quorel::resample::Filter resampleFilterFor(ResizeFilter filter)
{
    return filterRow(filter).kernel;
}

QString firstFrameNote(const quorel::codec::ImageHeader &header)
{
    if (header.animated())
        return QStringLiteral("animated source: first frame written");
    if (header.hasPages())
        return QStringLiteral("multi-page source: first page written");
    return {};
}

namespace {

JobError resamplingFailed()
{
    return JobError::processFailed(QStringLiteral("Failed during precision image resampling."));
}

// Resamples a band of rows at a time straight into the encoder, which writes each band as soon as
// it is deflated: memory follows a few bands of the target, never the whole of it. Both stages
// are posted: encoding once half the rows are in the file. `opaque`: every source alpha is the top
// of its range. `bitDepth`: the resampler's.
QString resampleIntoFile(const quorel::resample::BandResampler &resampler, const QByteArray &iccProfile, bool opaque,
                         const QString &outputPath, const QString &extension, double compression,
                         const quorel::codec::MetadataBlocks &metadata, const JobToken &jobToken,
                         const ProgressCallback &progressCallback, int bitDepth = 8)
{
    if (!resampler.valid())
        throw resamplingFailed();

    quorel::codec::RowImage image;
    image.width = resampler.width();
    image.height = resampler.height();
    image.iccProfile = iccProfile;
    image.bitDepth = bitDepth;
    const quorel::resample::Depth depth =
            bitDepth == 16 ? quorel::resample::Depth::sixteen : quorel::resample::Depth::eight;
    // An opaque source stays opaque: every output alpha is a weighted mean of 255s, clamped. Only
    // PNG drops the alpha band of an opaque image.
    image.opaque = opaque;
    const bool watchAlpha =
            !image.opaque && quorel::codec::encoderTypeForExtension(extension) == quorel::codec::EncoderType::png;
    std::atomic_bool failed = false;
    std::atomic_bool translucent = false;
    image.rows = [&](int firstRow, int rowCount, std::uint8_t *rows) {
        if (jobToken.isCancelled())
            return false;
        const std::ptrdiff_t rowBytes = std::ptrdiff_t(image.width) * quorel::resample::pixelBytes(depth);
        if (!resampler.fill(firstRow, {rows, image.width, rowCount, rowBytes, depth})) {
            failed = true;
            return false;
        }
        if (watchAlpha && !translucent && !quorel::codec::isOpaque({rows, image.width, rowCount, rowBytes, bitDepth}))
            translucent = true;
        return true;
    };
    std::atomic_bool encodingPosted = false;
    const auto postEncoding = [&] {
        if (!encodingPosted.exchange(true))
            postProgress(progressCallback, 0.85, QStringLiteral("Encoding output..."));
    };
    const auto progress = [&](int rowsDone) {
        if (rowsDone >= image.height - rowsDone)
            postEncoding();
        return !jobToken.isCancelled();
    };
    quorel::codec::EncodeResult encoded =
            quorel::codec::encodeImageRows(image, outputPath, extension, compression, progress, &metadata);
    if (encoded.ok && watchAlpha && !translucent) {
        // A translucent source whose every output pixel came out opaque after all (a faint alpha
        // smoothed away): written again without the alpha band, as for any opaque image.
        image.opaque = true;
        encoded = quorel::codec::encodeImageRows(image, outputPath, extension, compression, {}, &metadata);
    }
    if (encoded.ok)
        postEncoding();
    if (jobToken.isCancelled()) {
        PathNames::removeFile(outputPath);
        throw JobError::cancelled();
    }
    if (failed)
        throw resamplingFailed();
    if (!encoded.ok)
        throw JobError::processFailed(encoded.message);
    return encoded.note;
}

// A source decoded whole (8 or 16 bits a sample), resampled a band at a time into the encoder.
QString resampleWhole(const quorel::codec::RgbaImage &source, const JobPlan &plan, const TargetDimensions &target,
                      const JobToken &jobToken, const ProgressCallback &progressCallback)
{
    const TargetDimensions upright = *plan.uprightSourceSize;
    if (source.width != upright.width || source.height != upright.height)
        throw JobError::unreadableImage(plan.sourcePath);
    if (jobToken.isCancelled())
        throw JobError::cancelled();
    postProgress(progressCallback, 0.45, QStringLiteral("Resampling to %1...").arg(sizeText(target)));
    const quorel::resample::ImageView view{source.pixels.get(), source.width, source.height, source.rowBytes(),
                                           source.bitDepth == 16 ? quorel::resample::Depth::sixteen
                                                                 : quorel::resample::Depth::eight};
    const quorel::resample::BandResampler resampler(view, int(target.width), int(target.height),
                                                    resampleFilterFor(plan.filter));
    return resampleIntoFile(
            resampler, source.iccProfile,
            quorel::codec::isOpaque({view.pixels, view.width, view.height, view.rowBytes, source.bitDepth}),
            plan.resultPath, plan.targetExtension, plan.compression, plan.metadata, jobToken, progressCallback,
            source.bitDepth);
}

// Enlargements and other resizes that are not reductions, resampled a band at a time straight
// into the encoder. Sources that can be read as rows are: only the rows the bands in flight read
// are held, and the file is read again when the encoder goes back to the top. The rest are
// decoded whole first.
QString resampleByBands(const JobPlan &plan, const TargetDimensions &target, const JobToken &jobToken,
                        const ProgressCallback &progressCallback)
{
    const quorel::resample::Filter filter = resampleFilterFor(plan.filter);
    const TargetDimensions upright = *plan.uprightSourceSize;
    const auto sameSize = [&](int width, int height) { return width == upright.width && height == upright.height; };
    const auto resampling = [&] {
        postProgress(progressCallback, 0.45, QStringLiteral("Resampling to %1...").arg(sizeText(target)));
    };
    if (keepsSixteenBits(plan)) {
        if (std::optional<quorel::codec::RgbaImage> source =
                    quorel::codec::decodeUprightDeep(plan.sourcePath, *plan.sourceHeader))
            return resampleWhole(*source, plan, target, jobToken, progressCallback);
    }
    if (std::unique_ptr<quorel::codec::UprightRowCache> rows = quorel::codec::UprightRowCache::open(plan.sourcePath, *plan.sourceHeader)) {
        std::optional<bool> opaque = true;
        if (rows->hasAlpha())
            opaque = rows->opaque();
        // A file that changed since it was planned is not the file the target was made for.
        if (!opaque || !sameSize(rows->width(), rows->height()))
            throw JobError::unreadableImage(plan.sourcePath);
        if (jobToken.isCancelled())
            throw JobError::cancelled();
        resampling();
        const quorel::resample::BandResampler resampler(
                rows->width(), rows->height(),
                [&rows](int firstRow, int count, std::uint8_t *out) { return rows->readRows(firstRow, count, out); },
                int(target.width), int(target.height), filter);
        QString note;
        try {
            note = resampleIntoFile(resampler, rows->iccProfile(), *opaque, plan.resultPath, plan.targetExtension,
                                    plan.compression, plan.metadata, jobToken, progressCallback);
        } catch (const JobError &) {
            if (rows->failed())
                throw JobError::unreadableImage(plan.sourcePath);
            throw;
        }
        if (!rows->finish()) {
            PathNames::removeFile(plan.resultPath);
            throw JobError::unreadableImage(plan.sourcePath);
        }
        return note;
    }

    std::optional<quorel::codec::RgbaImage> source = quorel::codec::decodeUpright(plan.sourcePath);
    if (!source)
        throw JobError::unreadableImage(plan.sourcePath);
    return resampleWhole(*source, plan, target, jobToken, progressCallback);
}

// Whether every frame of the source goes into the result: an animation written as one, a
// TIFF's pages written as a TIFF. Stored turned, frames are left to the still path.
bool keepsEveryFrame(const quorel::codec::ImageHeader &header, const QString &extension)
{
    if (header.orientation != 1)
        return false;
    if (header.animated())
        return extension == QLatin1String("gif") || extension == QLatin1String("webp");
    if (header.hasPages())
        return extension == QLatin1String("tif") || extension == QLatin1String("tiff");
    return false;
}

// Every frame resampled to the target with the plan's filter as the encoder asks for it: one
// source frame and the few target frames the encoder has in hand are held, never the animation.
QString resizeFrames(const JobPlan &plan, quorel::codec::FrameDecoder &frames, const JobToken &jobToken,
                     const ProgressCallback &progressCallback)
{
    const TargetDimensions target = *plan.target;
    if (frames.width() != plan.uprightSourceSize->width || frames.frameHeight() != plan.uprightSourceSize->height)
        throw JobError::unreadableImage(plan.sourcePath);
    const int count = frames.frameCount();
    if (target.height * count > std::numeric_limits<int>::max())
        throw JobError::processFailed(QStringLiteral("The %1 frames at %2 are too many rows to write as one file.")
                                              .arg(count)
                                              .arg(sizeText(target)));
    quorel::codec::RgbaImage source = quorel::codec::RgbaImage::allocate(frames.width(), frames.frameHeight());
    if (!source.pixels)
        throw resamplingFailed();

    quorel::codec::FrameStream stream;
    stream.width = int(target.width);
    stream.frameHeight = int(target.height);
    stream.frameCount = count;
    stream.delays = frames.delays();
    stream.loop = frames.loop();
    // An opaque source stays opaque: every output alpha is a weighted mean of 255s.
    stream.opaque = !frames.hasAlpha();
    stream.iccProfile = frames.iccProfile();
    const quorel::resample::Filter filter = resampleFilterFor(plan.filter);
    const QString resampling = QStringLiteral("Resampling %1 frames to %2...").arg(count).arg(sizeText(target));
    bool unreadable = false;
    bool failed = false;
    stream.frame = [&](int index, std::uint8_t *rgba) {
        if (jobToken.isCancelled())
            return false;
        if (!frames.readFrame(source.pixels.get())) {
            unreadable = true;
            return false;
        }
        const quorel::resample::ImageView from{source.pixels.get(), source.width, source.height, source.rowBytes()};
        if (!quorel::resample::resize(from, {rgba, stream.width, stream.frameHeight, std::ptrdiff_t(stream.width) * 4},
                                      filter)) {
            failed = true;
            return false;
        }
        // A twentieth of the way at a time: a report per frame would flood a terminal.
        if ((index + 1) * 20 / count != index * 20 / count)
            postProgress(progressCallback, 0.45 + 0.5 * (index + 1) / count, resampling);
        return true;
    };
    postProgress(progressCallback, 0.45, resampling);
    const quorel::codec::EncodeResult encoded = quorel::codec::encodeFrames(
            stream, plan.resultPath, plan.targetExtension, plan.compression, &plan.metadata);
    if (jobToken.isCancelled()) {
        PathNames::removeFile(plan.resultPath);
        throw JobError::cancelled();
    }
    if (unreadable)
        throw JobError::unreadableImage(plan.sourcePath);
    if (failed)
        throw resamplingFailed();
    if (!encoded.ok)
        throw JobError::processFailed(encoded.message);
    return encoded.note;
}

} // namespace

QString runPrecisionResize(const JobPlan &plan, const JobToken &jobToken, const ProgressCallback &progressCallback,
                           const PrecisionOverlap &overlap)
{
    postProgress(progressCallback, 0.15, QStringLiteral("Decoding image..."));
    // The plan decided the target from the header alone, so neither a huge source nor a huge
    // target has cost a decode.
    if (!plan.sourceHeader || !plan.target || !plan.uprightSourceSize)
        throw plan.headerRefusal.isEmpty() ? JobError::unreadableImage(plan.sourcePath)
                                           : JobError::processFailed(plan.headerRefusal);
    const TargetDimensions target = *plan.target;

    if (keepsEveryFrame(*plan.sourceHeader, plan.targetExtension)) {
        if (std::unique_ptr<quorel::codec::FrameDecoder> frames = quorel::codec::openFrames(plan.sourcePath)) {
            // A first frame reduced ahead is not wanted.
            if (overlap.prepared)
                overlap.prepared->cancel();
            const QString note = resizeFrames(plan, *frames, jobToken, progressCallback);
            postProgress(progressCallback, 1.0, QStringLiteral("Complete"));
            return note;
        }
    }
    const QString framesNote = firstFrameNote(*plan.sourceHeader);
    const auto withFramesNote = [&framesNote](const QString &note) {
        return note.isEmpty() ? framesNote : framesNote.isEmpty() ? note : framesNote + QLatin1Char(' ') + note;
    };

    quorel::codec::RgbaImage result;
    if (overlap.prepared) {
        if (std::optional<quorel::codec::RgbaImage> prepared = overlap.prepared->take(plan, jobToken)) {
            postProgress(progressCallback, 0.45, QStringLiteral("Resampling to %1...").arg(sizeText(target)));
            result = std::move(*prepared);
        }
    }
    if (!result.pixels) {
        if (std::optional<quorel::codec::RgbaImage> reduced = reduceWhileDecoding(plan, jobToken, progressCallback))
            result = std::move(*reduced);
    }

    if (!result.pixels) {
        const QString note = resampleByBands(plan, target, jobToken, progressCallback);
        postProgress(progressCallback, 1.0, QStringLiteral("Complete"));
        return withFramesNote(note);
    }
    if (jobToken.isCancelled())
        throw JobError::cancelled();

    if (overlap.encodingStarts)
        overlap.encodingStarts();
    postProgress(progressCallback, 0.85, QStringLiteral("Encoding output..."));
    const quorel::codec::EncodeResult encoded =
            quorel::codec::encodeImage(result, plan.resultPath, plan.targetExtension, plan.compression, &plan.metadata);
    if (!encoded.ok)
        throw JobError::processFailed(encoded.message);
    postProgress(progressCallback, 1.0, QStringLiteral("Complete"));
    return withFramesNote(encoded.note);
}

} // namespace quorel
