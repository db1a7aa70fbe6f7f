/*
 * Builds the path a result is written to from the source's name and the job's settings, and keeps
 * a batch from replacing its own files. Candidates share one set of name parts and are tried in
 * order, the plain name and then "_1", "_2" and so on, each looked up with lstat. With overwriting
 * on, the entry found is compared by device and inode with the sources and outputs held in
 * BatchFiles. Nothing is created here, so an output must be reported with addOutput() once it
 * exists, or later items will not be numbered past it.
 */
#include "engine/OutputNaming.h"

#include "engine/PathNames.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace quorel {

namespace {

// A dangling link counts as taken too: replacing it would be replacing something of the user's.
bool somethingExistsAt(const QString &path)
{
    // A failed lstat for whatever reason counts as a free name, so a missing folder ends the
    // numbering at its first candidate.
    struct stat info {};
    return ::lstat(PathNames::nativePath(path).constData(), &info) == 0;
}

FileIdentity identityOf(const struct stat &info)
{
    return {quint64(info.st_dev), quint64(info.st_ino)};
}

// The parts every candidate name of a source shares.
struct NameParts {
    QString folder;
    QString stem;
    QString extension;

    QString first() const { return QDir(folder).filePath(stem + QLatin1Char('.') + extension); }
    QString candidate(qint64 n) const { return n == 0 ? first() : numberedDestinationPath(folder, stem, extension, n); }
};

NameParts namePartsOf(const QString &sourcePath, const JobSettings &options)
{
    // absolutePath() follows no link, so the result of a linked source goes beside the link and
    // not beside the file it leads to.
    const QFileInfo source(sourcePath);
    const QString fileName = source.fileName();
    const QString extension = resolvedExtension(options.outputFormat, PathNames::pathExtension(fileName), options.mode);
    const QString folder =
            options.outputDestination == OutputDestination::customFolder && !options.customFolderPath.isEmpty()
                    ? options.customFolderPath
                    : source.absolutePath();
    // For "x.tar.gz", suffix "_s" and extension "png" the stem is "x.tar_s" and the first name
    // "x.tar_s.png".
    return {folder, PathNames::deletingPathExtension(fileName) + sanitizedSuffix(options.fileSuffix), extension};
}

} // namespace

QString sanitizedSuffix(const QString &suffix)
{
    QString safe = suffix;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    safe.replace(QLatin1Char(':'), QLatin1Char('_'));
    return safe;
}

QString numberedDestinationPath(const QString &folder, const QString &stem, const QString &extension, qint64 n)
{
    return QDir(folder).filePath(stem + QLatin1Char('_') + QString::number(n) + QLatin1Char('.') + extension);
}

QUrl computeDestinationURL(const QString &sourcePath, const JobSettings &options)
{
    const NameParts parts = namePartsOf(sourcePath, options);
    const QString first = parts.first();
    if (options.overwriteExisting || !somethingExistsAt(first))
        return QUrl::fromLocalFile(first);
    for (qint64 n = 1;; ++n) {
        const QString candidate = parts.candidate(n);
        if (!somethingExistsAt(candidate))
            return QUrl::fromLocalFile(candidate);
    }
}

std::optional<FileIdentity> entryIdentity(const QString &path)
{
    struct stat info {};
    if (::lstat(PathNames::nativePath(path).constData(), &info) != 0)
        return std::nullopt;
    return identityOf(info);
}

BatchFiles::BatchFiles(QStringList sourcePaths)
    : m_pendingSources(std::move(sourcePaths))
{
}

void BatchFiles::addSource(const QString &path)
{
    std::lock_guard guard(m_lock);
    m_pendingSources.append(path);
}

void BatchFiles::addOutput(const QString &path)
{
    // The identity is read now, not later as for sources: a path that does not exist yet records
    // nothing. The lookup runs before the lock is taken.
    if (const std::optional<FileIdentity> identity = entryIdentity(path)) {
        std::lock_guard guard(m_lock);
        m_outputs.insert(*identity);
    }
}

// The caller must hold m_lock, which is not recursive. The members filled here are mutable because
// the const isSource() triggers the work.
void BatchFiles::resolvePending() const
{
    // Both the name given and the file it leads to: replacing either loses what the item reads.
    for (const QString &path : std::as_const(m_pendingSources)) {
        const QByteArray native = PathNames::nativePath(path);
        struct stat info {};
        if (::lstat(native.constData(), &info) == 0)
            m_sources.insert(identityOf(info));
        // For a link this adds the target next to the link itself; for a plain file both calls
        // give one identity and the set keeps it once.
        if (::stat(native.constData(), &info) == 0)
            m_sources.insert(identityOf(info));
    }
    m_pendingSources.clear();
}

bool BatchFiles::isSource(const FileIdentity &identity) const
{
    std::lock_guard guard(m_lock);
    resolvePending();
    return m_sources.contains(identity);
}

bool BatchFiles::isOutput(const FileIdentity &identity) const
{
    std::lock_guard guard(m_lock);
    return m_outputs.contains(identity);
}

DestinationChoice chooseDestination(const QString &sourcePath, const JobSettings &options, const BatchFiles *batch)
{
    if (!options.overwriteExisting)
        return {computeDestinationURL(sourcePath, options).toLocalFile(), {}};
    const NameParts parts = namePartsOf(sourcePath, options);
    // A set holding just this source lets the check below follow links in the same way, and work
    // when batch is null.
    const BatchFiles own(QStringList{sourcePath});
    const QString advice = QStringLiteral(" Choose a suffix, another format or another output folder.");
    // If photo.jpg and photo.bmp both become photo.png, the second finds the first's output at n =
    // 0 and goes on to photo_1.png. Should that be a file from before the batch, it is returned to
    // be replaced.
    for (qint64 n = 0;; ++n) {
        const QString candidate = parts.candidate(n);
        struct stat info {};
        if (::lstat(PathNames::nativePath(candidate).constData(), &info) != 0)
            return {candidate, {}};
        const FileIdentity identity = identityOf(info);
        // Sources refuse the item instead of being numbered past, so these tests come before the
        // one that accepts an existing file.
        if (own.isSource(identity))
            return {{},
                    QStringLiteral("Not written: the output would replace its own source \u201C%1\u201D.")
                                    .arg(QFileInfo(sourcePath).fileName())
                            + advice};
        if (batch && batch->isSource(identity))
            return {{},
                    QStringLiteral("Not written: the output would replace \u201C%1\u201D, the source of another image "
                                   "in this batch.")
                                    .arg(QFileInfo(candidate).fileName())
                            + advice};
        // A folder cannot be replaced by a file; an output of this batch must not be.
        if (!S_ISDIR(info.st_mode) && !(batch && batch->isOutput(identity)))
            return {candidate, {}};
    }
}

} // namespace quorel
