#pragma once

#include "engine/JobSettings.h"
#include "gpu/ProcessorInfo.h"

#include <QHash>
#include <QString>

class QSettings;

namespace quorel {

// What an AI job's network runs on, as the figures tell it apart: the upscaler on a GPU or on a
// Vulkan device that is the processor itself (llvmpipe), or our own engine on the processor.
enum class AIHardware { gpu, vulkanOnProcessor, processorEngine };

// Whether the work runs on the processor, so that a large batch deserves a warning.
constexpr bool runsOnProcessor(AIHardware hardware)
{
    return hardware != AIHardware::gpu;
}

// How fast this machine works and how large its files come out: seconds per megapixel of work
// for each mode, model and device, and bytes per output pixel for each output format. Starts from
// built-in figures; every finished item moves the figures of its kind towards what it measured.
//
// Work is what the time of a job grows with: for the precision resize the pixels read plus the
// pixels written; for an AI pass the pixels its network produces (source × the model's own scale
// squared, the upscaler's resize after it being cheap), eight times that with test-time
// augmentation. Each item also costs a fixed start (reading, the upscaler loading its network).
//
// The built-in figures for work on the processor are for a 2-core machine and are scaled to the
// cores a job will use; what this machine measured is its own and stands as it is. Each AI engine
// has figures of its own.
class EstimateRates
{
public:
    // `processors`: the cores a job will use (at least one). `bfloat16`: our engine computes in
    // bfloat16 on this processor (it does where the processor has AVX-512 BF16).
    explicit EstimateRates(int processors = processorsForJobs(),
                           bool bfloat16 = gpu::ProcessorInfo::thisProcess().bfloat16);

    // The cores a job started now may use: those this process may run on, fewer under a processor
    // quota of its control group. Read once.
    static int processorsForJobs();
    int processors() const { return m_processors; }

    // Where the measured figures are kept between launches (one entry of the application settings).
    static constexpr const char *kSettingsKey = "estimateRates";
    static EstimateRates load(QSettings &settings);
    void save(QSettings &settings) const;

    // `device` names the upscaler's device (the GPU label) for the AI modes; it is ignored for the
    // precision resize and for our own engine. `hardware` picks the built-in figure when nothing
    // was measured yet.
    double secondsPerWorkMegapixel(const JobSettings &settings, const QString &device, AIHardware hardware) const;
    double secondsPerItem(const JobSettings &settings, AIHardware hardware) const;
    // Of a photograph at its own resolution (see ItemWork::sizeWeight).
    double bytesPerPixel(const QString &extension, double compression) const;

    // One finished item: `workMegapixels` and `outputPixels` as the estimate computes them for it,
    // the pixels weighted by ItemWork::sizeWeight.
    void record(const JobSettings &settings, const QString &device, AIHardware hardware, double workMegapixels,
                double seconds, const QString &extension, double compression, double outputPixels, qint64 outputBytes);

    // The keys the figures are kept under, for tests and for the benchmark's report. Our own
    // engine's are kept under "processor", whatever the GPU label.
    static QString timeKey(const JobSettings &settings, const QString &device, AIHardware hardware);
    static QString sizeKey(const QString &extension, double compression);

    friend bool operator==(const EstimateRates &, const EstimateRates &) = default;

private:
    int llvmpipeThreads() const;

    int m_processors = 1;
    bool m_bfloat16 = false;
    QHash<QString, double> m_secondsPerWorkMegapixel;
    QHash<QString, double> m_bytesPerPixel;
};

} // namespace quorel
