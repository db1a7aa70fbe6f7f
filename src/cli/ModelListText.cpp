/*
 * Builds the model table and the refusal for a model that is not installed, as strings that the
 * caller prints.
 */
#include "cli/ModelListText.h"

#include "cli/TerminalText.h"

#include <QDir>

namespace quorel {

QString modelListText(const QHash<QString, QString> &installedFolders)
{
    QString text;
    for (const UpscaleModel &model : UpscaleModel::allModels()) {
        const auto folder = installedFolders.constFind(model.id);
        const bool installed = folder != installedFolders.cend();
        // Escaping the folder here turns a tab or newline in its name into visible text, so it can
        // add neither a column nor a row.
        text += QStringList{model.id, model.name, QString::number(model.baseScale) + QLatin1Char('x'),
                            installed ? QStringLiteral("yes") : QStringLiteral("no"),
                            installed ? QString::fromUtf8(terminalSafePath(*folder)) : QStringLiteral("-")}
                        .join(QLatin1Char('\t'))
                + QLatin1Char('\n');
    }
    return text;
}

QString missingModelText(const UpscaleModel &model, const QString &userModelsFolder)
{
    // One arg() call fills all places in a single pass, so a "%3" inside a model name would stay
    // as it is.
    return QStringLiteral("the AI model %1 (%2) is not installed: put %1.param and %1.bin in %3, or choose an "
                          "installed model with --model (see --list-models)")
            .arg(model.id, model.name, QDir::toNativeSeparators(userModelsFolder));
}

} // namespace quorel
