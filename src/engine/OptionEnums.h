#pragma once

#include <QString>

#include <array>
#include <optional>

// String-valued option enumerations. The raw value doubles as the display title and as the
// identifier a picker stores; `allCases` lists the cases in the order pickers show them.

enum class ProcessingMode { aiUpscale, precisionResize, hybrid };
enum class OutputFormat { png, jpg, webp, sameAsInput };
enum class ResizeFilter { automatic, mitchell, catmullrom, cubicbspline, triangle, box, pointsample };
enum class ResizeDimensionMode { fitDimensions, targetWidth, percentage };
enum class OutputDestination { sameFolder, customFolder };

QString rawValue(ProcessingMode mode);
QString rawValue(OutputFormat format);
QString rawValue(ResizeFilter filter);
QString rawValue(ResizeDimensionMode mode);
QString rawValue(OutputDestination destination);

template <typename E> struct EnumCases;
template <> struct EnumCases<ProcessingMode> {
    static constexpr std::array all{ProcessingMode::aiUpscale, ProcessingMode::precisionResize, ProcessingMode::hybrid};
};
template <> struct EnumCases<OutputFormat> {
    static constexpr std::array all{OutputFormat::png, OutputFormat::jpg, OutputFormat::webp,
                                    OutputFormat::sameAsInput};
};
template <> struct EnumCases<ResizeFilter> {
    static constexpr std::array all{ResizeFilter::automatic, ResizeFilter::mitchell,   ResizeFilter::catmullrom,
                                    ResizeFilter::cubicbspline, ResizeFilter::triangle, ResizeFilter::box,
                                    ResizeFilter::pointsample};
};
template <> struct EnumCases<ResizeDimensionMode> {
    static constexpr std::array all{ResizeDimensionMode::fitDimensions, ResizeDimensionMode::targetWidth,
                                    ResizeDimensionMode::percentage};
};
template <> struct EnumCases<OutputDestination> {
    static constexpr std::array all{OutputDestination::sameFolder, OutputDestination::customFolder};
};

template <typename E> constexpr const auto &allCases()
{
    return EnumCases<E>::all;
}

// Exact, case-sensitive match of a raw value; any other string gives no value.
template <typename E> std::optional<E> enumFromRawValue(const QString &raw)
{
    for (E value : allCases<E>()) {
        if (rawValue(value) == raw)
            return value;
    }
    return std::nullopt;
}

QString shortTitle(ProcessingMode mode);
QString iconName(ProcessingMode mode);
QString subtitle(ProcessingMode mode);
QString shortTitle(OutputFormat format);
QString displayName(ResizeFilter filter);

// Extension (lower case, no dot) of the file an output format produces for a source in a mode.
// The precision resizer has no WebP encoder, so WebP requests become PNG there.
QString resolvedExtension(OutputFormat format, const QString &sourceExtension, ProcessingMode mode);
