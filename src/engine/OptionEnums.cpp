#include "engine/OptionEnums.h"

namespace quorel {

QString title(ProcessingMode mode)
{
    switch (mode) {
    case ProcessingMode::aiUpscale: return QStringLiteral("AI Super-Resolution");
    case ProcessingMode::precisionResize: return QStringLiteral("Precision Resizer");
    case ProcessingMode::hybrid: return QStringLiteral("AI Upscale + Fit");
    }
    return {};
}

QString title(OutputFormat format)
{
    switch (format) {
    case OutputFormat::png: return QStringLiteral("PNG");
    case OutputFormat::jpg: return QStringLiteral("JPEG");
    case OutputFormat::webp: return QStringLiteral("WEBP");
    case OutputFormat::sameAsInput: return QStringLiteral("Auto (Original)");
    }
    return {};
}

QString title(ResizeDimensionMode mode)
{
    switch (mode) {
    case ResizeDimensionMode::fitDimensions: return QStringLiteral("Exact Width \u00D7 Height");
    case ResizeDimensionMode::targetWidth: return QStringLiteral("Width Only (Aspect Ratio)");
    case ResizeDimensionMode::percentage: return QStringLiteral("Percentage Scale");
    }
    return {};
}

QString title(OutputDestination destination)
{
    switch (destination) {
    case OutputDestination::sameFolder: return QStringLiteral("Same folder as input");
    case OutputDestination::customFolder: return QStringLiteral("Custom folder");
    }
    return {};
}

QString shortTitle(ProcessingMode mode)
{
    switch (mode) {
    case ProcessingMode::aiUpscale: return QStringLiteral("AI Upscale");
    case ProcessingMode::precisionResize: return QStringLiteral("Resize");
    case ProcessingMode::hybrid: return QStringLiteral("AI + Fit");
    }
    return {};
}

QString iconName(ProcessingMode mode)
{
    switch (mode) {
    case ProcessingMode::aiUpscale: return QStringLiteral("sparkles");
    case ProcessingMode::precisionResize: return QStringLiteral("aspectratio");
    case ProcessingMode::hybrid: return QStringLiteral("wand.and.stars");
    }
    return {};
}

QString subtitle(ProcessingMode mode)
{
    switch (mode) {
    case ProcessingMode::aiUpscale: return QStringLiteral("Deep learning neural network enhancement");
    case ProcessingMode::precisionResize: return QStringLiteral("Mathematical resampling algorithms");
    case ProcessingMode::hybrid: return QStringLiteral("AI reconstruction then fit to target canvas");
    }
    return {};
}

QString shortTitle(OutputFormat format)
{
    switch (format) {
    case OutputFormat::png: return QStringLiteral("PNG");
    case OutputFormat::jpg: return QStringLiteral("JPEG");
    case OutputFormat::webp: return QStringLiteral("WEBP");
    case OutputFormat::sameAsInput: return QStringLiteral("Auto");
    }
    return {};
}

const ResizeFilterRow &filterRow(ResizeFilter filter)
{
    for (const ResizeFilterRow &row : kResizeFilters) {
        if (row.filter == filter)
            return row;
    }
    return kResizeFilters[0];
}

std::optional<ResizeFilter> filterNamed(const QString &name)
{
    for (const ResizeFilterRow &row : kResizeFilters) {
        if (name == QLatin1String(row.name))
            return row.filter;
    }
    return std::nullopt;
}

QString resolvedExtension(OutputFormat format, const QString &sourceExtension, ProcessingMode mode)
{
    const bool resizer = mode == ProcessingMode::precisionResize;
    switch (format) {
    case OutputFormat::png: return QStringLiteral("png");
    case OutputFormat::jpg: return QStringLiteral("jpg");
    case OutputFormat::webp: return resizer ? QStringLiteral("png") : QStringLiteral("webp");
    case OutputFormat::sameAsInput: {
        const QString source = sourceExtension.toLower();
        if (source.isEmpty() || (resizer && source == QLatin1String("webp")))
            return QStringLiteral("png");
        return source;
    }
    }
    return QStringLiteral("png");
}

} // namespace quorel
