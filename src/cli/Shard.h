#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace quorel {

// The slice of a batch one task processes: index 0..count-1 of count disjoint slices.
struct Shard {
    int index = 0;
    int count = 1;

    // "2/4".
    QString name() const;
};

// Reads "I/N", or "auto" from the environment: a Slurm array task (SLURM_ARRAY_TASK_ID minus
// SLURM_ARRAY_TASK_MIN of SLURM_ARRAY_TASK_COUNT) or a Kubernetes indexed job
// (JOB_COMPLETION_INDEX of `shardCount`). `environment` returns an empty string for a variable
// that is not set. Returns nothing and sets `error` when the text or the environment names no slice.
std::optional<Shard> parseShard(const QString &text, std::optional<int> shardCount,
                                const std::function<QString(const char *)> &environment, QString &error);

// Which slice a source belongs to, from its path below the folder it was found under: the same
// answer on every machine and in every run, whatever else is in the batch.
int shardOf(const QString &relativePath, int count);

} // namespace quorel
