#pragma once

#include "codec/ImageHeader.h"
#include "codec/MetadataBlocks.h"
#include "engine/JobSettings.h"
#include "engine/TargetGeometry.h"
#include "gpu/GpuDetection.h"
#include "upscaler/AIPassRequest.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace quorel {

// Where the upscaler and its models were found for a job, and the Vulkan devices it would see.
struct UpscalerLocation {
    QString binaryPath;
    QString modelsPath;
    // No value when they are not known (a stand-in upscaler): Automatic then keeps the upscaler.
    std::optional<gpu::VulkanDeviceList> devices;
};

// Everything one item's job will do, decided once before any of it starts: the steps read the
// plan and never the source's header or the options again. Made on the job's worker; every check
// that can fail without doing the work is made while it is built. A plain value, so it can be
// handed to another thread or process whole (toBytes / fromBytes).
struct JobPlan {
    ProcessingMode mode = ProcessingMode::precisionResize;
    QString sourcePath;
    // The source's header, read here once; no value when it cannot be read (the first step then
    // reports the file as unreadable, with `headerRefusal` when there is a more precise reason).
    std::optional<quorel::codec::ImageHeader> sourceHeader;
    QString headerRefusal;
    // The source's size upright and the size of the resize the mode makes from it (precision
    // resize and the fit after an AI upscale); no value when the header could not be read.
    std::optional<TargetDimensions> uprightSourceSize;
    std::optional<TargetDimensions> target;
    ResizeFilter filter = ResizeFilter::automatic;

    QString destinationPath;
    QString targetExtension; // lower case; selects the encoder
    double compression = 0;  // the encoder's setting, 0 (best) … 100 (smallest)
    bool overwriteExisting = false;
    QString workDir; // not created yet

    // AI modes: the passes in order, with every path and argument decided.
    bool normalizeInput = false; // write the upright copy the first pass reads
    QList<AIPassRequest> passes;
    bool transcodeAIResult = false; // the last pass writes PNG that is converted to the target format
    // Expected size of each pass's output, in pass order, when the source size is known.
    QList<TargetDimensions> passOutputSizes;

    QString resultPath; // the file in the work folder that is published

    // The source's metadata as the result gets it: already filtered by the policy and corrected
    // for the result's size. Only AI results carry the source's colour profile here; the precision
    // path writes the profile its decoder kept.
    MetadataPolicy metadataPolicy = MetadataPolicy::keep;
    quorel::codec::MetadataBlocks metadata;
    QString metadataNote; // what of the source's metadata was left out because it is damaged
    // Precision items run in a worker: the worker, which has the source open, reads its metadata
    // (readPlanMetadata) before the item, so Exiv2 never parses a user's file in the engine.
    bool metadataFromWorker = false;

    bool isAIMode() const { return mode != ProcessingMode::precisionResize; }
    // The size of the file published: the last pass's output for an AI item, the target for a
    // precision one. No value when the source's size is unknown.
    std::optional<TargetDimensions> resultSize() const
    {
        if (!isAIMode())
            return target;
        return passOutputSizes.isEmpty() ? std::nullopt : std::optional(passOutputSizes.constLast());
    }

    QByteArray toBytes() const;
    // No value for bytes that are not a whole plan of this version.
    static std::optional<JobPlan> fromBytes(const QByteArray &bytes);

    friend bool operator==(const JobPlan &, const JobPlan &) = default;
};

// Builds the plan of one item. `upscaler` must be given for the AI modes. Throws JobError when
// the job cannot succeed: a source or result beyond what the decoder or the encoder accepts.
// Reads the source's metadata blocks into the plan, filtered by its policy for a result of its
// resultSize(), and says what was left out in its metadata note. Runs in a worker (the item's own,
// or ItemWorkers::readMetadata for an AI item), in the engine only where there are no workers.
void readPlanMetadata(JobPlan &plan);

JobPlan planJob(const QString &sourcePath, const JobSettings &options, const QString &destinationPath,
                const QString &workDir, const std::optional<UpscalerLocation> &upscaler);

// The longest side the encoder of a lower-case extension can write; no value when only memory limits it.
std::optional<qint64> encoderSideLimit(const QString &extension);

// Throws validationFailed, naming the limit, when an AI result of `size` could not be decoded
// again or written as `extension`.
void checkAIResultSize(const TargetDimensions &size, const QString &extension);

} // namespace quorel
