#pragma once

#include "codec/ImageFormat.h"
#include "resample/Resample.h"

#include <QString>

#include <array>
#include <optional>

namespace quorel {

// The option enumerations. `title` is what a picker shows and the identifier it stores;
// `allCases` lists the cases in the order pickers show them.

enum class ProcessingMode { aiUpscale, precisionResize, hybrid };
enum class ResizeFilter { automatic, mitchell, catmullrom, cubicbspline, triangle, box, pointsample };
enum class ResizeDimensionMode { fitDimensions, targetWidth, percentage };
enum class OutputDestination { sameFolder, customFolder };
// What of the source's metadata goes into the output.
enum class MetadataPolicy { keep, noLocation, strip };

// Which engine runs the AI passes: the upscaler on a Vulkan device, or our own on the processor.
// Automatic takes the processor where the upscaler's device would be a CPU or there is none.
enum class AIEngine { automatic, gpu, processor };

QString title(ProcessingMode mode);
QString title(OutputFormat format);
QString title(ResizeDimensionMode mode);
QString title(OutputDestination destination);
QString title(MetadataPolicy policy);

// Everything that names a metadata choice, one row each, in picker order.
struct MetadataPolicyRow {
    MetadataPolicy policy;
    const char *name;  // what --metadata takes
    const char *title; // what the side bar shows
};
inline constexpr MetadataPolicyRow kMetadataPolicies[] = {
        {MetadataPolicy::keep, "keep", "Keep"},
        {MetadataPolicy::noLocation, "no-location", "No Location"},
        {MetadataPolicy::strip, "strip", "Strip"},
};

// Everything that names or runs a filter choice, one row each, in picker order.
struct ResizeFilterRow {
    ResizeFilter filter;
    const char *name;                // the upscaler's argument and what --filter takes
    const char *displayName;         // what the side bar shows
    quorel::resample::Filter kernel; // what our resampler runs
};
inline constexpr ResizeFilterRow kResizeFilters[] = {
        {ResizeFilter::automatic, "default", "Auto (Recommended)", quorel::resample::Filter::lanczos3},
        {ResizeFilter::mitchell, "mitchell", "Mitchell-Netravali (Sharp)", quorel::resample::Filter::mitchell},
        {ResizeFilter::catmullrom, "catmullrom", "Catmull-Rom (Smooth Spline)", quorel::resample::Filter::catmullRom},
        {ResizeFilter::cubicbspline, "cubicbspline", "Cubic B-Spline (Soft)", quorel::resample::Filter::cubicBSpline},
        {ResizeFilter::triangle, "triangle", "Bilinear (Triangle)", quorel::resample::Filter::triangle},
        {ResizeFilter::box, "box", "Box (Trapezoid)", quorel::resample::Filter::box},
        {ResizeFilter::pointsample, "pointsample", "Nearest Neighbor (Point)", quorel::resample::Filter::nearest},
};
const ResizeFilterRow &filterRow(ResizeFilter filter);

// Everything that names an engine choice, one row each, in picker order.
struct AIEngineRow {
    AIEngine engine;
    const char *name;  // what --ai-engine takes
    const char *title; // what the side bar shows
};
inline constexpr AIEngineRow kAIEngines[] = {
        {AIEngine::automatic, "auto", "Automatic"},
        {AIEngine::gpu, "gpu", "GPU"},
        {AIEngine::processor, "cpu", "Processor"},
};
QString title(AIEngine engine);
// The engine that runs: GPU or processor, never automatic. Automatic takes the processor when the
// upscaler would compute on it anyway (its device is a CPU device, or there is none).
AIEngine resolvedAIEngine(AIEngine choice, bool upscalerComputesOnProcessor);
// The filter of a name, exactly as the table spells it.
std::optional<ResizeFilter> filterNamed(const QString &name);

template <typename E> struct EnumCases;
template <> struct EnumCases<ProcessingMode> {
    static constexpr std::array all{ProcessingMode::aiUpscale, ProcessingMode::precisionResize, ProcessingMode::hybrid};
};
// The format table's choices in its order, then "same as input".
template <> struct EnumCases<OutputFormat> {
    static constexpr std::size_t kTableChoices = [] {
        std::size_t count = 0;
        for (const quorel::codec::ImageFormat &format : quorel::codec::kImageFormats)
            count += format.choice.has_value();
        return count;
    }();
    static constexpr auto all = [] {
        std::array<OutputFormat, kTableChoices + 1> formats{};
        std::size_t i = 0;
        for (const quorel::codec::ImageFormat &format : quorel::codec::kImageFormats) {
            if (format.choice)
                formats[i++] = *format.choice;
        }
        formats[i] = OutputFormat::sameAsInput;
        return formats;
    }();
};
template <> struct EnumCases<ResizeFilter> {
    static constexpr auto all = [] {
        std::array<ResizeFilter, std::size(kResizeFilters)> filters{};
        for (std::size_t i = 0; i < filters.size(); ++i)
            filters[i] = kResizeFilters[i].filter;
        return filters;
    }();
};
template <> struct EnumCases<ResizeDimensionMode> {
    static constexpr std::array all{ResizeDimensionMode::fitDimensions, ResizeDimensionMode::targetWidth,
                                    ResizeDimensionMode::percentage};
};
template <> struct EnumCases<OutputDestination> {
    static constexpr std::array all{OutputDestination::sameFolder, OutputDestination::customFolder};
};
template <> struct EnumCases<MetadataPolicy> {
    static constexpr auto all = [] {
        std::array<MetadataPolicy, std::size(kMetadataPolicies)> policies{};
        for (std::size_t i = 0; i < policies.size(); ++i)
            policies[i] = kMetadataPolicies[i].policy;
        return policies;
    }();
};

template <> struct EnumCases<AIEngine> {
    static constexpr std::array all{AIEngine::automatic, AIEngine::gpu, AIEngine::processor};
};

template <typename E> constexpr const auto &allCases()
{
    return EnumCases<E>::all;
}

// Exact, case-sensitive match of a title; any other string gives no value.
template <typename E> std::optional<E> enumFromTitle(const QString &text)
{
    for (E value : allCases<E>()) {
        if (title(value) == text)
            return value;
    }
    return std::nullopt;
}

QString shortTitle(ProcessingMode mode);
QString iconName(ProcessingMode mode);
QString subtitle(ProcessingMode mode);
QString shortTitle(OutputFormat format);

// Extension (lower case, no dot) of the file an output format produces for a source in a mode.
// The precision resizer writes what the format's row says instead of a format it cannot write.
QString resolvedExtension(OutputFormat format, const QString &sourceExtension, ProcessingMode mode);

} // namespace quorel
