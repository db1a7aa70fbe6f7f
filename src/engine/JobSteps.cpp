/*
 * Carries out the stages of a job: a precision job goes straight to the resizer, while an AI job
 * runs its passes and then turns the last pass's file into the result. The AI stages share no
 * state except the plan and the files it names, so runAIPassesStep must finish before
 * runTranscodeStep reads the last pass's output. Failures and cancellation leave as JobError,
 * whereas metadata that could not be kept comes back as text.
 */
#include "engine/JobSteps.h"

#include "codec/ImageEncoder.h"
#include "codec/UprightDecoder.h"
#include "engine/JobError.h"
#include "engine/NormalizedInput.h"
#include "engine/PathNames.h"
#include "engine/PrecisionResize.h"
#include "upscaler/AIPassRunner.h"
#include "upscaler/UpscalerError.h"

#include <QFile>
#include <QSaveFile>

#include <memory>

namespace quorel {

namespace {

// The upscaler writes bare files: the metadata goes into its result. In place, through a file beside
// it renamed over it, so the result is whole whenever it is published; or, in a worker, from the
// upscaler's file handed in to the result's own descriptor.
QString mergeMetadata(const QString &from, const QString &to, const QString &extension,
                      const quorel::codec::MetadataBlocks &metadata)
{
    // The paths are compared as text. Equal paths mean the result already exists, so with no
    // metadata there is nothing left to do; different paths still need the copy below, even
    // without metadata.
    const bool inPlace = from == to;
    if (inPlace && metadata.isEmpty())
        return {};
    const std::unique_ptr<QIODevice> in = PathNames::openForReading(from);
    if (!in)
        return {}; // the runner reports the missing result
    // The whole file is held in memory and closed before any writing, since in the in-place case
    // the same path is replaced further down.
    const QByteArray bare = in->readAll();
    in->close();
    QString note;
    const QByteArray merged =
            metadata.isEmpty() ? bare : quorel::codec::insertMetadata(bare, extension, metadata, &note);
    if (!inPlace) {
        QFile out;
        // The flush brings buffered write errors out here; left to the destructor's close they
        // would go unnoticed. A failure throws because no complete result exists at the target
        // yet.
        if (!PathNames::openForWriting(out, to) || out.write(merged) != merged.size() || !out.flush())
            throw JobError::processFailed(QStringLiteral("The result could not be written."));
        return note;
    }
    if (merged == bare)
        return note;
    // QSaveFile replaces the target only on commit, so a failed write leaves the upscaler's image
    // as it was. That is why this returns a note where the branch above throws.
    QSaveFile out(to);
    if (!out.open(QIODevice::WriteOnly) || out.write(merged) != merged.size() || !out.commit())
        return QStringLiteral("The metadata could not be written; the image was saved without it.");
    return note;
}

} // namespace

QString runPrecisionStep(const JobPlan &plan, const JobToken &token, const ProgressCallback &progress,
                         const PrecisionOverlap &overlap)
{
    return runPrecisionResize(plan, token, progress, overlap);
}

void reportPassStart(const JobPlan &plan, qsizetype index, const ProgressCallback &progress)
{
    // A plan with one pass reports 0.02 and a text without a count; a plan with two reports 0.02
    // and then 0.5.
    if (index == 0)
        postProgress(progress, 0.02,
                     plan.passes.size() > 1 ? QStringLiteral("Pass 1/2: Initializing AI Engine...")
                                            : QStringLiteral("Initializing AI Engine..."));
    else
        postProgress(progress, 0.5, QStringLiteral("Pass 2/2: Deep Enhancement..."));
}

void runAIPassesStep(const JobPlan &plan, JobToken &token, const ProgressCallback &progress)
{
    // Our own engine parses model files and runs generated code: never in the job's process.
    for (const AIPassRequest &pass : plan.passes) {
        // All passes are checked before the first one runs, so a plan whose second pass needs this
        // engine fails before any file is written.
        if (pass.engine == AIPassRequest::Engine::processor)
            throw JobError::processFailed(QStringLiteral(
                    "The processor AI engine runs only in the sandboxed image decoder, which is not installed "
                    "(quorel-resizer-worker); the image was not processed."));
    }
    // Must come before the loop: the copy is what the upscaler reads in place of the source.
    if (plan.normalizeInput)
        writeNormalizedInput(plan.sourcePath, normalizedInputPath(plan.workDir));
    for (qsizetype i = 0; i < plan.passes.size(); ++i) {
        if (token.isCancelled())
            throw JobError::cancelled();
        reportPassStart(plan, i, progress);
        try {
            runSingleAIPass(plan.passes[i], token, progress);
        } catch (const UpscalerError &error) {
            // Callers expect JobError, so the upscaler's own error is translated, keeping a
            // cancellation distinct from a failure.
            throw error.isCancellation() ? JobError::cancelled() : JobError::processFailed(error.message());
        }
    }
    // Catches a cancellation that arrived during the last pass when that pass still returned
    // normally.
    if (token.isCancelled())
        throw JobError::cancelled();
}

QString runTranscodeStep(const JobPlan &plan)
{
    // The upscaler enlarges one picture: an animation's first frame.
    const QString framesNote = plan.sourceHeader ? firstFrameNote(*plan.sourceHeader) : QString();
    // Both branches read the last pass's output, so the plan must hold at least one pass;
    // constLast on an empty list is not allowed.
    const QString note = plan.transcodeAIResult ? transcodeImage(plan.passes.constLast().outputPath, plan.resultPath,
                                                                 plan.targetExtension, plan.compression, &plan.metadata)
                                                          .note
                                                : mergeMetadata(plan.passes.constLast().outputPath, plan.resultPath,
                                                                plan.targetExtension, plan.metadata);
    // With at least one note empty, joining them gives the other one or nothing, without a stray
    // space.
    if (framesNote.isEmpty() || note.isEmpty())
        return framesNote + note;
    return framesNote + QLatin1Char(' ') + note;
}

quorel::codec::EncodeResult transcodeImage(const QString &fromPath, const QString &toPath,
                                           const QString &targetExtension, double compression,
                                           const quorel::codec::MetadataBlocks *metadata)
{
    const std::optional<quorel::codec::RgbaImage> image = quorel::codec::decodeUpright(fromPath);
    if (!image)
        throw JobError::processFailed(QStringLiteral("Failed to decode processed image for encoding."));
    const quorel::codec::EncodeResult encoded =
            quorel::codec::encodeImage(*image, toPath, targetExtension, compression, metadata);
    // A failed encoding becomes an exception, so a returned result is always ok and callers need
    // to look only at its note.
    if (!encoded.ok)
        throw JobError::processFailed(encoded.message);
    return encoded;
}

} // namespace quorel
