#include "engine/JobSteps.h"

#include "engine/PrecisionResize.h"
#include "engine/JobError.h"
#include "codec/ImageEncoder.h"
#include "codec/UprightDecoder.h"
#include "upscaler/AIPassRunner.h"
#include "upscaler/UpscalerError.h"
#include "engine/NormalizedInput.h"

namespace quorel {

void runPrecisionStep(const JobPlan &plan, const JobToken &token, const ProgressCallback &progress,
                      const PrecisionOverlap &overlap)
{
    runPrecisionResize(plan, token, progress, overlap);
}

void runAIPassesStep(const JobPlan &plan, JobToken &token, const ProgressCallback &progress)
{
    if (plan.normalizeInput)
        writeNormalizedInput(plan.sourcePath, normalizedInputPath(plan.workDir));
    const bool twoPasses = plan.passes.size() > 1;
    for (qsizetype i = 0; i < plan.passes.size(); ++i) {
        if (token.isCancelled())
            throw JobError::cancelled();
        if (i == 0)
            postProgress(progress, 0.02,
                         twoPasses ? QStringLiteral("Pass 1/2: Initializing AI Engine...")
                                   : QStringLiteral("Initializing AI Engine..."));
        else
            postProgress(progress, 0.5, QStringLiteral("Pass 2/2: Deep Enhancement..."));
        try {
            runSingleAIPass(plan.passes[i], token, progress);
        } catch (const UpscalerError &error) {
            throw error.isCancellation() ? JobError::cancelled() : JobError::processFailed(error.message());
        }
    }
    if (token.isCancelled())
        throw JobError::cancelled();
}

void runTranscodeStep(const JobPlan &plan)
{
    if (plan.transcodeAIResult)
        transcodeImage(plan.passes.constLast().outputPath, plan.resultPath, plan.targetExtension, plan.compression);
}

void transcodeImage(const QString &fromPath, const QString &toPath, const QString &targetExtension, double compression)
{
    const std::optional<quorel::codec::RgbaImage> image = quorel::codec::decodeUpright(fromPath);
    if (!image)
        throw JobError::processFailed(QStringLiteral("Failed to decode processed image for encoding."));
    const quorel::codec::EncodeResult encoded =
            quorel::codec::encodeImage(*image, toPath, targetExtension, compression);
    if (!encoded.ok)
        throw JobError::processFailed(encoded.message);
}

} // namespace quorel
