#include "cli/CommandLineOptions.h"

#include <QRegularExpression>

namespace quorel {

namespace {

std::optional<qint64> integerIn(const QString &text, qint64 low, qint64 high)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

QString commandLineUsage()
{
    QStringList filterNames;
    for (const ResizeFilterRow &row : kResizeFilters)
        filterNames << QString::fromUtf8(row.name);
    return QStringLiteral(
        "Usage: quorel-resizer-cli [options] FILE|FOLDER...\n"
        "Enlarges or resizes images; folders are scanned recursively.\n"
        "\n"
        "Processing:\n"
        "  --mode ai|resize|hybrid   AI upscale (default), precision resize, or AI upscale then fit\n"
        "  --model ID                AI model (default upscayl-standard-4x); sets the scale to the model's own\n"
        "  --scale N                 AI scale of one pass: 2, 3 or 4\n"
        "  --double                  two AI passes (up to 16x)\n"
        "  --tta                     test-time augmentation in the upscaler\n"
        "  --fit WxH                 target box (default 1920x1080)\n"
        "  --stretch                 fill the --fit box exactly instead of keeping proportions\n"
        "  --width W                 target width, height from the aspect ratio\n"
        "  --percent P               target size in percent (10 to 1000)\n"
        "  --filter NAME             %1\n"
        "Output:\n"
        "  --format png|jpg|webp|auto  output format (default png; auto keeps the source's)\n"
        "  --compression N           0 (best) to 100 (smallest); JPEG, HEIC and the upscaler\n"
        "  --output DIR              write into DIR instead of beside each source\n"
        "  --suffix S                appended to the file name (default _enhanced)\n"
        "  --overwrite               replace existing files instead of numbering new names\n"
        "  --version                 print the version\n"
        "  -h, --help                show this text\n"
        "\n"
        "Prints one progress line per report on standard error and one result line per image on\n"
        "standard output. Exit status: 0 when every image succeeded, 1 when any failed, 2 for a\n"
        "usage error; stopped by a signal, 128 + its number (130 for Ctrl-C, 143 for SIGTERM); 141\n"
        "when standard output was closed. Whatever stops it, the running job is cancelled and\n"
        "cleaned up first.\n")
            .arg(filterNames.join(QStringLiteral(", ")));
}

std::optional<CommandLineRequest> parseCommandLine(const QStringList &arguments, ResizerOptions &options,
                                                   QString &error)
{
    CommandLineRequest request;
    bool scaleGiven = false;
    int targetModes = 0;
    const QSet<QString> valueOptions{"--mode",   "--model",  "--scale",       "--fit",    "--width", "--percent",
                                     "--filter", "--format", "--compression", "--output", "--suffix"};

    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString name = arguments.at(i);
        QString value;
        bool hasValue = false;
        if (name.startsWith(QLatin1String("--")) && name.contains(QLatin1Char('='))) {
            value = name.section(QLatin1Char('='), 1);
            name = name.section(QLatin1Char('='), 0, 0);
            hasValue = true;
        }
        if (name == QLatin1String("--")) {
            request.paths += arguments.mid(i + 1);
            break;
        }
        if (valueOptions.contains(name) && !hasValue) {
            if (i + 1 >= arguments.size()) {
                error = QStringLiteral("%1 needs a value").arg(name);
                return std::nullopt;
            }
            value = arguments.at(++i);
        }
        auto invalid = [&](const QString &what) {
            error = QStringLiteral("invalid value for %1: '%2' (%3)").arg(name, value, what);
            return std::nullopt;
        };

        if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
            request.showHelp = true;
        } else if (name == QLatin1String("--version")) {
            request.showVersion = true;
        } else if (name == QLatin1String("--mode")) {
            if (value == QLatin1String("ai"))
                options.setMode(ProcessingMode::aiUpscale);
            else if (value == QLatin1String("resize"))
                options.setMode(ProcessingMode::precisionResize);
            else if (value == QLatin1String("hybrid"))
                options.setMode(ProcessingMode::hybrid);
            else
                return invalid(QStringLiteral("ai, resize or hybrid"));
        } else if (name == QLatin1String("--model")) {
            const auto &models = UpscaleModel::allModels();
            const auto model = std::find_if(models.begin(), models.end(),
                                            [&](const UpscaleModel &m) { return m.id == value; });
            if (model == models.end()) {
                QStringList ids;
                for (const UpscaleModel &m : models)
                    ids << m.id;
                return invalid(QStringLiteral("one of ") + ids.join(QStringLiteral(", ")));
            }
            options.setSelectedModelId(model->id);
            if (!scaleGiven)
                options.setScaleFactor(model->baseScale);
        } else if (name == QLatin1String("--scale")) {
            const auto scale = integerIn(value, 2, 4);
            if (!scale)
                return invalid(QStringLiteral("2, 3 or 4"));
            options.setScaleFactor(*scale);
            scaleGiven = true;
        } else if (name == QLatin1String("--double")) {
            options.setDoubleUpscale(true);
        } else if (name == QLatin1String("--tta")) {
            options.setEnableTTA(true);
        } else if (name == QLatin1String("--fit")) {
            static const QRegularExpression box(QStringLiteral("^([0-9]+)[xX]([0-9]+)$"));
            const QRegularExpressionMatch match = box.match(value);
            const auto width = match.hasMatch() ? integerIn(match.captured(1), 1, 32768) : std::nullopt;
            const auto height = match.hasMatch() ? integerIn(match.captured(2), 1, 32768) : std::nullopt;
            if (!width || !height)
                return invalid(QStringLiteral("WxH, each 1 to 32768"));
            options.setResizeDimensionMode(ResizeDimensionMode::fitDimensions);
            options.setTargetWidth(*width);
            options.setTargetHeight(*height);
            ++targetModes;
        } else if (name == QLatin1String("--stretch")) {
            options.setMaintainAspectRatio(false);
        } else if (name == QLatin1String("--width")) {
            const auto width = integerIn(value, 1, 32768);
            if (!width)
                return invalid(QStringLiteral("1 to 32768"));
            options.setResizeDimensionMode(ResizeDimensionMode::targetWidth);
            options.setTargetWidth(*width);
            ++targetModes;
        } else if (name == QLatin1String("--percent")) {
            const auto percent = integerIn(value, 10, 1000);
            if (!percent)
                return invalid(QStringLiteral("10 to 1000"));
            options.setResizeDimensionMode(ResizeDimensionMode::percentage);
            options.setPercentageScale(*percent);
            ++targetModes;
        } else if (name == QLatin1String("--filter")) {
            const auto filter = filterNamed(value == QLatin1String("auto") ? QStringLiteral("default") : value);
            if (!filter)
                return invalid(QStringLiteral("default, mitchell, catmullrom, cubicbspline, triangle, box or pointsample"));
            options.setResampleFilter(*filter);
        } else if (name == QLatin1String("--format")) {
            if (value == QLatin1String("png"))
                options.setOutputFormat(OutputFormat::png);
            else if (value == QLatin1String("jpg") || value == QLatin1String("jpeg"))
                options.setOutputFormat(OutputFormat::jpg);
            else if (value == QLatin1String("webp"))
                options.setOutputFormat(OutputFormat::webp);
            else if (value == QLatin1String("auto"))
                options.setOutputFormat(OutputFormat::sameAsInput);
            else
                return invalid(QStringLiteral("png, jpg, webp or auto"));
        } else if (name == QLatin1String("--compression")) {
            const auto compression = integerIn(value, 0, 100);
            if (!compression)
                return invalid(QStringLiteral("0 to 100"));
            options.setCompressionQuality(double(*compression));
        } else if (name == QLatin1String("--output")) {
            if (value.trimmed().isEmpty())
                return invalid(QStringLiteral("a folder"));
            options.setOutputDestination(OutputDestination::customFolder);
            options.setCustomFolderPath(value);
        } else if (name == QLatin1String("--suffix")) {
            options.setFileSuffix(value);
        } else if (name == QLatin1String("--overwrite")) {
            options.setOverwriteExisting(true);
        } else if (name.startsWith(QLatin1Char('-')) && name.size() > 1) {
            error = QStringLiteral("unknown option: %1").arg(name);
            return std::nullopt;
        } else {
            request.paths << arguments.at(i);
        }
    }
    if (targetModes > 1) {
        error = QStringLiteral("give only one of --fit, --width and --percent");
        return std::nullopt;
    }
    if (request.paths.isEmpty() && !request.showHelp && !request.showVersion) {
        error = QStringLiteral("no FILE or FOLDER given");
        return std::nullopt;
    }
    return request;
}

} // namespace quorel
