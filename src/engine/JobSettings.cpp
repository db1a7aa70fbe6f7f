/*
 * Turns command-line text into checked option values and builds the word lists that help and error
 * messages show, and also prepares settings for a job by looking up its model and clamping its
 * resize numbers. The parsers return no value for input they refuse, and the option rows that call
 * them then answer with a description of what is accepted.
 */
#include "engine/JobSettings.h"

#include <QRegularExpression>

#include <algorithm>

namespace quorel {

UpscaleModel selectedModel(const JobSettings &settings)
{
    const QList<UpscaleModel> &models = UpscaleModel::allModels();
    const auto it = std::find_if(models.begin(), models.end(),
                                 [&](const UpscaleModel &model) { return model.id == settings.selectedModelId; });
    return it != models.end() ? *it : UpscaleModel::standard;
}

void sanitizeNumericInputs(JobSettings &settings)
{
    // All three are clamped whatever the resize mode, so a width of 0 becomes 1 and 40000 becomes
    // 32768; the AI scale and the compression pass through unchanged.
    settings.targetWidth =
            std::clamp(settings.targetWidth, JobSettings::kMinTargetSidePx, JobSettings::kMaxTargetSidePx);
    settings.targetHeight =
            std::clamp(settings.targetHeight, JobSettings::kMinTargetSidePx, JobSettings::kMaxTargetSidePx);
    settings.percentageScale =
            std::clamp(settings.percentageScale, JobSettings::kMinPercentage, JobSettings::kMaxPercentage);
}

namespace CommandLineValues {

std::optional<qint64> integerIn(const QString &text, qint64 low, qint64 high)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // The conversion also fails for empty text, trailing letters as in "12px" and numbers beyond
    // 64 bits.
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

std::optional<std::pair<qint64, qint64>> boxIn(const QString &text, qint64 low, qint64 high)
{
    // Digits only, so signs and spaces are refused here; a digit run too long for 64 bits still
    // matches and is refused by integerIn.
    static const QRegularExpression box(QStringLiteral("^([0-9]+)[xX]([0-9]+)$"));
    const QRegularExpressionMatch match = box.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const auto width = integerIn(match.captured(1), low, high);
    const auto height = integerIn(match.captured(2), low, high);
    if (!width || !height)
        return std::nullopt;
    return std::pair{*width, *height};
}

QString alternatives(const QStringList &names)
{
    // An empty list must stop here, since last() needs an element.
    if (names.size() < 2)
        return names.join(QString());
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" or ") + names.last();
}

QStringList modeNames()
{
    QStringList names;
    for (const auto &[name, mode] : kModeNames)
        names << QString::fromLatin1(name);
    return names;
}

QStringList modelIds()
{
    QStringList ids;
    for (const UpscaleModel &model : UpscaleModel::allModels())
        ids << model.id;
    return ids;
}

// The command-line names of a table's rows.
template <typename Rows> QStringList rowNames(const Rows &rows)
{
    QStringList names;
    for (const auto &row : rows)
        names << QString::fromLatin1(row.name);
    return names;
}

QStringList filterNames()
{
    return rowNames(kResizeFilters);
}

QStringList formatNames()
{
    QStringList names;
    for (OutputFormat format : allCases<OutputFormat>()) {
        // A choice without a table row is listed as "auto", the word the format flag tests for
        // before it looks up extensions.
        const quorel::codec::ImageFormat *row = quorel::codec::imageFormatForChoice(format);
        names << (row ? QString::fromLatin1(row->extensions[0]) : QStringLiteral("auto"));
    }
    return names;
}

QStringList metadataNames()
{
    return rowNames(kMetadataPolicies);
}

QStringList aiEngineNames()
{
    return rowNames(kAIEngines);
}

} // namespace CommandLineValues

} // namespace quorel
