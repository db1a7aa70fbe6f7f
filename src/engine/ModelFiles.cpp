/*
 * Finds, checks and installs AI models, each a .param and a .bin file with the same base name. For
 * an installation, pairFromSelection() turns the user's choice into a pair, and installPair()
 * checks its contents before copying it under a model id. For lookup, holdsModel() tests one
 * folder, and the folder searches build on it, so a model counts as installed only when both files
 * exist. Nothing is cached: each call looks at the disk again. Problems come back as sentences
 * ready to show to the user, through an error argument or as the returned text.
 */
#include "engine/ModelFiles.h"

#include "engine/UpscaleModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace quorel::ModelFiles {

namespace {

// Held without the dot, because QFileInfo::suffix() returns none and partnerOf() adds its own.
const QString kParamSuffix = QStringLiteral("param");
const QString kBinSuffix = QStringLiteral("bin");

// A file by its name, a folder by its whole path.
QString quoted(const QString &path)
{
    return QStringLiteral("\u201C%1\u201D").arg(QFileInfo(path).fileName());
}

QString quotedFolder(const QString &path)
{
    return QStringLiteral("\u201C%1\u201D").arg(QDir::toNativeSeparators(path));
}

bool hasSuffix(const QString &path, const QString &suffix)
{
    return QFileInfo(path).suffix().compare(suffix, Qt::CaseInsensitive) == 0;
}

// The file beside `path` with the same base name and the other suffix.
QString partnerOf(const QString &path, const QString &suffix)
{
    const QFileInfo info(path);
    // completeBaseName() cuts only the last suffix: "a.b.param" leads to "a.b.bin", where
    // baseName() would give "a.bin". The path is built by name alone, so callers must check that
    // the file exists.
    return info.dir().filePath(info.completeBaseName() + QLatin1Char('.') + suffix);
}

// The match is exact, including case.
bool isCatalogId(const QString &name)
{
    const QList<UpscaleModel> &models = UpscaleModel::allModels();
    return std::any_of(models.begin(), models.end(), [&](const UpscaleModel &m) { return m.id == name; });
}

// Picks the one model a folder clearly stands for. A single complete pair wins whatever its name;
// among several, exactly one must bear a catalog id. With "x", "y" and one catalog name the
// catalog pair is taken, but with two catalog names the choice is left to the user through the
// error text. On success `error` is not touched.
std::optional<ModelPair> pairInFolder(const QString &folder, QString &error)
{
    QList<ModelPair> pairs;
    const QStringList params = QDir(folder).entryList({QStringLiteral("*.param")}, QDir::Files | QDir::Readable,
                                                      QDir::Name);
    for (const QString &name : params) {
        const QString param = QDir(folder).filePath(name);
        const QString bin = partnerOf(param, kBinSuffix);
        // A .param without its weights is passed over, so it neither counts as a model nor makes
        // the choice ambiguous.
        if (QFileInfo(bin).isFile())
            pairs.append({param, bin});
    }
    if (pairs.size() == 1)
        return pairs.constFirst();
    // A folder of several networks is fine when one of them is named after a catalog model.
    QList<ModelPair> named;
    for (const ModelPair &pair : std::as_const(pairs)) {
        if (isCatalogId(pair.baseName()))
            named.append(pair);
    }
    if (named.size() == 1)
        return named.constFirst();
    error = pairs.isEmpty()
                    ? QStringLiteral("The folder %1 holds no model: a model is a .param file and a .bin file "
                                     "with the same name.")
                              .arg(quotedFolder(folder))
                    : QStringLiteral("The folder %1 holds %2 models. Choose the .param and .bin files of one of "
                                     "them.")
                              .arg(quotedFolder(folder))
                              .arg(pairs.size());
    return std::nullopt;
}

// Writes `source` to `target` through a temporary file that replaces `target` only when complete.
bool copyWhole(const QString &source, const QString &target, QString &error)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Cannot read %1: %2.").arg(quoted(source), in.errorString());
        return false;
    }
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("Cannot write %1 in %2: %3.")
                        .arg(quoted(target), QDir::toNativeSeparators(QFileInfo(target).absolutePath()),
                             out.errorString());
        return false;
    }
    // Copies 1 MiB at a time, so large weights never have to fit in memory at once.
    constexpr qint64 kChunkBytes = 1 << 20;
    QByteArray chunk;
    while (!in.atEnd()) {
        chunk = in.read(kChunkBytes);
        // An empty chunk alone can just mean the end of the file; only together with an error is
        // it a failed read. The writing is then cancelled so that a truncated copy cannot replace
        // the target.
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
            error = QStringLiteral("Cannot read %1: %2.").arg(quoted(source), in.errorString());
            out.cancelWriting();
            return false;
        }
        // No message is set here: QSaveFile remembers the failed write, so commit() below fails
        // too and reports it.
        if (out.write(chunk) != chunk.size())
            break;
    }
    if (!out.commit()) {
        error = QStringLiteral("Cannot write %1 in %2: %3.")
                        .arg(quoted(target), QDir::toNativeSeparators(QFileInfo(target).absolutePath()),
                             out.errorString());
        return false;
    }
    return true;
}

} // namespace

