/*
 * Turns option values into the texts shown for them, and finds filters, engines and file
 * extensions from the choices made. Formats, metadata policies, AI engines and filters are looked
 * up in tables, so a new row there needs no change in the lookups here; the other options are
 * spelled out in switches. The title texts also serve as identifiers that enumFromTitle compares
 * exactly, so rewording one makes a previously stored choice unreadable.
 */
#include "engine/OptionEnums.h"

namespace quorel {

QString title(ProcessingMode mode)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a mode is added. The empty string after the switch is reached only by a value outside
    // the enumeration.
    switch (mode) {
    case ProcessingMode::aiUpscale: return QStringLiteral("AI Super-Resolution");
    case ProcessingMode::precisionResize: return QStringLiteral("Precision Resizer");
    case ProcessingMode::hybrid: return QStringLiteral("AI Upscale + Fit");
    }
    return {};
}

QString title(OutputFormat format)
{
    // A choice without a table row, such as same as input, gives null and takes the fixed text.
    const quorel::codec::ImageFormat *row = quorel::codec::imageFormatForChoice(format);
    return row ? QString::fromLatin1(row->choiceTitle) : QStringLiteral("Auto (Original)");
}

QString title(ResizeDimensionMode mode)
{
    switch (mode) {
    // The multiplication sign is part of the identifier: a stored text with a plain x would not
    // match.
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

QString title(MetadataPolicy policy)
{
    for (const MetadataPolicyRow &row : kMetadataPolicies) {
        if (row.policy == policy)
            return QString::fromLatin1(row.title);
    }
    return {};
}

QString title(AIEngine engine)
{
    for (const AIEngineRow &row : kAIEngines) {
        if (row.engine == engine)
            return QString::fromLatin1(row.title);
    }
    return {};
}

AIEngine resolvedAIEngine(AIEngine choice, bool upscalerComputesOnProcessor)
{
    // Only automatic looks at the flag. An explicit gpu stays gpu even when the upscaler would
    // compute on the processor.
    if (choice == AIEngine::automatic)
        return upscalerComputesOnProcessor ? AIEngine::processor : AIEngine::gpu;
    return choice;
}

// enumFromTitle does not read the short titles, so they can be reworded without affecting stored
// choices.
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
    const quorel::codec::ImageFormat *row = quorel::codec::imageFormatForChoice(format);
    return row ? QString::fromLatin1(row->choiceTitle) : QStringLiteral("Auto");
}

const ResizeFilterRow &filterRow(ResizeFilter filter)
{
    for (const ResizeFilterRow &row : kResizeFilters) {
        if (row.filter == filter)
            return row;
    }
    // A value missing from the table falls back to the first row, automatic, which runs lanczos3.
    // The reference stays valid because the table lives as long as the program.
    return kResizeFilters[0];
}

std::optional<ResizeFilter> filterNamed(const QString &name)
{
    for (const ResizeFilterRow &row : kResizeFilters) {
        // The match is case-sensitive and uses the name column: "box" is found, "Box" is not, and
        // automatic is found as "default".
        if (name == QLatin1String(row.name))
            return row.filter;
    }
    return std::nullopt;
}

QString resolvedExtension(OutputFormat format, const QString &sourceExtension, ProcessingMode mode)
{
    const bool resizer = mode == ProcessingMode::precisionResize;
    const quorel::codec::ImageFormat *chosen = quorel::codec::imageFormatForChoice(format);
    // "Same as input" keeps the source's own spelling of its extension, known to the table or not.
    const QString source = sourceExtension.toLower();
    // With neither a chosen format nor a source extension there is nothing to go by, so png is the
    // answer in every mode.
    if (!chosen && source.isEmpty())
        return QStringLiteral("png");
    const quorel::codec::ImageFormat *row = chosen ? chosen : quorel::codec::imageFormatForExtension(source);
    // The row is null for a source extension the table does not know, and that extension then
    // passes through. Hybrid does not count as the resizer here, so it keeps the format's usual
    // extension.
    if (resizer && row && row->precisionExtension)
        return QString::fromLatin1(row->precisionExtension);
    // A chosen format gives its row's first extension. With same as input, a source "JPEG" in an
    // AI mode gives "jpeg", whatever its row lists first.
    return chosen ? QString::fromLatin1(chosen->extensions[0]) : source;
}

} // namespace quorel
