#pragma once

#include "cli/InputList.h"
#include "cli/Manifest.h"
#include "cli/Shard.h"
#include "engine/ItemProcessor.h"
#include "engine/JobSettings.h"
#include "engine/OutputNaming.h"

#include <QHash>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace quorel {

// What the command line asks of a batch beyond the job settings: where the inputs come from,
// which slice of them to take, and how to record and resume the work.
struct BatchRequest {
    QStringList paths;     // named on the command line
    QString filesFrom;     // a list file, "-" for standard input
    bool nulSeparated = false;
    QString shardSpec;     // "I/N" or "auto"
    std::optional<int> shardCount;
    bool keepTree = false;
    bool skipExisting = false;
    QString manifestPath;  // may hold "%a"
    QString retryFailedPath;
};

// The sources of one task and the per-item rules of the batch. Everything that can refuse the
// whole batch (an unreadable list, a bad shard, a manifest that cannot be written) is checked in
// prepare(), before any work.
class Batch
{
public:
    static std::unique_ptr<Batch> prepare(const BatchRequest &request,
                                          const std::function<QString(const char *)> &environment, QString &error);

    // This task's sources in input order; entries with missingError are failed items.
    const std::vector<InputEntry> &entries() const { return m_entries; }
    const std::optional<Shard> &shard() const { return m_shard; }

    // The settings one item runs with: under --keep-tree its output folder mirrors its source's.
    JobSettings settingsFor(const QString &sourcePath, JobSettings settings) const;
    // Under --skip-existing, the output an earlier run already published for this source.
    std::optional<QString> existingOutput(const QString &sourcePath, const JobSettings &itemSettings) const;

    enum class Status { done, failed, skipped };
    void record(const QString &sourcePath, Status status, const ItemOutcome &outcome);

private:
    Batch() = default;
    std::vector<InputEntry> m_entries;
    QHash<QString, qsizetype> m_entryIndex; // by source path
    std::optional<Shard> m_shard;
    std::unique_ptr<Manifest> m_manifest;
    bool m_keepTree = false;
    bool m_skipExisting = false;
    std::set<FileIdentity> m_written; // outputs this run has written
};

} // namespace quorel
