/*
 * Turns command-line arguments into a request and job settings, and prints the matching help. Two
 * tables drive both: kOptionDeclarations for job settings and kBatchFlags for the batch itself, so
 * a new row shows up in the parser and in the usage text together. parseCommandLine() registers
 * the rows, applies their values, then checks rules that span several flags. It works on a copy of
 * the settings and hands it to `options` as its last step, so a usage error leaves the caller's
 * options as they were.
 */
#include "cli/CommandLineOptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QMap>

#include <vector>

namespace quorel {

namespace {

// Used both to declare these options and to query them with isSet(), so the two places cannot
// drift apart.
const QString kHelp = QStringLiteral("help");
const QString kVersion = QStringLiteral("version");

// Flags of the command line alone: where a batch's inputs come from, how a task of a larger run
// takes its slice, records and resumes, and what can be asked instead of running a batch. One row
// each, in the order --help lists them.
struct BatchFlag {
    const char *name;
    const char *valueName; // null for a switch
    const char *help;
    // Writes the value; returns what a value must be when it cannot take this one.
    QString (*apply)(CommandLineRequest &request, const QString &value);
};

// The lambdas capture nothing, which lets them convert to the plain function pointer in `apply`.
// An empty result means the value was taken; other text ends up in parentheses in the "invalid
// value" message. Give a switch a null valueName, since that is what makes the parser expect no
// value.
const BatchFlag kBatchFlags[] = {
        {"files-from", "FILE", "read paths from FILE, one a line ('-': standard input)",
         [](CommandLineRequest &r, const QString &value) -> QString {
             if (value.isEmpty())
                 return QStringLiteral("a file or -");
             r.batch.filesFrom = value;
             return {};
         }},
        {"null", nullptr, "paths in --files-from end with NUL (find -print0)",
         [](CommandLineRequest &r, const QString &) -> QString {
             r.batch.nulSeparated = true;
             return {};
         }},
        {"shard", "I/N", "take slice I of N (0-based), or auto from Slurm or Kubernetes",
         [](CommandLineRequest &r, const QString &value) -> QString {
             // Stored as typed. Batch::prepare() parses it later, when it has the environment that
             // "auto" may need.
             r.batch.shardSpec = value;
             return {};
         }},
        {"shard-count", "N", "the N of --shard auto under a Kubernetes indexed job",
         [](CommandLineRequest &r, const QString &value) -> QString {
             bool ok = false;
             const int count = value.toInt(&ok);
             // toInt() clears `ok` for text such as 2.5 or abc and for numbers too large for an
             // int. Zero and negative counts fail the second test.
             if (!ok || count < 1)
                 return QStringLiteral("a whole number from 1");
             r.batch.shardCount = count;
             return {};
         }},
        {"keep-tree", nullptr, "under --output, mirror each source's path below its folder",
         [](CommandLineRequest &r, const QString &) -> QString {
             r.batch.keepTree = true;
             return {};
         }},
        {"skip-existing", nullptr, "leave an image whose output exists (reported skipped)",
         [](CommandLineRequest &r, const QString &) -> QString {
             r.batch.skipExisting = true;
             return {};
         }},
        {"manifest", "FILE",
         "append a JSON line per finished image; %a is the shard index; a name that is not UTF-8 also "
         "goes in Base64 (\"outputBase64\")",
         [](CommandLineRequest &r, const QString &value) -> QString {
             if (value.isEmpty())
                 return QStringLiteral("a file");
             // A %a stays in the path here, because the shard index is not known until
             // Batch::prepare() opens the manifest.
             r.batch.manifestPath = value;
             return {};
         }},
        {"retry-failed", "FILE", "also take the sources a manifest records as failed",
         [](CommandLineRequest &r, const QString &value) -> QString {
             if (value.isEmpty())
                 return QStringLiteral("a file");
             r.batch.retryFailedPath = value;
             return {};
         }},
        {"list-models", nullptr, "list the AI models: id, name, scale, installed, where",
         [](CommandLineRequest &r, const QString &) -> QString {
             r.listModels = true;
             return {};
         }},
};

QStringList choicesOf(const CommandLineFlag &flag)
{
    // The function pointer is null for a flag without a fixed set of values.
    return flag.choices ? flag.choices() : QStringList();
}

// Tells three cases apart: a null name is a switch and gives nothing, an empty name stands for the
// choices themselves, and other text is used as it is. Choices fast and best would show as
// fast|best.
QString valueNameOf(const CommandLineFlag &flag)
{
    if (!flag.valueName)
        return {};
    const QString name = QString::fromUtf8(flag.valueName);
    return name.isEmpty() ? choicesOf(flag).join(QLatin1Char('|')) : name;
}

QString helpOf(const CommandLineFlag &flag)
{
    const QString help = QString::fromUtf8(flag.help);
    // arg() runs only on text with a %1, because QString::arg() prints a warning when it finds no
    // placeholder.
    return help.contains(QLatin1String("%1")) ? help.arg(choicesOf(flag).join(QStringLiteral(", "))) : help;
}

// "  --scale N" padded to the help column; a longer one pushes its help two spaces on. A help of
// several lines continues at the help column.
QString usageLine(const QString &names, QString help)
{
    constexpr qsizetype kHelpColumn = 28;
    QString line = QStringLiteral("  ") + names;
    // The test keeps at least two spaces before the help. "--scale N" makes a line of 11
    // characters and gets 17 spaces; a line of 26 gets exactly 2; one of 27 no longer fits, so its
    // help starts at 29 instead of 28.
    line += line.size() + 2 <= kHelpColumn ? QString(kHelpColumn - line.size(), QLatin1Char(' '))
                                           : QStringLiteral("  ");
    help.replace(QLatin1Char('\n'), QLatin1Char('\n') + QString(kHelpColumn, QLatin1Char(' ')));
    return line + help + QLatin1Char('\n');
}

QString usageSection(CommandLineSection section)
{
    QString text;
    for (const OptionDeclaration &option : kOptionDeclarations) {
        const CommandLineFlag &flag = option.flag;
        // A declaration without a flag name is a setting the command line does not offer; the
        // parser setup skips it too.
        if (!flag.name || flag.section != section)
            continue;
        QString names = QStringLiteral("--") + QString::fromUtf8(flag.name);
        if (flag.valueName)
            names += QLatin1Char(' ') + valueNameOf(flag);
        text += usageLine(names, helpOf(flag));
    }
    return text;
}

// "--fit, --width and --percent".
QString groupNames(const char *group)
{
    // The group name comes from a flag in this same table, so at least one name is found and
    // last() is valid.
    QStringList names;
    for (const OptionDeclaration &option : kOptionDeclarations) {
        if (option.flag.exclusiveGroup && qstrcmp(option.flag.exclusiveGroup, group) == 0)
            names << QStringLiteral("--") + QString::fromUtf8(option.flag.name);
    }
    // The last name is split off to follow "and": for three names, mid(0, 2) is joined with commas
    // and the third is appended.
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.last();
}

QString batchUsage()
{
    QString text;
    // Unlike usageSection(), the texts are taken as they stand: a %1 in a batch flag's help would
    // be printed literally.
    for (const BatchFlag &flag : kBatchFlags) {
        QString names = QStringLiteral("--") + QString::fromUtf8(flag.name);
        if (flag.valueName)
            names += QLatin1Char(' ') + QString::fromUtf8(flag.valueName);
        text += usageLine(names, QString::fromUtf8(flag.help));
    }
    return text;
}

} // namespace

QString commandLineUsage()
{
    // --version and --help are in neither table, so their lines are written by hand here, and
    // parseCommandLine() registers them by hand as well.
    return QStringLiteral("Usage: quorel-resizer-cli [options] FILE|FOLDER...\n"
                          "Enlarges or resizes images; folders are scanned recursively.\n"
                          "\n"
                          "Processing:\n")
           + usageSection(CommandLineSection::processing) + QStringLiteral("Output:\n")
           + usageSection(CommandLineSection::output) + QStringLiteral("Batches:\n") + batchUsage()
           + usageLine(QStringLiteral("--version"), QStringLiteral("print the version"))
           + usageLine(QStringLiteral("-h, --help"), QStringLiteral("show this text"))
           + QStringLiteral(
                   "\n"
                   "Prints one progress line per report on standard error and one result line per image on\n"
                   "standard output. Exit status: 0 when every image succeeded, 1 when any failed, 2 for a\n"
                   "usage error or a batch refused before any image runs (such as an AI model that is not\n"
                   "installed); stopped by a signal, 128 + its number (130 for Ctrl-C, 143 for SIGTERM); 141\n"
                   "when standard output was closed. Whatever stops it, the running job is cancelled and\n"
                   "cleaned up first.\n");
}

std::optional<CommandLineRequest> parseCommandLine(const QStringList &arguments, ResizerOptions &options,
                                                   QString &error)
{
    QCommandLineParser parser;
    // Options may follow the paths, so "photo.png --keep-tree" reads --keep-tree as an option and
    // not as a second file.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    // Both names belong to one option, so isSet() on the long name is also true after -h.
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), kHelp}));
    parser.addOption(QCommandLineOption(kVersion));
    for (const BatchFlag &flag : kBatchFlags) {
        QCommandLineOption option(QString::fromUtf8(flag.name));
        // Setting a value name is what makes QCommandLineOption expect a value; without one it is
        // a switch.
        if (flag.valueName)
            option.setValueName(QString::fromUtf8(flag.valueName));
        parser.addOption(option);
    }
    // Points into the table in table order, leaving out rows without a flag, so the loop that
    // applies values need not test for them again.
    std::vector<const OptionDeclaration *> flagged;
    for (const OptionDeclaration &option : kOptionDeclarations) {
        if (!option.flag.name)
            continue;
        QCommandLineOption flag(QString::fromUtf8(option.flag.name));
        if (option.flag.valueName)
            flag.setValueName(valueNameOf(option.flag));
        parser.addOption(flag);
        flagged.push_back(&option);
    }
    // The parser reads arguments after the program's name.
    if (!parser.parse(QStringList{QStringLiteral("quorel-resizer-cli")} + arguments)) {
        // parse() only reports failure, where process() would print and exit, so the message can
        // be chosen here. Unknown names come without dashes, and just the first is reported.
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            const QString &name = unknown.constFirst();
            // A one-letter name was typed with a single dash: x is shown as -x, foo as --foo.
            error = QStringLiteral("unknown option: %1%2").arg(name.size() == 1 ? "-" : "--", name);
        } else if (!arguments.isEmpty() && arguments.constLast().startsWith(QLatin1String("--"))
                   && parser.optionNames().contains(arguments.constLast().mid(2))) {
            // A value option at the very end is the only one that can lack its value.
            error = QStringLiteral("%1 needs a value").arg(arguments.constLast());
        } else {
            error = parser.errorText();
        }
        return std::nullopt;
    }

    CommandLineRequest request;
    request.showHelp = parser.isSet(kHelp);
    request.showVersion = parser.isSet(kVersion);
    request.paths = parser.positionalArguments();

    // Starts from the current values, so options that are not given keep what `options` already
    // holds.
    JobSettings settings = options.values();
    QMap<QString, int> groupCounts;
    for (const OptionDeclaration *option : flagged) {
        const CommandLineFlag &flag = option->flag;
        const QString name = QString::fromUtf8(flag.name);
        // A switch given twice is one switch; each value of a repeated option is applied in turn.
        const QStringList values = flag.valueName ? parser.values(name) : QStringList(parser.isSet(name), QString());
        // Occurrences are counted, not distinct flags, so the same flag of a group given twice is
        // refused just like two different ones.
        if (flag.exclusiveGroup)
            groupCounts[QString::fromUtf8(flag.exclusiveGroup)] += int(values.size());
        for (const QString &value : values) {
            // Flags are applied in table order, whatever order they were typed in. Only the
            // repeated values of one flag keep their typed order.
            const QString expected = flag.apply(settings, value);
            if (!expected.isEmpty()) {
                error = QStringLiteral("invalid value for --%1: '%2' (%3)").arg(name, value, expected);
                return std::nullopt;
            }
        }
    }
    // Runs after the values are applied, so an invalid value is reported before a conflict. The
    // settings changed so far are a local copy and are simply dropped.
    for (auto group = groupCounts.cbegin(); group != groupCounts.cend(); ++group) {
        if (group.value() > 1) {
            error = QStringLiteral("give only one of %1").arg(groupNames(qPrintable(group.key())));
            return std::nullopt;
        }
    }
    for (const BatchFlag &flag : kBatchFlags) {
        const QString name = QString::fromUtf8(flag.name);
        // A switch has no values to read. The bool becomes a list length, so a switch that is set
        // gives one null string and calls `apply` once, and an unset one gives an empty list.
        const QStringList values = flag.valueName ? parser.values(name) : QStringList(parser.isSet(name), QString());
        // These flags hold a single value, and a second one would silently replace the first.
        // Switches may be repeated without harm.
        if (flag.valueName && values.size() > 1) {
            error = QStringLiteral("give --%1 once").arg(name);
            return std::nullopt;
        }
        for (const QString &value : values) {
            const QString expected = flag.apply(request, value);
            if (!expected.isEmpty()) {
                error = QStringLiteral("invalid value for --%1: '%2' (%3)").arg(name, value, expected);
                return std::nullopt;
            }
        }
    }
    // These checks need the tables fully applied, because each compares a flag with another that
    // may have been typed later.
    const BatchRequest &batch = request.batch;
    if (batch.nulSeparated && batch.filesFrom.isEmpty()) {
        error = QStringLiteral("--null needs --files-from");
        return std::nullopt;
    }
    // Tests the resulting destination, not the flag, so a custom folder already present in
    // `options` satisfies it too. Batch::settingsFor() mirrors folders for that destination alone.
    if (batch.keepTree && settings.outputDestination != OutputDestination::customFolder) {
        error = QStringLiteral("--keep-tree needs --output DIR");
        return std::nullopt;
    }
    // A spec such as 2/8 already carries its own count, so a separate one is refused.
    if (batch.shardCount && batch.shardSpec != QLatin1String("auto")) {
        error = QStringLiteral("--shard-count goes with --shard auto");
        return std::nullopt;
    }
    // A list or a manifest to retry can supply every source, so paths are required only when both
    // are absent and the request is not for help, the version or the models.
    const bool listed = !batch.filesFrom.isEmpty() || !batch.retryFailedPath.isEmpty();
    if (request.paths.isEmpty() && !listed && !request.showHelp && !request.showVersion && !request.listModels) {
        error = QStringLiteral("no FILE or FOLDER given");
        return std::nullopt;
    }
    // The only write to `options`, reached once every check has passed.
    options.setValues(settings);
    return request;
}

} // namespace quorel
