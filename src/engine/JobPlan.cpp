#include "engine/JobPlan.h"

#include "engine/JobError.h"
#include "codec/ImageFormat.h"
#include "codec/ImageHeader.h"
#include "codec/UprightDecoder.h"
#include "upscaler/BinaryInput.h"

#include <QDir>
#include <QFileInfo>

namespace {

double pixelCount(const TargetDimensions &size)
{
    return double(size.width) * double(size.height);
}

TargetDimensions scaled(const TargetDimensions &size, qint64 factor)
{
    return {size.width * factor, size.height * factor};
}

QString formatName(const QString &extension)
{
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        return QStringLiteral("JPEG");
    if (extension == QLatin1String("webp"))
        return QStringLiteral("WebP");
    return extension.toUpper();
}

void checkDecodableSource(const QString &sourcePath, const quorel::codec::ImageHeader &header)
{
    const TargetDimensions declared{header.widthPx, header.heightPx};
    if (pixelCount(declared) > double(quorel::codec::kMaxDecodedPixelCount)) {
        throw JobError::processFailed(
                QStringLiteral("Image '%1' is too large to decode (%2 pixels; at most %3 megapixels).")
                        .arg(QFileInfo(sourcePath).fileName(), sizeText(declared))
                        .arg(quorel::codec::kMaxDecodedPixelCount / 1'000'000));
    }
}

void planAIPasses(JobPlan &plan, const UpscalerLocation &upscaler)
{
    const ResizerOptionValues &options = plan.options;
    const QDir work(plan.workDir);
    const bool direct = isDirectAIFormat(plan.targetExtension);
    const QString aiFormat = direct ? quorel::codec::binaryFormatFlag(plan.targetExtension) : QStringLiteral("png");
    const QString aiOutput = work.filePath(QStringLiteral("ai_final.") + aiFormat);
    const bool hybrid = options.mode == ProcessingMode::hybrid;

    plan.normalizeInput = !upscalerReadsDirectly(plan.sourcePath);
    plan.transcodeAIResult = !direct;
    plan.resultPath = direct ? aiOutput : work.filePath(QStringLiteral("converted.") + plan.targetExtension);

    AIPassRequest pass;
    pass.binaryPath = upscaler.binaryPath;
    pass.modelsPath = upscaler.modelsPath;
    pass.originalSourcePath = plan.sourcePath;
    pass.options = options;
    pass.inputPath = plan.normalizeInput ? normalizedInputPath(plan.workDir) : plan.sourcePath;
    if (!options.doubleUpscale) {
        pass.outputPath = aiOutput;
        pass.applyHybridResize = hybrid;
        pass.progressPrefix = QStringLiteral("Processing");
        plan.passes << pass;
    } else {
        pass.outputPath = work.filePath(QStringLiteral("pass1.png"));
        pass.isIntermediatePass = true;
        pass.progressSpan = 0.5;
        pass.progressPrefix = QStringLiteral("Pass 1/2");
        plan.passes << pass;

        pass.inputPath = pass.outputPath;
        pass.outputPath = aiOutput;
        pass.isIntermediatePass = false;
        pass.applyHybridResize = hybrid;
        pass.progressBase = 0.5;
        pass.progressPrefix = QStringLiteral("Pass 2/2");
        plan.passes << pass;
    }

    if (!plan.uprightSourceSize)
        return;
    TargetDimensions size = *plan.uprightSourceSize;
    for (const AIPassRequest &request : std::as_const(plan.passes)) {
        size = request.applyHybridResize ? computeTargetDimensions(double(plan.uprightSourceSize->width),
                                                                   double(plan.uprightSourceSize->height), options)
                                         : scaled(size, std::max<qint64>(options.scaleFactor, 1));
        plan.passOutputSizes << size;
    }
    // Every result must be readable again (by the next pass, the conversion, the preview) and
    // writable by the encoder of its format.
    for (qsizetype i = 0; i < plan.passes.size(); ++i) {
        const bool last = i + 1 == plan.passes.size();
        checkAIResultSize(plan.passOutputSizes[i], last ? aiFormat : QStringLiteral("png"));
    }
    if (plan.transcodeAIResult)
        checkAIResultSize(plan.passOutputSizes.constLast(), plan.targetExtension);
}

} // namespace

std::optional<qint64> encoderSideLimit(const QString &extension)
{
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg") || extension == QLatin1String("gif"))
        return 65535;
    if (extension == QLatin1String("webp"))
        return 16383;
    return std::nullopt;
}

void checkAIResultSize(const TargetDimensions &size, const QString &extension)
{
    if (pixelCount(size) > double(quorel::codec::kMaxDecodedPixelCount)) {
        throw JobError::validationFailed(
                QStringLiteral("The AI result (%1 pixels) would be too large to decode (at most %2 megapixels).")
                        .arg(sizeText(size))
                        .arg(quorel::codec::kMaxDecodedPixelCount / 1'000'000));
    }
    const std::optional<qint64> side = encoderSideLimit(extension);
    if (side && std::max(size.width, size.height) > *side) {
        throw JobError::validationFailed(
                QStringLiteral("The AI result (%1 pixels) would be too large for %2 (at most %3 pixels per side).")
                        .arg(sizeText(size), formatName(extension))
                        .arg(*side));
    }
}

JobPlan planJob(const QString &sourcePath, const ResizerOptionValues &options, const QString &destinationPath,
                const QString &workDir, const std::optional<UpscalerLocation> &upscaler)
{
    JobPlan plan;
    plan.options = options;
    plan.sourcePath = sourcePath;
    plan.destinationPath = destinationPath;
    plan.targetExtension = QFileInfo(destinationPath).suffix().toLower();
    plan.overwriteExisting = options.overwriteExisting;
    plan.workDir = workDir;

    if (const std::optional<quorel::codec::ImageHeader> header = quorel::codec::readImageHeader(sourcePath)) {
        checkDecodableSource(sourcePath, *header);
        const bool quarterTurn = header->orientation >= 5 && header->orientation <= 8;
        plan.uprightSourceSize = quarterTurn ? TargetDimensions{header->heightPx, header->widthPx}
                                             : TargetDimensions{header->widthPx, header->heightPx};
    }

    if (!plan.isAIMode()) {
        plan.resultPath = QDir(workDir).filePath(QStringLiteral("resized.") + plan.targetExtension);
        if (plan.uprightSourceSize) {
            checkSafeMemory(computeTargetDimensions(double(plan.uprightSourceSize->width),
                                                    double(plan.uprightSourceSize->height), options));
        }
        return plan;
    }
    if (!upscaler)
        throw JobError::binaryNotFound();
    planAIPasses(plan, *upscaler);
    return plan;
}
