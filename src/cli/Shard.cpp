/*
 * Works out which slice of a batch this task has and which slice a path falls in. parseShard takes
 * the numbers from the text or the environment and passes them through checked(), so a Shard it
 * returns has 0 <= index < count. shardOf relies on that count being at least 1, as it divides by
 * it.
 */
#include "cli/Shard.h"

#include "engine/PathNames.h"

#include <QStringList>

#include <cstdint>

namespace quorel {

namespace {

// A decimal number from 0, or -1.
int nonNegative(const QString &text)
{
    // toInt() alone would accept "+3" and " 3", which are refused here. A number too large for int
    // clears ok and also gives -1.
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value >= 0 && !text.startsWith(QLatin1Char('+')) && text.trimmed() == text ? value : -1;
}

std::optional<Shard> checked(int index, int count, const QString &what, QString &error)
{
    // The -1 of an unreadable number fails here too, so bad syntax and a bad range share one
    // message.
    if (index < 0 || count < 1 || index >= count) {
        error = QStringLiteral("invalid shard %1 (I/N with 0 <= I < N)").arg(what);
        return std::nullopt;
    }
    return Shard{index, count};
}

} // namespace

QString Shard::name() const
{
    return QStringLiteral("%1/%2").arg(index).arg(count);
}

std::optional<Shard> parseShard(const QString &text, std::optional<int> shardCount,
                                const std::function<QString(const char *)> &environment, QString &error)
{
    if (text != QLatin1String("auto")) {
        const QStringList parts = text.split(QLatin1Char('/'));
        if (parts.size() != 2)
            return checked(-1, -1, QLatin1Char('\'') + text + QLatin1Char('\''), error);
        return checked(nonNegative(parts[0]), nonNegative(parts[1]), QLatin1Char('\'') + text + QLatin1Char('\''),
                       error);
    }
    // Slurm is asked first and decides when both variables are set.
    const QString slurmId = environment("SLURM_ARRAY_TASK_ID");
    if (!slurmId.isEmpty()) {
        const QString minimum = environment("SLURM_ARRAY_TASK_MIN");
        const int id = nonNegative(slurmId);
        const int low = minimum.isEmpty() ? 0 : nonNegative(minimum);
        // Array ids need not start at 0: with ids 5 to 8, task 7 gets index 2 of 4. An unset
        // minimum counts as 0, while an unreadable one makes the index -1 and so an error.
        const int index = id >= 0 && low >= 0 && id >= low ? id - low : -1;
        // A count given by the caller overrides the environment's.
        const int count = shardCount ? *shardCount : nonNegative(environment("SLURM_ARRAY_TASK_COUNT"));
        return checked(index, count,
                       QStringLiteral("from SLURM_ARRAY_TASK_ID=%1, SLURM_ARRAY_TASK_MIN=%2, SLURM_ARRAY_TASK_COUNT=%3")
                               .arg(slurmId, minimum, environment("SLURM_ARRAY_TASK_COUNT")),
                       error);
    }
    const QString completionIndex = environment("JOB_COMPLETION_INDEX");
    if (!completionIndex.isEmpty()) {
        if (!shardCount) {
            error = QStringLiteral("--shard auto with JOB_COMPLETION_INDEX needs --shard-count N");
            return std::nullopt;
        }
        return checked(nonNegative(completionIndex), *shardCount,
                       QStringLiteral("from JOB_COMPLETION_INDEX=%1 of %2").arg(completionIndex).arg(*shardCount),
                       error);
    }
    error = QStringLiteral("--shard auto needs SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX in the environment");
    return std::nullopt;
}

int shardOf(const QString &relativePath, int count)
{
    // FNV-1a over the path's bytes on disk: fixed by definition, unlike std::hash or qHash's seed.
    // Not QString::toUtf8, which turns every byte of a name that is not UTF-8 into '?'.
    std::uint64_t hash = 14695981039346656037ull;
    // The cast matters: where char is signed, a byte above 0x7F would be sign-extended and change
    // the upper bits, giving another slice than on a machine with unsigned char. The
    // multiplication wraps modulo 2^64, as the hash requires. Changing any step moves sources
    // between slices, so tasks of one batch must all run the same function.
    for (const char byte : PathNames::nativePath(relativePath)) {
        hash ^= std::uint8_t(byte);
        hash *= 1099511628211ull;
    }
    // An empty path leaves the starting value, which modulo 4 is slice 1.
    return int(hash % std::uint64_t(count));
}

} // namespace quorel
