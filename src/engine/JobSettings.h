#pragma once

#include "engine/OptionEnums.h"
#include "engine/UpscaleModel.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

namespace quorel {

// Names one option of a job; a change notification carries it.
enum class OptionKey {
    mode,
    selectedModelId,
    scaleFactor,
    doubleUpscale,
    enableTTA,
    resizeDimensionMode,
    targetWidth,
    targetHeight,
    percentageScale,
    resampleFilter,
    maintainAspectRatio,
    outputFormat,
    compressionQuality,
    outputDestination,
    customFolderPath,
    overwriteExisting,
    fileSuffix,
    gpuId,
    threadConfig,
    metadata,
    aiEngine,
    count // not an option: how many there are
};

// What a job is asked to make: every choice of the side bar or the command line that reaches the
// engine, and nothing of the window. A worker takes a copy when an item starts. Each field is
// declared once more below, with how the command line sets it. No field is ever saved: every
// launch starts from these defaults.
struct JobSettings {
    ProcessingMode mode = ProcessingMode::aiUpscale;
    QString selectedModelId = UpscaleModel::standard.id;
    qint64 scaleFactor = 4;
    bool doubleUpscale = false;
    bool enableTTA = false;
    ResizeDimensionMode resizeDimensionMode = ResizeDimensionMode::fitDimensions;
    qint64 targetWidth = 1920;
    qint64 targetHeight = 1080;
    qint64 percentageScale = 200;
    ResizeFilter resampleFilter = ResizeFilter::automatic;
    bool maintainAspectRatio = true;
    OutputFormat outputFormat = OutputFormat::png;
    double compressionQuality = 0.0;
    OutputDestination outputDestination = OutputDestination::sameFolder;
    QString customFolderPath = QString();
    bool overwriteExisting = false;
    QString fileSuffix = QStringLiteral("_enhanced");
    QString gpuId = QStringLiteral("auto");
    QString threadConfig = QStringLiteral("1:2:2");
    MetadataPolicy metadata = MetadataPolicy::keep;
    AIEngine aiEngine = AIEngine::automatic;

    static constexpr qint64 kMinTargetSidePx = 1;
    static constexpr qint64 kMaxTargetSidePx = 32768;
    static constexpr qint64 kMinPercentage = 10;
    static constexpr qint64 kMaxPercentage = 1000;
    static constexpr qint64 kMinScale = 2;
    static constexpr qint64 kMaxScale = 4;
    static constexpr qint64 kMaxCompression = 100;

