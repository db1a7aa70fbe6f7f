#pragma once

#include "engine/JobSettings.h"
#include "gpu/GpuDetection.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace quorel {

// What the window shows of itself: never part of a job.
struct WindowState {
    QString detectedGPU = QStringLiteral("Detecting GPU...");
    // The Vulkan devices the upscaler would see; no value while they are being listed.
    std::optional<gpu::VulkanDeviceList> detectedDevices;
    bool showSidebar = true;
    double sidebarWidth = 380.0;

    friend bool operator==(const WindowState &, const WindowState &) = default;
};

// The one settings object of a running application: the job's options and the window's state.
// Every setter notifies, even when the value is unchanged: an option through `optionChanged(key)`,
// the window's state through its own signal, then `changed()`. Lives on the GUI thread.
class ResizerOptions : public QObject
{
    Q_OBJECT

public:
    explicit ResizerOptions(QObject *parent = nullptr);

    ProcessingMode mode() const { return m_values.mode; }
    QString selectedModelId() const { return m_values.selectedModelId; }
    qint64 scaleFactor() const { return m_values.scaleFactor; }
    bool doubleUpscale() const { return m_values.doubleUpscale; }
    bool enableTTA() const { return m_values.enableTTA; }
    ResizeDimensionMode resizeDimensionMode() const { return m_values.resizeDimensionMode; }
    qint64 targetWidth() const { return m_values.targetWidth; }
    qint64 targetHeight() const { return m_values.targetHeight; }
    qint64 percentageScale() const { return m_values.percentageScale; }
    ResizeFilter resampleFilter() const { return m_values.resampleFilter; }
    bool maintainAspectRatio() const { return m_values.maintainAspectRatio; }
    OutputFormat outputFormat() const { return m_values.outputFormat; }
    double compressionQuality() const { return m_values.compressionQuality; }
    OutputDestination outputDestination() const { return m_values.outputDestination; }
    QString customFolderPath() const { return m_values.customFolderPath; }
    bool overwriteExisting() const { return m_values.overwriteExisting; }
    QString fileSuffix() const { return m_values.fileSuffix; }
    QString gpuId() const { return m_values.gpuId; }
    QString threadConfig() const { return m_values.threadConfig; }
    MetadataPolicy metadata() const { return m_values.metadata; }
    AIEngine aiEngine() const { return m_values.aiEngine; }
    QString detectedGPU() const { return m_window.detectedGPU; }
    const std::optional<gpu::VulkanDeviceList> &detectedDevices() const { return m_window.detectedDevices; }
    // The engine an AI job started now would run on, as the job's plan decides it; the upscaler
    // while the devices are still being listed.
    AIEngine engineToRun() const;
    // The side bar's acceleration line: "Processor, 15 cores, AVX-512" when our own engine would
    // run, the GPU label otherwise.
    QString accelerationText() const;
    bool showSidebar() const { return m_window.showSidebar; }
    double sidebarWidth() const { return m_window.sidebarWidth; }

    // Sets one option and notifies, even when the value is unchanged: `optionChanged(key)`, then
    // `changed()`. Every option of JobSettings is set through here; a new one needs nothing added.
    template <typename T> void set(const JobOption<T> &option, const T &value)
    {
        m_values.*option.field = value;
        Q_EMIT optionChanged(option.key);
        Q_EMIT changed();
    }

    // Shorthands for the options views and tests set most.
    void setMode(ProcessingMode value) { set(JobOptions::mode, value); }
    void setSelectedModelId(const QString &value) { set(JobOptions::selectedModelId, value); }
    void setScaleFactor(qint64 value) { set(JobOptions::scaleFactor, value); }
    void setDoubleUpscale(bool value) { set(JobOptions::doubleUpscale, value); }
    void setEnableTTA(bool value) { set(JobOptions::enableTTA, value); }
    void setResizeDimensionMode(ResizeDimensionMode value) { set(JobOptions::resizeDimensionMode, value); }
    void setTargetWidth(qint64 value) { set(JobOptions::targetWidth, value); }
    void setTargetHeight(qint64 value) { set(JobOptions::targetHeight, value); }
    void setPercentageScale(qint64 value) { set(JobOptions::percentageScale, value); }
    void setResampleFilter(ResizeFilter value) { set(JobOptions::resampleFilter, value); }
    void setMaintainAspectRatio(bool value) { set(JobOptions::maintainAspectRatio, value); }
    void setOutputFormat(OutputFormat value) { set(JobOptions::outputFormat, value); }
    void setCompressionQuality(double value) { set(JobOptions::compressionQuality, value); }
    void setOutputDestination(OutputDestination value) { set(JobOptions::outputDestination, value); }
    void setCustomFolderPath(const QString &value) { set(JobOptions::customFolderPath, value); }
    void setOverwriteExisting(bool value) { set(JobOptions::overwriteExisting, value); }
    void setFileSuffix(const QString &value) { set(JobOptions::fileSuffix, value); }
    void setGpuId(const QString &value) { set(JobOptions::gpuId, value); }
    void setThreadConfig(const QString &value) { set(JobOptions::threadConfig, value); }
    void setMetadata(MetadataPolicy value) { set(JobOptions::metadata, value); }
    void setAIEngine(AIEngine value) { set(JobOptions::aiEngine, value); }
    void setDetectedGPU(const QString &value);
    // The listed devices, and the label of the one the upscaler picks.
    void setDetectedDevices(const gpu::VulkanDeviceList &devices);
    void setShowSidebar(bool value);
    void setSidebarWidth(double value);

    const JobSettings &values() const { return m_values; }
    // Writes every option of `values` and notifies for each, as its setter would.
    void setValues(const JobSettings &values);

    // The catalog entry named by `selectedModelId` (exact match), or the standard model.
    UpscaleModel selectedModel() const;
    // "16x" for a scale factor of 4: the size two passes reach.
    QString doubleScaleBadge() const;
    // Clamps the resize numbers to what the engine accepts; writes all three back.
    void sanitizeNumericInputs();

    static constexpr qint64 kMinTargetSidePx = JobSettings::kMinTargetSidePx;
    static constexpr qint64 kMaxTargetSidePx = JobSettings::kMaxTargetSidePx;
    static constexpr qint64 kMinPercentage = JobSettings::kMinPercentage;
    static constexpr qint64 kMaxPercentage = JobSettings::kMaxPercentage;

    // Extensions (lower case) the queue accepts.
    static const QSet<QString> &supportedExtensions();
    // MIME types the "Add Images" panel offers, in order; "image/*" stands for any image type.
    static QStringList supportedContentTypes();

Q_SIGNALS:
    void optionChanged(quorel::OptionKey key);
    void detectedGPUChanged();
    void showSidebarChanged();
    void sidebarWidthChanged();
    void changed();

private:
    JobSettings m_values;
    WindowState m_window;
};

} // namespace quorel
