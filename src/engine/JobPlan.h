#pragma once

#include "engine/TargetGeometry.h"
#include "upscaler/AIPassRequest.h"
#include "models/ResizerOptions.h"

#include <QList>
#include <QString>

#include <optional>

// Where the upscaler and its models were found for a job.
struct UpscalerLocation {
    QString binaryPath;
    QString modelsPath;
};

// Everything one item's job will do, decided before any of it starts. Made once on the job's
// worker; every check that can fail without doing the work is made while it is built.
struct JobPlan {
    ResizerOptionValues options; // the snapshot the whole job works from
    QString sourcePath;
    // Upright size of the source from its header; no value when the header cannot be read (the
    // first step then reports the file as unreadable).
    std::optional<TargetDimensions> uprightSourceSize;
    QString destinationPath;
    QString targetExtension; // lower case; selects the encoder
    bool overwriteExisting = false;
    QString workDir; // not created yet

    // AI modes: the passes in order, with every path and argument decided.
    bool normalizeInput = false; // write the upright copy the first pass reads
    QList<AIPassRequest> passes;
    bool transcodeAIResult = false; // the last pass writes PNG that is converted to the target format
    // Expected size of each pass's output, in pass order, when the source size is known.
    QList<TargetDimensions> passOutputSizes;

    QString resultPath; // the file in the work folder that is published

    bool isAIMode() const { return options.mode != ProcessingMode::precisionResize; }
};

// Builds the plan of one item. `upscaler` must be given for the AI modes. Throws
// JobError when the job cannot succeed: a source or result beyond what the decoder or
// the encoder accepts.
JobPlan planJob(const QString &sourcePath, const ResizerOptionValues &options, const QString &destinationPath,
                const QString &workDir, const std::optional<UpscalerLocation> &upscaler);

// The longest side the encoder of a lower-case extension can write; no value when only memory limits it.
std::optional<qint64> encoderSideLimit(const QString &extension);

// Throws validationFailed, naming the limit, when an AI result of `size` could not be decoded
// again or written as `extension`.
void checkAIResultSize(const TargetDimensions &size, const QString &extension);
