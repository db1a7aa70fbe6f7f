/*
 * Keeps a map from model id to the folder that holds the model, filled by scanning the search
 * folders on a pool thread. Scans and installs do their file work there and post the outcome to
 * the GUI thread, where the map is changed and the signals are sent. A successful install enters
 * its model at once and then asks for a new scan.
 */
#include "models/ModelLibrary.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace quorel {

ModelLibrary::ModelLibrary(Folders folders, QObject *parent)
    : QObject(parent)
    , m_searchFolders(std::move(folders))
{
}

ModelLibrary::~ModelLibrary() = default;

void ModelLibrary::refresh()
{
    // One background scan runs at a time. Further calls only set a flag, so five requests during a
    // scan lead to one rescan, not five.
    if (m_scanning) {
        m_rescanWanted = true;
        return;
    }
    m_scanning = true;
    QPointer<ModelLibrary> self(this);
    // The folder function is called on the worker, so it must not depend on the GUI thread.
    QThreadPool::globalInstance()->start([self, folders = m_searchFolders] {
        const QHash<QString, QString> found = ModelFiles::installedModelFolders(folders());
        // Only dereferenced on the GUI thread, where the library lives and dies.
        QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, found] {
                    if (!self)
                        return;
                    self->m_scanning = false;
                    self->applyScan(found);
                    // m_scanning is already false here; otherwise refresh would only set the flag
                    // again and no scan would start. The exchange clears the request before it is
                    // served.
                    if (std::exchange(self->m_rescanWanted, false))
                        self->refresh();
                },
                Qt::QueuedConnection);
    });
}

// Scans on the calling thread and returns with the map already updated.
void ModelLibrary::refreshNow()
{
    applyScan(ModelFiles::installedModelFolders(m_searchFolders()));
}

void ModelLibrary::applyScan(const QHash<QString, QString> &folders)
{
    m_folders = folders;
    m_known = true;
    Q_EMIT changed();
}

// Gives nothing for an unknown id, and also before the first scan has been applied.
std::optional<QString> ModelLibrary::folderOf(const QString &modelId) const
{
    const auto found = m_folders.constFind(modelId);
    if (found == m_folders.cend())
        return std::nullopt;
    return *found;
}

void ModelLibrary::install(const ModelFiles::ModelPair &pair, const QString &modelId, bool replace)
{
    QPointer<ModelLibrary> self(this);
    QThreadPool::globalInstance()->start([self, folders = m_searchFolders, pair, modelId, replace] {
        InstallOutcome outcome;
        outcome.modelId = modelId;
        const QStringList searched = folders();
        // constFirst needs a non-empty list; the first search folder is the one installed into.
        if (searched.isEmpty()) {
            outcome.error = QStringLiteral("There is no folder to install models in.");
        } else {
            outcome.folder = searched.constFirst();
            outcome.result = ModelFiles::installPair(pair, modelId, outcome.folder, replace, outcome.error);
        }
        QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, outcome] {
                    if (!self)
                        return;
                    if (outcome.result == ModelFiles::InstallResult::installed) {
                        // Usable at once; the rescan confirms it (and catches a scan that was
                        // already running with the old state).
                        self->m_folders.insert(outcome.modelId, outcome.folder);
                        Q_EMIT self->changed();
                        self->refresh();
                    }
                    // Sent for failures too, and after changed(), so on success folderOf already
                    // knows the model.
                    Q_EMIT self->installFinished(outcome);
                },
                Qt::QueuedConnection);
    });
}

QString ModelLibrary::missingModelMessage(const UpscaleModel &model)
{
    return QStringLiteral("The AI model \u201C%1\u201D is not installed. Add its files with Install Model\u2026 in "
                          "the model menu, or choose another model.")
            .arg(model.name);
}

} // namespace quorel
