#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace quorel {

// An ncnn network is two files: "<id>.param" (the layer text) and "<id>.bin" (the weights).
namespace ModelFiles {

// The weights of any real network lie in this range; a smaller or larger .bin is not one.
inline constexpr qint64 kMinWeightsBytes = 1024;
inline constexpr qint64 kMaxWeightsBytes = qint64(2) << 30;

// Where the user's own models go: $XDG_DATA_HOME/quorel-resizer/models (by default
// ~/.local/share/quorel-resizer/models). Not created here.
QString userModelsPath();

// Whether `folder` holds both files of `modelId`.
bool holdsModel(const QString &folder, const QString &modelId);

// The first of `folders` that holds both files of `modelId`.
std::optional<QString> folderHoldingModel(const QStringList &folders, const QString &modelId);

// Catalog id → the folder that holds it, for every catalog model found in `folders` (earlier
// folders win). Touches the file system: call it off the GUI thread.
QHash<QString, QString> installedModelFolders(const QStringList &folders);

struct ModelPair {
    QString paramPath;
    QString binPath;
    // The files' common base name ("remacri-4x" for remacri-4x.param).
    QString baseName() const;
};

// The pair a user chose: one .param and one .bin with the same base name, or a folder that holds
// exactly one such pair (or a pair named after a catalog model). Sets `error` and returns no value
// otherwise.
std::optional<ModelPair> pairFromSelection(const QStringList &paths, QString &error);

// Empty when the pair can be read and looks like an ncnn network: the .param begins with the
// magic line "7767517" and a line of two whole numbers, the .bin is between 1 KiB and 2 GiB.
// Otherwise the reason, naming the file, as the user reads it.
QString checkPair(const ModelPair &pair);

enum class InstallResult { installed, alreadyPresent, failed };

// Copies the pair into `folder` (created when missing) as "<modelId>.param" and "<modelId>.bin",
// each written whole under a temporary name and then renamed into place. Files already there are
// replaced only when `replace` is set; otherwise the result is alreadyPresent and nothing is
// written. Checks the pair first. On failure `error` says why. Blocking: call it off the GUI thread.
InstallResult installPair(const ModelPair &pair, const QString &modelId, const QString &folder, bool replace,
                          QString &error);

} // namespace ModelFiles

} // namespace quorel
