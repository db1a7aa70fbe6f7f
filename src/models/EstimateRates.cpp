#include "models/EstimateRates.h"

#include "codec/ImageFormat.h"

#include <QFile>
#include <QSettings>
#include <QVariantMap>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace quorel {

namespace {

// Networks of the compact kind (a few MB of weights) run about ten times faster than the large
// ones that back the other catalog entries.
bool isCompactModel(const QString &modelId)
{
    return modelId.startsWith(QLatin1String("upscayl-lite")) || modelId.startsWith(QLatin1String("realesr-animevideov3"));
}

// Built-in figures, measured on a 2-core x86-64 (the upscaler on llvmpipe, its processor-only
// Vulkan device) and on a mid-range GPU; they only stand until this machine has finished an item
// of the kind. The resizer overlaps reading the next source with writing the current result,
// hence its small fixed cost.
constexpr int kReferenceProcessors = 2;
constexpr double kResizeSecondsPerMegapixel = 0.009;
constexpr double kResizeSecondsPerItem = 0.003;
constexpr double kAIProcessorSecondsPerMegapixel = 500.0; // large network on llvmpipe
constexpr double kAIGpuSecondsPerMegapixel = 0.5;         // large network on a GPU
constexpr double kCompactModelSpeedup = 9.0;
constexpr double kAIProcessorSecondsPerItem = 4.0; // starting the upscaler, loading the network
constexpr double kAIGpuSecondsPerItem = 0.5;

// Our own engine, measured on 2 cores of the build machine: a 320×240 source enlarged 4x, the
// whole item, in bfloat16 and in single precision. The large network was timed in bfloat16 only;
// its single-precision figure is the compact one's ratio applied to it. Its network loads in a
// fraction of a second, most of which more cores do not shorten; the network itself spreads
// over every core.
struct ProcessorEngineItem {
    double bfloat16Seconds;
    double float32Seconds;
};
constexpr ProcessorEngineItem kProcessorEngineCompact{1.0, 1.2};
constexpr ProcessorEngineItem kProcessorEngineLarge{4.3, 4.3 * 1.2};
constexpr double kProcessorEngineMeasuredWorkMegapixels = 320 * 240 * 16 / 1e6;
constexpr double kProcessorEngineSecondsPerItem = 0.2;
constexpr double kProcessorEngineSerialShare = 0.1;
constexpr double kProcessorEngineItemSerialShare = 0.5;

// How much of each processor figure more cores do not shorten. The resampler runs on every core,
// but an item's decoding and encoding on one each, and its fixed cost is a few processes handing
// it on, more when it replaces an earlier output (both measured on 2 to 15 cores); llvmpipe spreads the network over every core, while
// starting the upscaler and compiling its shaders mostly does not.
constexpr double kResizeSerialShare = 0.2;
constexpr double kResizeItemSerialShare = 0.45;
constexpr double kAIProcessorSerialShare = 0.1;
constexpr double kAIProcessorItemSerialShare = 0.5;
// llvmpipe starts no more rendering threads than this.
constexpr int kLlvmpipeMaxThreads = 16;

// A figure moves this far towards each new measurement once it has one: quick enough to follow a
// change of machine load, slow enough that one odd image does not swing it.
constexpr double kLearningWeight = 0.3;

// Bytes an output pixel takes in a lossless format; photographs, not flat artwork.
double losslessBytesPerPixel(codec::EncoderType encoder)
{
    switch (encoder) {
    case codec::EncoderType::png: return 1.4; // an enlargement is smoother than its source
    case codec::EncoderType::tiff: return 3.0;
    case codec::EncoderType::bmp: return 3.0;
    case codec::EncoderType::gif: return 0.7;
    case codec::EncoderType::jpeg:
    case codec::EncoderType::heic: break;
    }
    return 1.4;
}

// JPEG of a photograph by quality (0 … 1): about 0.75 bytes a pixel at 100, 0.18 at 90, 0.07 at 80;
// HEIC takes about half of it.
double lossyBytesPerPixel(codec::EncoderType encoder, double quality)
{
    const double q = std::clamp(quality, 0.0, 1.0);
    const double jpeg = 0.05 + 0.70 * std::pow(q, 16.0);
    return encoder == codec::EncoderType::heic ? jpeg * 0.5 : jpeg;
}

QVariantMap toVariantMap(const QHash<QString, double> &figures)
{
    QVariantMap map;
    for (auto it = figures.cbegin(); it != figures.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

QHash<QString, double> fromVariantMap(const QVariantMap &map)
{
    QHash<QString, double> figures;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        bool ok = false;
        const double value = it.value().toDouble(&ok);
        // A damaged or foreign entry is dropped; the built-in figure stands in for it.
        if (ok && std::isfinite(value) && value > 0)
            figures.insert(it.key(), value);
    }
    return figures;
}

void learn(QHash<QString, double> &figures, const QString &key, double measured)
{
    if (!std::isfinite(measured) || measured <= 0)
        return;
    const auto found = figures.find(key);
    if (found == figures.end())
        figures.insert(key, measured);
    else
        *found += kLearningWeight * (measured - *found);
}

double qualityOf(const codec::ImageFormat *format, double compression)
{
    const double c = std::clamp(compression, 0.0, 100.0) / 100.0;
    return 1.0 - c * (1.0 - format->lowestQuality);
}

// A built-in figure of the reference machine on `processors` cores.
double onCores(double referenceFigure, double serialShare, int processors)
{
    return referenceFigure * (serialShare + (1 - serialShare) * double(kReferenceProcessors) / double(processors));
}

// The processor quota of this process's control group and of every group above it (cgroup v2's
// cpu.max, "QUOTA PERIOD" or "max PERIOD"), in whole cores; none when there is none.
std::optional<int> cgroupProcessorQuota()
{
    QFile membership(QStringLiteral("/proc/self/cgroup"));
    if (!membership.open(QIODevice::ReadOnly))
        return std::nullopt;
    QString group;
    for (const QByteArray &line : membership.readAll().split('\n')) {
        if (line.startsWith("0::"))
            group = QString::fromUtf8(line.mid(3));
    }
    if (group.isEmpty())
        return std::nullopt;
    std::optional<int> quota;
    for (;;) {
        QFile limit(QStringLiteral("/sys/fs/cgroup") + (group == QLatin1String("/") ? QString() : group)
                    + QStringLiteral("/cpu.max"));
        if (limit.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> fields = limit.readAll().simplified().split(' ');
            bool quotaOk = false;
            bool periodOk = false;
            const double allowed = fields.value(0).toDouble(&quotaOk);
            const double period = fields.value(1).toDouble(&periodOk);
            if (quotaOk && periodOk && allowed > 0 && period > 0) {
                const int cores = std::max(1, int(std::ceil(allowed / period)));
                quota = quota ? std::min(*quota, cores) : cores;
            }
        }
        if (group == QLatin1String("/") || group.isEmpty())
            break;
        group = group.left(std::max<qsizetype>(group.lastIndexOf(QLatin1Char('/')), 1));
    }
    return quota;
}

} // namespace

int EstimateRates::llvmpipeThreads() const
{
    return std::min(m_processors, kLlvmpipeMaxThreads);
}

EstimateRates::EstimateRates(int processors, bool bfloat16)
    : m_processors(std::max(1, processors))
    , m_bfloat16(bfloat16)
{
}

int EstimateRates::processorsForJobs()
{
    static const int count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
        if (cores <= 0)
            cores = kReferenceProcessors;
        if (const std::optional<int> quota = cgroupProcessorQuota())
            cores = std::min(cores, *quota);
        return std::max(1, cores);
    }();
    return count;
}

