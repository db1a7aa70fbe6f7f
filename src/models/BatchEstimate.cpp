/*
 * Sums the planned output pixels, file bytes and seconds of a batch, then words those totals for
 * display. For each item with a known size, compute() asks itemWork() for the pixels and the work,
 * and multiplies them by rates that are fixed for the batch or looked up by extension. Items
 * without a size are made up for at the end by scaling the sums. The text methods read the
 * finished totals and return an empty string when no item had a size, since the sums are then zero
 * and say nothing.
 */
#include "models/BatchEstimate.h"

#include "engine/TargetGeometry.h"
#include "models/EstimateRates.h"
#include "models/ResizerItem.h"

#include <cmath>

namespace quorel {

namespace {

// Rounding up to whole minutes comes before the split into hours, so 3590 s becomes 60 minutes and
// reads "about 1 h", never "60 min"; 3601 s reads "about 1 h 1 min".
QString durationText(double seconds)
{
    if (seconds < 60)
        return QStringLiteral("under a minute");
    const qint64 minutes = qint64(std::ceil(seconds / 60));
    if (minutes < 60)
        return QStringLiteral("about %1 min").arg(minutes);
    const qint64 hours = minutes / 60;
    const qint64 rest = minutes % 60;
    return rest == 0 ? QStringLiteral("about %1 h").arg(hours) : QStringLiteral("about %1 h %2 min").arg(hours).arg(rest);
}

// One decimal of megapixels; a batch too small to show in them says so rather than "0.0 MP".
QString megapixelText(double pixels)
{
    const double megapixels = pixels / 1e6;
    if (megapixels < 0.05)
        return QStringLiteral("< 0.1 MP");
    return QStringLiteral("%1 MP").arg(megapixels, 0, 'f', 1);
}

// The result is a view into `fileName` and is valid only while that string lives. A name without a
// dot gives an empty view.
QStringView suffixOf(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QStringView() : QStringView(fileName).mid(dot + 1);
}

} // namespace

ItemWork BatchEstimate::itemWork(const QSizeF &sourceSize, const QString &sourceExtension, const JobSettings &settings)
{
    ItemWork work;
    work.outputExtension = resolvedExtension(settings.outputFormat, sourceExtension, settings.mode);
    const double sourcePixels = sourceSize.width() * sourceSize.height();
    if (settings.mode == ProcessingMode::precisionResize) {
        const TargetDimensions target = computeTargetDimensions(sourceSize.width(), sourceSize.height(), settings);
        work.outputPixels = double(target.width) * double(target.height);
        work.workMegapixels = (sourcePixels + work.outputPixels) / 1e6;
        // By about the square root of the linear factor: a photograph's 1.4 bytes a PNG pixel are 1.0
        // at twice its size. The network's output is not interpolated and keeps its detail.
        const double enlargement = sourcePixels > 0 ? std::sqrt(work.outputPixels / sourcePixels) : 1;
        // Only enlargements are weighted: 1 MP to 4 MP is a linear factor of 2, so the weight is 1
        // / √2, about 0.71. A reduction keeps the default of 1.
        if (enlargement > 1)
            work.sizeWeight = 1 / std::sqrt(enlargement);
        return work;
    }
    // Each pass runs the network at the model's own scale, then resizes to the chosen factor.
    const double modelScale = double(std::max<qint64>(selectedModel(settings).baseScale, 1));
    const double factor = double(std::max<qint64>(settings.scaleFactor, 1));
    const int passes = settings.doubleUpscale ? 2 : 1;
    double passInput = sourcePixels;
    double network = 0;
    // The second pass starts from the first one's resized output, so it usually dominates. With 1
    // MP in, a model scale of 4 and a factor of 2, the passes cost 16 and 4 × 16 = 64 MP, 80 in
    // all, and `passInput` ends at 16 MP, the output size.
    for (int pass = 0; pass < passes; ++pass) {
        network += passInput * modelScale * modelScale;
        passInput *= factor * factor;
    }
    if (settings.enableTTA)
        network *= 8;
    work.workMegapixels = network / 1e6;
    // Hybrid mode ends at the target dimensions instead of the plain factor. That changes the
    // output size alone; the work stays that of the network.
    if (settings.mode == ProcessingMode::hybrid) {
        const TargetDimensions target = computeTargetDimensions(sourceSize.width(), sourceSize.height(), settings);
        work.outputPixels = double(target.width) * double(target.height);
    } else {
        work.outputPixels = passInput;
    }
    return work;
}

BatchEstimate BatchEstimate::compute(std::span<const EstimateItem> items, const JobSettings &settings,
                                     const EstimateRates &rates, const QString &device, AIHardware hardware)
{
    BatchEstimate estimate;
    estimate.itemCount = qsizetype(items.size());
    estimate.aiOnProcessor = settings.mode != ProcessingMode::precisionResize && runsOnProcessor(hardware);
    estimate.aiHardware = hardware;
    // Both time figures depend on the settings and the device, not on the item, so one lookup
    // serves the whole loop.
    const double rate = rates.secondsPerWorkMegapixel(settings, device, hardware);
    const double perItem = rates.secondsPerItem(settings, hardware);
    // Items of one extension share their figures; a batch rarely holds more than a few.
    QString lastSuffix;
    QString lastExtension;
    double lastBytesPerPixel = 0;
    for (const EstimateItem &item : items) {
        // Skipped items are already in `itemCount`; the gap between the two counts is what
        // triggers the scaling below.
        if (!item.sourceSize || item.sourceSize->isEmpty())
            continue;
        ++estimate.sizedCount;
        const QStringView suffix = suffixOf(item.fileName);
        // The test for 0 forces a lookup for the first sized item even if its name has no suffix,
        // which would otherwise match the empty `lastSuffix`. Only the previous suffix is
        // remembered, so alternating extensions are looked up again each time.
        if (lastBytesPerPixel == 0 || suffix.compare(lastSuffix, Qt::CaseInsensitive) != 0) {
            lastSuffix = suffix.toString();
            lastExtension = lastSuffix.toLower();
            lastBytesPerPixel = rates.bytesPerPixel(
                    resolvedExtension(settings.outputFormat, lastExtension, settings.mode), settings.compressionQuality);
        }
        const ItemWork work = itemWork(*item.sourceSize, lastExtension, settings);
        estimate.outputPixels += work.outputPixels;
        // The weight applies to the bytes alone; `outputPixels` stays the true pixel count shown
        // to the user.
        estimate.outputBytes += work.outputPixels * work.sizeWeight * lastBytesPerPixel;
        estimate.seconds += perItem + rate * work.workMegapixels;
    }
    // With 8 of 10 items sized, the sums grow by 10 / 8 = 1.25. The check for zero keeps the
    // division valid, and the fixed time per item is scaled along with the rest.
    if (estimate.sizedCount > 0 && estimate.sizedCount < estimate.itemCount) {
        const double scale = double(estimate.itemCount) / double(estimate.sizedCount);
        estimate.outputPixels *= scale;
        estimate.outputBytes *= scale;
        estimate.seconds *= scale;
    }
    return estimate;
}

QString BatchEstimate::summaryText() const
{
    if (isEmpty() || sizedCount == 0)
        return {};
    return QStringLiteral("%1 \u00B7 about %2 \u00B7 %3")
            .arg(megapixelText(outputPixels), formatByteCount(qint64(std::llround(outputBytes))),
                 durationText(seconds));
}

// Zero seconds still gives 1, and 61 s gives 2.
qint64 BatchEstimate::minutes() const
{
    return std::max<qint64>(1, qint64(std::ceil(seconds / 60)));
}

// Shares its emptiness rule with summaryText(), so a warning never appears without a figure behind
// it.
QString BatchEstimate::processorWarningText() const
{
    if (!aiOnProcessor || isEmpty() || sizedCount == 0)
        return {};
    const qint64 count = minutes();
    const QString duration = count == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(count);
    // Our engine takes seconds where the Vulkan device took minutes: "about 1 minute" would mislead.
    if (aiHardware == AIHardware::processorEngine)
        return QStringLiteral("No GPU in use: AI upscaling runs on the processor engine and may take %1 for "
                              "these images.")
                .arg(seconds < 60 ? QStringLiteral("under a minute") : QStringLiteral("about ") + duration);
    return QStringLiteral("No GPU found: AI upscaling runs on the processor and may take about %1 for these images.")
            .arg(duration);
}

// Matches the exact ending, case included; any other label, an empty one too, counts as not being
// the processor.
bool BatchEstimate::isProcessorDevice(const QString &deviceLabel)
{
    return deviceLabel.endsWith(QLatin1String("(Vulkan CPU)"));
}

} // namespace quorel
