#pragma once

#include "engine/ModelFiles.h"
#include "engine/UpscaleModel.h"

#include <QHash>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorel {

// Which catalog models are installed, and where: what the model picker greys out and what a batch
// is checked against before it starts. Lives on the GUI thread; the folders are read on a worker.
class ModelLibrary : public QObject
{
    Q_OBJECT

public:
    // The folders to look in, most preferred first, the first one being where installs go. Called
    // off the GUI thread, since finding them may touch the file system.
    using Folders = std::function<QStringList()>;

    explicit ModelLibrary(Folders folders, QObject *parent = nullptr);
    ~ModelLibrary() override;

    // Reads the folders again in the background; `changed` follows. A rescan asked for while one
    // runs starts when it ends.
    void refresh();
    // Reads them now, on this thread (the command line, which has nothing else to do).
    void refreshNow();

    // False until the first scan has reported: nothing is known to be missing before that.
    bool isKnown() const { return m_known; }
    bool isInstalled(const QString &modelId) const { return m_folders.contains(modelId); }
    // Known and not installed.
    bool isMissing(const QString &modelId) const { return m_known && !isInstalled(modelId); }
    std::optional<QString> folderOf(const QString &modelId) const;

    struct InstallOutcome {
        ModelFiles::InstallResult result = ModelFiles::InstallResult::failed;
        QString modelId;
        QString folder; // where it went
        QString error; // what the user reads when it did not install
    };
    // Checks and copies the pair into the first folder as `modelId`, on a worker; then rescans and
    // emits `installFinished`. Existing files are replaced only with `replace`.
    void install(const ModelFiles::ModelPair &pair, const QString &modelId, bool replace);

    // The text shown when a batch would start with a model that is not installed.
    static QString missingModelMessage(const UpscaleModel &model);

Q_SIGNALS:
    void changed();
    void installFinished(const quorel::ModelLibrary::InstallOutcome &outcome);

private:
    void applyScan(const QHash<QString, QString> &folders);

    Folders m_searchFolders;
    QHash<QString, QString> m_folders;
    bool m_known = false;
    bool m_scanning = false;
    bool m_rescanWanted = false;
};

} // namespace quorel