QString userModelsPath()
{
    // Honours $XDG_DATA_HOME and falls back to ~/.local/share, as the XDG rules say.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
            .filePath(QStringLiteral("quorel-resizer/models"));
}

// Only the presence of the two files is tested, not their contents.
bool holdsModel(const QString &folder, const QString &modelId)
{
    // An empty folder must be refused explicitly, because QDir takes an empty path as the current
    // directory.
    if (folder.isEmpty() || modelId.isEmpty())
        return false;
    const QDir dir(folder);
    return QFileInfo(dir.filePath(modelId + QStringLiteral(".param"))).isFile()
           && QFileInfo(dir.filePath(modelId + QStringLiteral(".bin"))).isFile();
}

// The order of `folders` is the priority: the first one with both files wins, and later copies are
// ignored. The result is an absolute, normalized path, so it does not depend on the current
// directory afterwards.
std::optional<QString> folderHoldingModel(const QStringList &folders, const QString &modelId)
{
    for (const QString &folder : folders) {
        if (holdsModel(folder, modelId))
            return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    }
    return std::nullopt;
}

// Maps each catalog model found to its folder. A model that is in none of the folders has no
// entry, so a missing key means not installed.
QHash<QString, QString> installedModelFolders(const QStringList &folders)
{
    QHash<QString, QString> found;
    for (const UpscaleModel &model : UpscaleModel::allModels()) {
        if (const std::optional<QString> folder = folderHoldingModel(folders, model.id))
            found.insert(model.id, *folder);
    }
    return found;
}

QString ModelPair::baseName() const
{
    return QFileInfo(paramPath).completeBaseName();
}

// Accepts one folder, one file of a pair, or both files in either order. It settles names and
// existence only; checkPair() looks at the contents.
std::optional<ModelPair> pairFromSelection(const QStringList &paths, QString &error)
{
    // A folder counts only when it is the sole choice; mixed with other paths it goes through the
    // suffix test like a file.
    if (paths.size() == 1 && QFileInfo(paths.constFirst()).isDir())
        return pairInFolder(paths.constFirst(), error);

    QStringList params;
    QStringList bins;
    for (const QString &path : paths) {
        if (hasSuffix(path, kParamSuffix))
            params << path;
        else if (hasSuffix(path, kBinSuffix))
            bins << path;
        else {
            error = QStringLiteral("%1 is not part of a model: choose a .param file and its .bin file.")
                            .arg(quoted(path));
            return std::nullopt;
        }
    }
    if (params.size() > 1 || bins.size() > 1) {
        error = QStringLiteral("Choose the files of one model only: one .param file and one .bin file.");
        return std::nullopt;
    }
    // One file alone brings its partner from beside it.
    if (params.isEmpty() && bins.size() == 1)
        params << partnerOf(bins.constFirst(), kParamSuffix);
    // At most one of the two completions applies: if the .param was just derived from the .bin,
    // both lists already hold one entry. Only an empty selection reaches the next test with no
    // .param.
    if (bins.isEmpty() && params.size() == 1)
        bins << partnerOf(params.constFirst(), kBinSuffix);
    if (params.isEmpty()) {
        error = QStringLiteral("Choose a .param file and its .bin file.");
        return std::nullopt;
    }
    const ModelPair pair{params.constFirst(), bins.constFirst()};
    // Compares names without folders, and with case: "Net.param" and "net.bin" are refused.
    if (QFileInfo(pair.binPath).completeBaseName() != pair.baseName()) {
        error = QStringLiteral("%1 and %2 are not one model: a model's two files have the same name.")
                        .arg(quoted(pair.paramPath), quoted(pair.binPath));
        return std::nullopt;
    }
    // A derived partner is so far only a name, and a chosen path may no longer exist, so both are
    // checked on disk.
    for (const QString &path : {pair.paramPath, pair.binPath}) {
        if (!QFileInfo(path).isFile()) {
            error = QStringLiteral("%1 is missing: a model needs its .param file and its .bin file, side by side.")
                            .arg(quoted(path));
            return std::nullopt;
        }
    }
    return pair;
}