EstimateRates EstimateRates::load(QSettings &settings)
{
    const QVariantMap stored = settings.value(QLatin1String(kSettingsKey)).toMap();
    EstimateRates rates;
    rates.m_secondsPerWorkMegapixel = fromVariantMap(stored.value(QStringLiteral("secondsPerWorkMegapixel")).toMap());
    rates.m_bytesPerPixel = fromVariantMap(stored.value(QStringLiteral("bytesPerPixel")).toMap());
    return rates;
}

void EstimateRates::save(QSettings &settings) const
{
    settings.setValue(QLatin1String(kSettingsKey),
                      QVariantMap{{QStringLiteral("secondsPerWorkMegapixel"), toVariantMap(m_secondsPerWorkMegapixel)},
                                  {QStringLiteral("bytesPerPixel"), toVariantMap(m_bytesPerPixel)}});
}

QString EstimateRates::timeKey(const JobSettings &settings, const QString &device, AIHardware hardware)
{
    if (settings.mode == ProcessingMode::precisionResize)
        return QStringLiteral("resize");
    const QString mode = settings.mode == ProcessingMode::hybrid ? QStringLiteral("hybrid") : QStringLiteral("ai");
    return mode + QLatin1Char(':') + selectedModel(settings).id + QLatin1Char(':')
           + (hardware == AIHardware::processorEngine ? QStringLiteral("processor") : device);
}

