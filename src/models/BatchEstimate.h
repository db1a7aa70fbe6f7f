#pragma once

#include "engine/JobSettings.h"
#include "models/EstimateRates.h"

#include <QSizeF>
#include <QString>

#include <optional>
#include <span>

namespace quorel {

// What one queued item brings to an estimate: its upright size from the header already read for
// its row (none while unread or unreadable) and its file's name, for the extension. Copied on the
// GUI thread for every item, so it holds nothing that costs more than a reference to take.
struct EstimateItem {
    std::optional<QSizeF> sourceSize;
    QString fileName;
};

// The work of one item as the estimate sees it.
struct ItemWork {
    double outputPixels = 0;
    double workMegapixels = 0; // see EstimateRates
    // The output's bytes per pixel against a photograph's at its own resolution: an interpolated
    // enlargement is smoother, and smaller per pixel.
    double sizeWeight = 1;
    QString outputExtension;
};

// What a batch is expected to make and cost, before it starts.
struct BatchEstimate {
    qsizetype itemCount = 0;
    qsizetype sizedCount = 0; // items whose size is known; the rest are counted at their average
    double outputPixels = 0;
    double outputBytes = 0;
    double seconds = 0;
    bool aiOnProcessor = false; // an AI mode on a device that is the processor itself
    AIHardware aiHardware = AIHardware::gpu; // what an AI mode's network runs on

    bool isEmpty() const { return itemCount == 0; }

    // The plan of one item: its output size and its work. `sourceExtension` is lower case, no dot.
    static ItemWork itemWork(const QSizeF &sourceSize, const QString &sourceExtension, const JobSettings &settings);

    // `device` is the upscaler's device (the GPU label); `hardware` what the network runs on.
    static BatchEstimate compute(std::span<const EstimateItem> items, const JobSettings &settings,
                                 const EstimateRates &rates, const QString &device, AIHardware hardware);

    // "48.0 MP · about 120 MB · about 4 min"; empty for an empty batch.
    QString summaryText() const;
    // The warning an AI batch on the processor carries, naming the engine when it is our own;
    // empty otherwise.
    QString processorWarningText() const;
    // Whole minutes, rounded up, at least one.
    qint64 minutes() const;

    // Whether a device label names the processor (llvmpipe and the like) rather than a GPU.
    static bool isProcessorDevice(const QString &deviceLabel);
};

} // namespace quorel
