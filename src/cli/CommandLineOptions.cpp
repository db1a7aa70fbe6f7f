#include "cli/CommandLineOptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QMap>

#include <vector>

namespace quorel {

namespace {

const QString kHelp = QStringLiteral("help");
const QString kVersion = QStringLiteral("version");

QStringList choicesOf(const CommandLineFlag &flag)
{
    return flag.choices ? flag.choices() : QStringList();
}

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
    return help.contains(QLatin1String("%1")) ? help.arg(choicesOf(flag).join(QStringLiteral(", "))) : help;
}

// "  --scale N" padded to the help column; a longer one pushes its help two spaces on.
QString usageLine(const QString &names, const QString &help)
{
    constexpr qsizetype kHelpColumn = 28;
    QString line = QStringLiteral("  ") + names;
    line += line.size() + 2 <= kHelpColumn ? QString(kHelpColumn - line.size(), QLatin1Char(' '))
                                           : QStringLiteral("  ");
    return line + help + QLatin1Char('\n');
}

QString usageSection(CommandLineSection section)
{
    QString text;
    for (const OptionDeclaration &option : kOptionDeclarations) {
        const CommandLineFlag &flag = option.flag;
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
    QStringList names;
    for (const OptionDeclaration &option : kOptionDeclarations) {
        if (option.flag.exclusiveGroup && qstrcmp(option.flag.exclusiveGroup, group) == 0)
            names << QStringLiteral("--") + QString::fromUtf8(option.flag.name);
    }
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.last();
}

} // namespace

QString commandLineUsage()
{
    return QStringLiteral("Usage: quorel-resizer-cli [options] FILE|FOLDER...\n"
                          "Enlarges or resizes images; folders are scanned recursively.\n"
                          "\n"
                          "Processing:\n")
           + usageSection(CommandLineSection::processing) + QStringLiteral("Output:\n")
           + usageSection(CommandLineSection::output)
           + usageLine(QStringLiteral("--version"), QStringLiteral("print the version"))
           + usageLine(QStringLiteral("-h, --help"), QStringLiteral("show this text"))
           + QStringLiteral(
                   "\n"
                   "Prints one progress line per report on standard error and one result line per image on\n"
                   "standard output. Exit status: 0 when every image succeeded, 1 when any failed, 2 for a\n"
                   "usage error; stopped by a signal, 128 + its number (130 for Ctrl-C, 143 for SIGTERM); 141\n"
                   "when standard output was closed. Whatever stops it, the running job is cancelled and\n"
                   "cleaned up first.\n");
}

std::optional<CommandLineRequest> parseCommandLine(const QStringList &arguments, ResizerOptions &options,
                                                   QString &error)
{
    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), kHelp}));
    parser.addOption(QCommandLineOption(kVersion));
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
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            const QString &name = unknown.constFirst();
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

    JobSettings settings = options.values();
    QMap<QString, int> groupCounts;
    for (const OptionDeclaration *option : flagged) {
        const CommandLineFlag &flag = option->flag;
        const QString name = QString::fromUtf8(flag.name);
        // A switch given twice is one switch; each value of a repeated option is applied in turn.
        const QStringList values = flag.valueName ? parser.values(name) : QStringList(parser.isSet(name), QString());
        if (flag.exclusiveGroup)
            groupCounts[QString::fromUtf8(flag.exclusiveGroup)] += int(values.size());
        for (const QString &value : values) {
            const QString expected = flag.apply(settings, value);
            if (!expected.isEmpty()) {
                error = QStringLiteral("invalid value for --%1: '%2' (%3)").arg(name, value, expected);
                return std::nullopt;
            }
        }
    }
    for (auto group = groupCounts.cbegin(); group != groupCounts.cend(); ++group) {
        if (group.value() > 1) {
            error = QStringLiteral("give only one of %1").arg(groupNames(qPrintable(group.key())));
            return std::nullopt;
        }
    }
    if (request.paths.isEmpty() && !request.showHelp && !request.showVersion) {
        error = QStringLiteral("no FILE or FOLDER given");
        return std::nullopt;
    }
    options.setValues(settings);
    return request;
}

} // namespace quorel