    friend bool operator==(const JobSettings &, const JobSettings &) = default;
};

// A typed handle on one option: what a view sets through, what a change names.
template <typename T> struct JobOption {
    OptionKey key;
    T JobSettings::*field;
    const char *name = nullptr; // what a saved copy of the settings calls it; never renamed
};

namespace JobOptions {
inline constexpr JobOption<ProcessingMode> mode{OptionKey::mode, &JobSettings::mode, "mode"};
inline constexpr JobOption<QString> selectedModelId{OptionKey::selectedModelId, &JobSettings::selectedModelId, "selectedModelId"};
inline constexpr JobOption<qint64> scaleFactor{OptionKey::scaleFactor, &JobSettings::scaleFactor, "scaleFactor"};
inline constexpr JobOption<bool> doubleUpscale{OptionKey::doubleUpscale, &JobSettings::doubleUpscale, "doubleUpscale"};
inline constexpr JobOption<bool> enableTTA{OptionKey::enableTTA, &JobSettings::enableTTA, "enableTTA"};
inline constexpr JobOption<ResizeDimensionMode> resizeDimensionMode{OptionKey::resizeDimensionMode,
                                                                    &JobSettings::resizeDimensionMode, "resizeDimensionMode"};
inline constexpr JobOption<qint64> targetWidth{OptionKey::targetWidth, &JobSettings::targetWidth, "targetWidth"};
inline constexpr JobOption<qint64> targetHeight{OptionKey::targetHeight, &JobSettings::targetHeight, "targetHeight"};
inline constexpr JobOption<qint64> percentageScale{OptionKey::percentageScale, &JobSettings::percentageScale, "percentageScale"};
inline constexpr JobOption<ResizeFilter> resampleFilter{OptionKey::resampleFilter, &JobSettings::resampleFilter, "resampleFilter"};
inline constexpr JobOption<bool> maintainAspectRatio{OptionKey::maintainAspectRatio,
                                                     &JobSettings::maintainAspectRatio, "maintainAspectRatio"};
inline constexpr JobOption<OutputFormat> outputFormat{OptionKey::outputFormat, &JobSettings::outputFormat, "outputFormat"};
inline constexpr JobOption<double> compressionQuality{OptionKey::compressionQuality,
                                                      &JobSettings::compressionQuality, "compressionQuality"};
inline constexpr JobOption<OutputDestination> outputDestination{OptionKey::outputDestination,
                                                                &JobSettings::outputDestination, "outputDestination"};
inline constexpr JobOption<QString> customFolderPath{OptionKey::customFolderPath, &JobSettings::customFolderPath, "customFolderPath"};
inline constexpr JobOption<bool> overwriteExisting{OptionKey::overwriteExisting, &JobSettings::overwriteExisting, "overwriteExisting"};
inline constexpr JobOption<QString> fileSuffix{OptionKey::fileSuffix, &JobSettings::fileSuffix, "fileSuffix"};
inline constexpr JobOption<QString> gpuId{OptionKey::gpuId, &JobSettings::gpuId, "gpuId"};
inline constexpr JobOption<QString> threadConfig{OptionKey::threadConfig, &JobSettings::threadConfig, "threadConfig"};
inline constexpr JobOption<MetadataPolicy> metadata{OptionKey::metadata, &JobSettings::metadata, "metadata"};
inline constexpr JobOption<AIEngine> aiEngine{OptionKey::aiEngine, &JobSettings::aiEngine, "aiEngine"};

// Every option, for code that treats them all alike (saving a copy of the settings, say).
inline constexpr auto kAll = std::tuple{
        mode, selectedModelId, scaleFactor, doubleUpscale, enableTTA, resizeDimensionMode, targetWidth,
        targetHeight, percentageScale, resampleFilter, maintainAspectRatio, outputFormat, compressionQuality,
        outputDestination, customFolderPath, overwriteExisting, fileSuffix, gpuId, threadConfig, metadata,
        aiEngine};
} // namespace JobOptions

// The command line's words for the processing modes.
inline constexpr std::pair<const char *, ProcessingMode> kModeNames[] = {
        {"ai", ProcessingMode::aiUpscale},
        {"resize", ProcessingMode::precisionResize},
        {"hybrid", ProcessingMode::hybrid},
};

// Helpers the command-line rows below share.
namespace CommandLineValues {
// A whole number in [low, high], or none.
std::optional<qint64> integerIn(const QString &text, qint64 low, qint64 high);
// "WxH" (either x in any case), each side in [low, high], or none.
std::optional<std::pair<qint64, qint64>> boxIn(const QString &text, qint64 low, qint64 high);
// "a, b or c".
QString alternatives(const QStringList &names);
QStringList modeNames();
QStringList modelIds();
QStringList filterNames();
// The output choices' first extensions, then "auto".
QStringList formatNames();
QStringList metadataNames();
QStringList aiEngineNames();
} // namespace CommandLineValues

enum class CommandLineSection { processing, output };

// How the command line sets an option. Flags are applied in table order whatever their order on
// the command line, so a later row overrides what an earlier one set.
struct CommandLineFlag {
    const char *name = nullptr;      // after "--"; null when the option has no flag
    const char *valueName = nullptr; // null for a switch; "" for the choices joined by "|"
    const char *help = nullptr;      // "%1" stands for the choices joined by ", "
    CommandLineSection section = CommandLineSection::processing;
    const char *exclusiveGroup = nullptr; // flags of one group exclude each other
    QStringList (*choices)() = nullptr;   // the values help and errors name
    // Writes the value (empty for a switch); returns what a value must be when it cannot take this one.
    QString (*apply)(JobSettings &settings, const QString &value) = nullptr;
};

// One row per option with a flag, in the order --help lists them.
struct OptionDeclaration {
    OptionKey key;
    CommandLineFlag flag;
};

inline constexpr OptionDeclaration kOptionDeclarations[] = {
        {OptionKey::mode,
         {"mode", "", "AI upscale (default), precision resize, or AI upscale then fit", CommandLineSection::processing,
          nullptr, &CommandLineValues::modeNames,
          [](JobSettings &s, const QString &value) -> QString {
              for (const auto &[name, mode] : kModeNames) {
                  if (value == QLatin1String(name)) {
                      s.mode = mode;
                      return {};
                  }
              }
              return CommandLineValues::alternatives(CommandLineValues::modeNames());
          }}},
        {OptionKey::selectedModelId,
         {"model", "ID", "AI model (default upscayl-standard-4x); sets the scale to the model's own",
          CommandLineSection::processing, nullptr, nullptr,
          [](JobSettings &s, const QString &value) -> QString {
              for (const UpscaleModel &model : UpscaleModel::allModels()) {
                  if (model.id == value) {
                      s.selectedModelId = model.id;
                      s.scaleFactor = model.baseScale; // --scale, a later row, overrides it
                      return {};
                  }
              }
              return QStringLiteral("one of ") + CommandLineValues::modelIds().join(QStringLiteral(", "));
          }}},
        {OptionKey::scaleFactor,
         {"scale", "N", "AI scale of one pass: 2, 3 or 4", CommandLineSection::processing, nullptr, nullptr,
          [](JobSettings &s, const QString &value) -> QString {
              const auto scale =
                      CommandLineValues::integerIn(value, JobSettings::kMinScale, JobSettings::kMaxScale);
              if (!scale)
                  return QStringLiteral("2, 3 or 4");
              s.scaleFactor = *scale;
              return {};
          }}},
        {OptionKey::doubleUpscale,
         {"double", nullptr, "two AI passes (up to 16x)", CommandLineSection::processing, nullptr, nullptr,
          [](JobSettings &s, const QString &) -> QString {
              s.doubleUpscale = true;
              return {};
          }}},
        {OptionKey::enableTTA,
         {"tta", nullptr, "test-time augmentation in the upscaler", CommandLineSection::processing, nullptr, nullptr,
          [](JobSettings &s, const QString &) -> QString {
              s.enableTTA = true;
              return {};
          }}},
        {OptionKey::aiEngine,
         {"ai-engine", "",
          "AI engine: gpu runs upscayl-bin on Vulkan, cpu our own engine on the processor; auto (default)\n"
          "takes cpu where upscayl-bin's device would be a CPU one (llvmpipe) or there is none, else gpu",
          CommandLineSection::processing, nullptr, &CommandLineValues::aiEngineNames,
          [](JobSettings &s, const QString &value) -> QString {
              for (const AIEngineRow &row : kAIEngines) {
                  if (value == QLatin1String(row.name)) {
                      s.aiEngine = row.engine;
                      return {};
                  }
              }
              return CommandLineValues::alternatives(CommandLineValues::aiEngineNames());
          }}},
        {OptionKey::resizeDimensionMode,
         {"fit", "WxH", "target box (default 1920x1080)", CommandLineSection::processing, "target", nullptr,
          [](JobSettings &s, const QString &value) -> QString {
              const auto box = CommandLineValues::boxIn(value, JobSettings::kMinTargetSidePx,
                                                        JobSettings::kMaxTargetSidePx);
              if (!box)
                  return QStringLiteral("WxH, each 1 to 32768");
              s.resizeDimensionMode = ResizeDimensionMode::fitDimensions;
              s.targetWidth = box->first;
              s.targetHeight = box->second;
              return {};
          }}},
        {OptionKey::maintainAspectRatio,
         {"stretch", nullptr, "fill the --fit box exactly instead of keeping proportions",
          CommandLineSection::processing, nullptr, nullptr,
          [](JobSettings &s, const QString &) -> QString {
              s.maintainAspectRatio = false;
              return {};
          }}},
        {OptionKey::targetWidth,
         {"width", "W", "target width, height from the aspect ratio", CommandLineSection::processing, "target", nullptr,
          [](JobSettings &s, const QString &value) -> QString {
              const auto width =
                      CommandLineValues::integerIn(value, JobSettings::kMinTargetSidePx, JobSettings::kMaxTargetSidePx);
              if (!width)
                  return QStringLiteral("1 to 32768");
              s.resizeDimensionMode = ResizeDimensionMode::targetWidth;
              s.targetWidth = *width;
              return {};
          }}},
        {OptionKey::percentageScale,
         {"percent", "P", "target size in percent (10 to 1000)", CommandLineSection::processing, "target", nullptr,
          [](JobSettings &s, const QString &value) -> QString {
              const auto percent =
                      CommandLineValues::integerIn(value, JobSettings::kMinPercentage, JobSettings::kMaxPercentage);
              if (!percent)
                  return QStringLiteral("10 to 1000");
              s.resizeDimensionMode = ResizeDimensionMode::percentage;
              s.percentageScale = *percent;
              return {};
          }}},
        {OptionKey::resampleFilter,
         {"filter", "NAME", "%1", CommandLineSection::processing, nullptr, &CommandLineValues::filterNames,
          [](JobSettings &s, const QString &value) -> QString {
              const auto filter = filterNamed(value == QLatin1String("auto") ? QStringLiteral("default") : value);
              if (!filter)
                  return CommandLineValues::alternatives(CommandLineValues::filterNames());
              s.resampleFilter = *filter;
              return {};
          }}},
        {OptionKey::outputFormat,
         {"format", "", "output format (default png; auto keeps the source's)", CommandLineSection::output, nullptr,
          &CommandLineValues::formatNames,
          [](JobSettings &s, const QString &value) -> QString {
              if (value == QLatin1String("auto")) {
                  s.outputFormat = OutputFormat::sameAsInput;
                  return {};
              }
              // Any extension of a format the side bar offers names it: "jpeg" is "jpg".
              const quorel::codec::ImageFormat *format = quorel::codec::imageFormatForExtension(value);
              if (!format || !format->choice || value != value.toLower())
                  return CommandLineValues::alternatives(CommandLineValues::formatNames());
              s.outputFormat = *format->choice;
              return {};
          }}},
        {OptionKey::compressionQuality,
         {"compression", "N", "0 (best) to 100 (smallest); JPEG, HEIC and the upscaler", CommandLineSection::output,
          nullptr, nullptr,
          [](JobSettings &s, const QString &value) -> QString {
              const auto compression = CommandLineValues::integerIn(value, 0, JobSettings::kMaxCompression);
              if (!compression)
                  return QStringLiteral("0 to 100");
              s.compressionQuality = double(*compression);
              return {};
          }}},
        {OptionKey::customFolderPath,
         {"output", "DIR", "write into DIR instead of beside each source", CommandLineSection::output, nullptr, nullptr,
          [](JobSettings &s, const QString &value) -> QString {
              if (value.trimmed().isEmpty())
                  return QStringLiteral("a folder");
              s.outputDestination = OutputDestination::customFolder;
              s.customFolderPath = value;
              return {};
          }}},
        {OptionKey::fileSuffix,
         {"suffix", "S", "appended to the file name (default _enhanced)", CommandLineSection::output, nullptr, nullptr,
          [](JobSettings &s, const QString &value) -> QString {
              s.fileSuffix = value;
              return {};
          }}},
        {OptionKey::overwriteExisting,
         {"overwrite", nullptr, "replace existing files instead of numbering new names", CommandLineSection::output,
          nullptr, nullptr,
          [](JobSettings &s, const QString &) -> QString {
              s.overwriteExisting = true;
              return {};
          }}},
        {OptionKey::metadata,
         {"metadata", "", "source EXIF, XMP and IPTC (default keep); colour profile and DPI always stay",
          CommandLineSection::output, nullptr, &CommandLineValues::metadataNames,
          [](JobSettings &s, const QString &value) -> QString {
              for (const MetadataPolicyRow &row : kMetadataPolicies) {
                  if (value == QLatin1String(row.name)) {
                      s.metadata = row.policy;
                      return {};
                  }
              }
              return CommandLineValues::alternatives(CommandLineValues::metadataNames());
          }}},
};

// The catalog entry named by `selectedModelId` (exact match), or the standard model.
UpscaleModel selectedModel(const JobSettings &settings);
// Clamps the resize numbers to what the engine accepts.
void sanitizeNumericInputs(JobSettings &settings);

} // namespace quorel