QString EstimateRates::sizeKey(const QString &extension, double compression)
{
    const codec::ImageFormat *format = codec::imageFormatForExtension(extension);
    const QString name = format ? QString::fromLatin1(format->extensions[0]) : extension.toLower();
    if (!format || format->lowestQuality <= 0)
        return name;
    // Lossy files grow steeply with quality: each tenth of the setting is its own figure.
    return name + QStringLiteral(":q") + QString::number(int(std::lround(qualityOf(format, compression) * 10)) * 10);
}

double EstimateRates::secondsPerWorkMegapixel(const JobSettings &settings, const QString &device,
                                              AIHardware hardware) const
{
    if (const auto found = m_secondsPerWorkMegapixel.constFind(timeKey(settings, device, hardware));
        found != m_secondsPerWorkMegapixel.cend())
        return *found;
    if (settings.mode == ProcessingMode::precisionResize)
        return onCores(kResizeSecondsPerMegapixel, kResizeSerialShare, m_processors);
    const bool compact = isCompactModel(selectedModel(settings).id);
    switch (hardware) {
    case AIHardware::processorEngine: {
        const ProcessorEngineItem &item = compact ? kProcessorEngineCompact : kProcessorEngineLarge;
        const double seconds = m_bfloat16 ? item.bfloat16Seconds : item.float32Seconds;
        const double reference = (seconds - kProcessorEngineSecondsPerItem) / kProcessorEngineMeasuredWorkMegapixels;
        return onCores(reference, kProcessorEngineSerialShare, m_processors);
    }
    case AIHardware::vulkanOnProcessor: {
        const double large = onCores(kAIProcessorSecondsPerMegapixel, kAIProcessorSerialShare, llvmpipeThreads());
        return compact ? large / kCompactModelSpeedup : large;
    }
    case AIHardware::gpu:
        break;
    }
    return compact ? kAIGpuSecondsPerMegapixel / kCompactModelSpeedup : kAIGpuSecondsPerMegapixel;
}

double EstimateRates::secondsPerItem(const JobSettings &settings, AIHardware hardware) const
{
    if (settings.mode == ProcessingMode::precisionResize)
        return onCores(kResizeSecondsPerItem, kResizeItemSerialShare, m_processors);
    switch (hardware) {
    case AIHardware::processorEngine:
        return onCores(kProcessorEngineSecondsPerItem, kProcessorEngineItemSerialShare, m_processors);
    case AIHardware::vulkanOnProcessor:
        return onCores(kAIProcessorSecondsPerItem, kAIProcessorItemSerialShare, llvmpipeThreads());
    case AIHardware::gpu:
        break;
    }
    return kAIGpuSecondsPerItem;
}

double EstimateRates::bytesPerPixel(const QString &extension, double compression) const
{
    if (const auto found = m_bytesPerPixel.constFind(sizeKey(extension, compression)); found != m_bytesPerPixel.cend())
        return *found;
    const codec::ImageFormat *format = codec::imageFormatForExtension(extension);
    if (!format)
        return losslessBytesPerPixel(codec::EncoderType::png);
    if (format->lowestQuality > 0)
        return lossyBytesPerPixel(format->encoder, qualityOf(format, compression));
    return losslessBytesPerPixel(format->encoder);
}

void EstimateRates::record(const JobSettings &settings, const QString &device, AIHardware hardware,
                           double workMegapixels, double seconds, const QString &extension, double compression,
                           double outputPixels, qint64 outputBytes)
{
    if (workMegapixels > 0 && seconds > 0) {
        // The fixed start is not part of the rate; a job quicker than it says nothing about the rate.
        const double working = seconds - secondsPerItem(settings, hardware);
        if (working > 0)
            learn(m_secondsPerWorkMegapixel, timeKey(settings, device, hardware), working / workMegapixels);
    }
    if (outputPixels > 0 && outputBytes > 0)
        learn(m_bytesPerPixel, sizeKey(extension, compression), double(outputBytes) / outputPixels);
}

} // namespace quorel