QString checkPair(const ModelPair &pair)
{
    QFile param(pair.paramPath);
    if (!param.open(QIODevice::ReadOnly))
        return QStringLiteral("Cannot read %1: %2.").arg(quoted(pair.paramPath), param.errorString());
    // The text format's magic number, then "<layer count> <blob count>".
    const QByteArray magic = param.readLine(64).trimmed();
    // Reading at most 64 bytes per line keeps a binary file without line breaks from being loaded
    // whole; trimming lets Windows line endings pass.
    if (magic != "7767517") {
        return QStringLiteral("%1 is not an ncnn model description (it must begin with the line 7767517).")
                .arg(quoted(pair.paramPath));
    }
    // A line such as "75 83" gives two parts that both parse. A missing line gives one empty part,
    // which leaves both flags false.
    const QList<QByteArray> counts = param.readLine(64).simplified().split(' ');
    bool layersOk = false;
    bool blobsOk = false;
    if (counts.size() == 2) {
        (void)counts[0].toLongLong(&layersOk);
        (void)counts[1].toLongLong(&blobsOk);
    }
    if (!layersOk || !blobsOk) {
        return QStringLiteral("%1 is damaged: its second line must hold the numbers of layers and blobs.")
                .arg(quoted(pair.paramPath));
    }

    QFile bin(pair.binPath);
    if (!bin.open(QIODevice::ReadOnly))
        return QStringLiteral("Cannot read %1: %2.").arg(quoted(pair.binPath), bin.errorString());
    const qint64 size = bin.size();
    if (size < kMinWeightsBytes) {
        return QStringLiteral("%1 is too small to hold a model's weights (%2 bytes).")
                .arg(quoted(pair.binPath))
                .arg(size);
    }
    if (size > kMaxWeightsBytes)
        return QStringLiteral("%1 is too large to be a model's weights (over 2 GiB).").arg(quoted(pair.binPath));
    return {};
}

// Copies the pair into `folder` as modelId.param and modelId.bin, whatever the source files are
// called; the sources stay where they are. The pair is checked first, so a bad one is refused
// before the folder is created or an installed model is touched. `error` ends up empty on success.
InstallResult installPair(const ModelPair &pair, const QString &modelId, const QString &folder, bool replace,
                          QString &error)
{
    error = checkPair(pair);
    if (!error.isEmpty())
        return InstallResult::failed;
    const QDir dir(folder);
    const QString param = dir.filePath(modelId + QStringLiteral(".param"));
    const QString bin = dir.filePath(modelId + QStringLiteral(".bin"));
    // One of the two files is enough to stop here, so that without `replace` no existing file is
    // overwritten, not even half of an incomplete model.
    if (!replace && (QFileInfo::exists(param) || QFileInfo::exists(bin))) {
        error = QStringLiteral("A model named %1 is already installed in %2.")
                        .arg(modelId, QDir::toNativeSeparators(folder));
        return InstallResult::alreadyPresent;
    }
    // mkpath() also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("Cannot create the folder %1.").arg(QDir::toNativeSeparators(folder));
        return InstallResult::failed;
    }
    // The weights first: a .param names an installed model only once its weights are in place.
    if (!copyWhole(pair.binPath, bin, error) || !copyWhole(pair.paramPath, param, error))
        return InstallResult::failed;
    return InstallResult::installed;
}

} // namespace quorel::ModelFiles
