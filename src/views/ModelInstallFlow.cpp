/*
 * Runs one model installation as a chain of questions followed by a request to the library.
 * start() turns the chosen paths into a file pair and a catalog id, sets m_busy and calls
 * install(); the library's installFinished signal then brings the result to finished(). m_pair is
 * kept between the two so that a confirmed replacement can send the same files again. m_busy stays
 * set until an outcome ends the flow, and start() does nothing meanwhile.
 */
#include "views/ModelInstallFlow.h"

#include "models/ResizerOptions.h"

#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace quorel {

ModelInstallFlow::ModelInstallFlow(ModelLibrary &library, ResizerOptions &options, QWidget *window)
    : QObject(window)
    , m_library(library)
    , m_options(options)
    , m_window(window)
    , m_choose([this](bool fromFolder) {
        if (!fromFolder) {
            return QFileDialog::getOpenFileNames(m_window, QStringLiteral("Install Model"), QString(),
                                                 QStringLiteral("Upscaler models (*.param *.bin)"));
        }
        const QString folder = QFileDialog::getExistingDirectory(m_window, QStringLiteral("Install Model from Folder"));
        // A cancelled dialog gives an empty string. It becomes an empty list, not a list with one
        // empty path, so that start() sees the cancel.
        return folder.isEmpty() ? QStringList() : QStringList{folder};
    })
{
    connect(&m_library, &ModelLibrary::installFinished, this, &ModelInstallFlow::finished);
}

QString ModelInstallFlow::warningTitle()
{
    return QStringLiteral("Model Not Installed");
}

void ModelInstallFlow::warn(const QString &text)
{
    QMessageBox::warning(m_window, warningTitle(), text);
}

void ModelInstallFlow::start(bool fromFolder)
{
    if (m_busy)
        return;
    const QStringList paths = m_choose(fromFolder);
    if (paths.isEmpty())
        return;

    QString error;
    const std::optional<ModelFiles::ModelPair> pair = ModelFiles::pairFromSelection(paths, error);
    if (!pair) {
        warn(error);
        return;
    }
    // Files named after a catalog entry install as that entry; any other name is asked for.
    QString modelId;
    for (const UpscaleModel &model : UpscaleModel::allModels()) {
        if (model.id == pair->baseName())
            modelId = model.id;
    }
    if (modelId.isEmpty()) {
        QStringList names;
        for (const UpscaleModel &model : UpscaleModel::allModels())
            names << model.name;
        bool chosen = false;
        // The list is not editable, so the answer is one of the names, and names has the order of
        // allModels(): the index found below fits both.
        const QString name = QInputDialog::getItem(
                m_window, QStringLiteral("Install Model"),
                QStringLiteral("Which model do \u201C%1\u201D and its weights hold?")
                        .arg(QFileInfo(pair->paramPath).fileName()),
                names, 0, false, &chosen);
        if (!chosen)
            return;
        modelId = UpscaleModel::allModels().at(names.indexOf(name)).id;
    }
    m_pair = *pair;
    // Set before install(), since finished() drops outcomes that arrive while this is false.
    m_busy = true;
    m_library.install(m_pair, modelId, false);
}

void ModelInstallFlow::finished(const ModelLibrary::InstallOutcome &outcome)
{
    if (!m_busy)
        return;
    switch (outcome.result) {
    case ModelFiles::InstallResult::installed:
        m_busy = false;
        // An id that matches no catalog entry leaves the options as they were.
        for (const UpscaleModel &model : UpscaleModel::allModels()) {
            if (model.id == outcome.modelId) {
                m_options.setSelectedModelId(model.id);
                m_options.setScaleFactor(model.baseScale);
            }
        }
        return;
    case ModelFiles::InstallResult::alreadyPresent: {
        const QMessageBox::StandardButton answer = QMessageBox::question(
                m_window, QStringLiteral("Replace Model?"),
                outcome.error + QStringLiteral(" Replace its files with the ones you chose?"),
                QMessageBox::Cancel | QMessageBox::Yes, QMessageBox::Cancel);
        if (answer == QMessageBox::Yes) {
            // m_busy stays true here, so the outcome of this second install is handled by
            // finished() as well.
            m_library.install(m_pair, outcome.modelId, true);
            return;
        }
        m_busy = false;
        return;
    }
    case ModelFiles::InstallResult::failed:
        m_busy = false;
        warn(outcome.error);
        return;
    }
}

} // namespace quorel
