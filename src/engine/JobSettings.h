#pragma once

#include "engine/OptionEnums.h"
#include "engine/UpscaleModel.h"

#include <QString>
#include <QtGlobal>

namespace quorel {

// What a job is asked to make: every choice of the side bar or the command line that reaches the
// engine, and nothing of the window. A worker takes a copy when an item starts.
struct JobSettings {
    ProcessingMode mode = ProcessingMode::aiUpscale;
    QString selectedModelId = UpscaleModel::standard.id;
    qint64 scaleFactor = 4;
    bool doubleUpscale = false;
    bool enableTTA = false;
    ResizeDimensionMode resizeDimensionMode = ResizeDimensionMode::fitDimensions;
    qint64 targetWidth = 1920;
    qint64 targetHeight = 1080;
    qint64 percentageScale = 200;
    ResizeFilter resampleFilter = ResizeFilter::automatic;
    bool maintainAspectRatio = true;
    OutputFormat outputFormat = OutputFormat::png;
    double compressionQuality = 0.0;
    OutputDestination outputDestination = OutputDestination::sameFolder;
    QString customFolderPath = QString();
    bool overwriteExisting = false;
    QString fileSuffix = QStringLiteral("_enhanced");
    QString gpuId = QStringLiteral("auto");
    QString threadConfig = QStringLiteral("1:2:2");

    static constexpr qint64 kMinTargetSidePx = 1;
    static constexpr qint64 kMaxTargetSidePx = 32768;
    static constexpr qint64 kMinPercentage = 10;
    static constexpr qint64 kMaxPercentage = 1000;

    friend bool operator==(const JobSettings &, const JobSettings &) = default;
};

// The catalog entry named by `selectedModelId` (exact match), or the standard model.
UpscaleModel selectedModel(const JobSettings &settings);
// Clamps the resize numbers to what the engine accepts.
void sanitizeNumericInputs(JobSettings &settings);

} // namespace quorel
