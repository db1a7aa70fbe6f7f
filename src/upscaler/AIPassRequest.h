#pragma once

#include <QString>
#include <QtGlobal>

namespace quorel {

// One run of the upscaler over one image, with every argument already decided by the job's plan.
struct AIPassRequest {
    // The upscaler on a Vulkan device, or our own engine in an item worker on the processor.
    enum class Engine { vulkan, processor };
    Engine engine = Engine::vulkan;
    QString binaryPath;
    QString modelsPath;
    // What the upscaler reads: the source itself, its upright copy or the previous pass's result.
    QString inputPath;
    QString outputPath;
    QString modelId;
    qint64 modelScale = 4; // the scale the model's weights were trained for
    // Enlarge by `scaleFactor`, or let the upscaler resize to the final target itself.
    enum class Resize { byFactor, toWidth, toSize };
    Resize resize = Resize::byFactor;
    qint64 scaleFactor = 4;
    qint64 targetWidth = 0;
    qint64 targetHeight = 0;
    QString resizeFilter; // the upscaler's name of the resampling filter of a resize
    QString formatFlag = QStringLiteral("png");
    qint64 compression = 0;
    bool enableTTA = false;
    QString gpuId = QStringLiteral("auto");
    QString threadConfig;
    // This pass's share of the job's progress bar, and the label its reports carry.
    double progressBase = 0.0;
    double progressSpan = 1.0;
    QString progressPrefix;

    friend bool operator==(const AIPassRequest &, const AIPassRequest &) = default;
};

} // namespace quorel
