/*
 * Gathers the sources of one batch run and applies its per-item rules. prepare() turns a request
 * into entries without duplicates, narrowed to one shard, and fills a hash from source path to
 * position that settingsFor() and record() look up later. settingsFor() yields the item settings
 * that existingOutput() takes to decide whether an item can be skipped. record() notes which files
 * this run wrote and existingOutput() reads that set, so an outcome has to be recorded before the
 * next item is asked about.
 */
#include "cli/Batch.h"

#include "engine/OutputNaming.h"
#include "engine/PathNames.h"
#include "engine/SourceMetadataReader.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

namespace quorel {

std::unique_ptr<Batch> Batch::prepare(const BatchRequest &request,
                                      const std::function<QString(const char *)> &environment, QString &error)
{
    std::unique_ptr<Batch> batch(new Batch);
    batch->m_keepTree = request.keepTree;
    batch->m_skipExisting = request.skipExisting;
    if (!request.shardSpec.isEmpty()) {
        batch->m_shard = parseShard(request.shardSpec, request.shardCount, environment, error);
        if (!batch->m_shard)
            return nullptr;
    }

    // cleanPath() folds spellings such as a/../b.png and b.png into one absolute path, because the
    // duplicate check below compares paths as text.
    QStringList paths;
    for (const QString &path : request.paths)
        paths << QDir::cleanPath(QDir(workingFolder()).absoluteFilePath(path));
    std::vector<InputEntry> all = expandInputs(paths);
    if (!request.filesFrom.isEmpty()) {
        const std::optional<QStringList> listed = readInputList(request.filesFrom, request.nulSeparated, error);
        if (!listed)
            return nullptr;
        // With the list's folder as root, /data/list.txt naming sub/a.png gives the relative path
        // sub/a.png; the same file named on the command line gives a.png.
        const std::vector<InputEntry> entries = expandInputs(*listed, listFolderOf(request.filesFrom));
        all.insert(all.end(), entries.begin(), entries.end());
    }
    if (!request.retryFailedPath.isEmpty()) {
        const auto failed = failedSourcesIn(request.retryFailedPath, error);
        if (!failed)
            return nullptr;
        for (InputEntry entry : *failed) {
            all.push_back(std::move(entry));
        }
    }
    // The manifest is opened last, so a usage error above leaves no empty file behind.
    if (!request.manifestPath.isEmpty()) {
        batch->m_manifest = Manifest::open(request.manifestPath,
                                           batch->m_shard ? std::optional<int>(batch->m_shard->index) : std::nullopt,
                                           error);
        if (!batch->m_manifest)
            return nullptr;
    }

    // The first entry for a path wins and keeps its root folder: command line first, then the
    // list, then the retried sources.
    for (InputEntry &entry : all) {
        if (batch->m_entryIndex.contains(entry.sourcePath))
            continue;
        // The slice depends on the relative path and the shard count, not on the position in the
        // input or on where the root folder lies.
        if (batch->m_shard && shardOf(entry.relativePath(), batch->m_shard->count) != batch->m_shard->index)
            continue;
        // Taken before push_back(), the size is the position this entry is about to get. The path
        // is also copied into the hash before the move below empties the entry.
        batch->m_entryIndex.insert(entry.sourcePath, qsizetype(batch->m_entries.size()));
        batch->m_entries.push_back(std::move(entry));
    }
    return batch;
}

JobSettings Batch::settingsFor(const QString &sourcePath, JobSettings settings) const
{
    const auto index = m_entryIndex.constFind(sourcePath);
    if (!m_keepTree || index == m_entryIndex.cend() || settings.outputDestination != OutputDestination::customFolder)
        return settings;
    // The folder part is "sub" for sub/a.png and "." for a file right in its root, which needs no
    // change. With working folder /work and output folder out, sub/a.png goes to /work/out/sub.
    const QString relativeFolder = QFileInfo(m_entries[std::size_t(*index)].relativePath()).path();
    if (relativeFolder != QLatin1String("."))
        settings.customFolderPath = QDir::cleanPath(
                QDir(QDir(workingFolder()).absoluteFilePath(settings.customFolderPath)).filePath(relativeFolder));
    return settings;
}

std::optional<QString> Batch::existingOutput(const QString &sourcePath, const JobSettings &itemSettings) const
{
    if (!m_skipExisting)
        return std::nullopt;
    // The name a first run gives; a numbered one belongs to another source or an older run.
    JobSettings unnumbered = itemSettings;
    // Set on a copy, so it affects the name computed here and not how the job itself treats
    // existing files.
    unnumbered.overwriteExisting = true;
    const QString first = computeDestinationURL(sourcePath, unnumbered).toLocalFile();
    const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(first);
    if (!status || !status->isFile)
        return std::nullopt;
    // Written a moment ago for another source of this run (a.png and a.jpg both make a_enhanced.png).
    if (const std::optional<FileIdentity> identity = entryIdentity(first); identity && m_written.contains(*identity))
        return std::nullopt;
    return first;
}

void Batch::record(const QString &sourcePath, Status status, const ItemOutcome &outcome)
{
    // This comes before the manifest check because existingOutput() needs the set in runs without
    // a manifest too.
    if (status == Status::done && outcome.outputURL) {
        if (const std::optional<FileIdentity> identity = entryIdentity(outcome.outputURL->toLocalFile()))
            m_written.insert(*identity);
    }
    if (!m_manifest)
        return;
    // Indexed by the Status value, so the names must keep the enum's order: Status::skipped is 2
    // and picks "skipped".
    static const char *const kStatusNames[] = {"done", "failed", "skipped"};
    QJsonObject record;
    insertPathField(record, QStringLiteral("source"), sourcePath);
    const auto index = m_entryIndex.constFind(sourcePath);
    if (index != m_entryIndex.cend())
        insertPathField(record, QStringLiteral("relative"), m_entries[std::size_t(*index)].relativePath());
    record.insert(QStringLiteral("status"), QString::fromLatin1(kStatusNames[int(status)]));
    const QString output = outcome.outputURL ? QFileInfo(outcome.outputURL->toLocalFile()).absoluteFilePath() : QString();
    if (output.isEmpty())
        record.insert(QStringLiteral("output"), QJsonValue());
    else
        insertPathField(record, QStringLiteral("output"), output);
    record.insert(QStringLiteral("error"),
                  outcome.errorDescription.isEmpty() ? QJsonValue() : QJsonValue(recordText(outcome.errorDescription)));
    // A source that is gone or is not a file gets no size field; the width and height are likewise
    // left out when no header can be read.
    if (const std::optional<PathNames::FileStatus> source = PathNames::fileStatus(sourcePath); source && source->isFile)
        record.insert(QStringLiteral("sourceBytes"), source->sizeBytes);
    if (const auto header = readSourceHeader(sourcePath)) {
        record.insert(QStringLiteral("sourceWidth"), header->uprightSize().width());
        record.insert(QStringLiteral("sourceHeight"), header->uprightSize().height());
    }
    if (!output.isEmpty()) {
        // The job's own dimensions come first, which saves opening the output again.
        if (outcome.outputDimensions) {
            record.insert(QStringLiteral("outputWidth"), qRound(outcome.outputDimensions->width()));
            record.insert(QStringLiteral("outputHeight"), qRound(outcome.outputDimensions->height()));
        } else if (const auto header = readSourceHeader(output)) {
            // A file left from an earlier run: read as any file not written here.
            record.insert(QStringLiteral("outputWidth"), header->uprightSize().width());
            record.insert(QStringLiteral("outputHeight"), header->uprightSize().height());
        }
        const std::optional<PathNames::FileStatus> written = PathNames::fileStatus(output);
        // The size the job reported wins, then the size on disk, then 0.
        record.insert(QStringLiteral("outputBytes"),
                      outcome.outputFileSize.value_or(written ? written->sizeBytes : qint64(0)));
    }
    // Seconds become whole milliseconds: 0.25 is written as 250, and an item without a time as 0.
    record.insert(QStringLiteral("ms"), outcome.seconds ? QJsonValue(qRound64(*outcome.seconds * 1000.0)) : QJsonValue(0));
    record.insert(QStringLiteral("shard"), m_shard ? QJsonValue(m_shard->name()) : QJsonValue());
    m_manifest->append(record);
}

} // namespace quorel
