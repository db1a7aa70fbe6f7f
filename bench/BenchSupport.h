#pragma once

// Small helpers the benchmarks share: where their generated inputs are cached, many distinct
// paths to one file, the process's resident memory, and paired runs of two sides of a comparison.

#include <QDir>
#include <QFile>
#include <QString>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline QString cacheFolder(const QString &name)
{
    const QString base = qEnvironmentVariable("XDG_CACHE_HOME", QDir::homePath() + "/.cache");
    return base + "/quorel-resizer/bench/" + name;
}

// `count` distinct names img_00000.jpg … in `folder`, all hard links to `source` (hard links are
// regular files, so intake takes every one).
inline void ensureHardLinks(const QString &folder, const QString &source, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/img_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        if (!QFile::exists(path))
            ::link(QFile::encodeName(source).constData(), QFile::encodeName(path).constData());
    }
}

inline long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// A process's proportional share of resident memory (Pss): what it adds beyond the pages it
// shares, such as libraries another process maps too.
inline long proportionalKiB(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Pss:", 0) == 0)
            return std::stol(line.substr(4));
    }
    return 0;
}

// QUOREL_BENCH_PAIRS when set (as the shell benchmarks read it), else `fallback`.
inline int pairCount(int fallback)
{
    bool ok = false;
    const int pairs = qEnvironmentVariableIntValue("QUOREL_BENCH_PAIRS", &ok);
    return ok && pairs > 0 ? pairs : fallback;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct PairedTimes {
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ratios; // ours / theirs, one per pair
};

// Runs both sides `pairs` times, each pair in turn starting with the other side, so load that
// comes and goes weighs on both alike. Each side returns the time it measured for its own work.
inline PairedTimes pairedRuns(int pairs, const std::function<double()> &ours, const std::function<double()> &theirs)
{
    PairedTimes times;
    for (int i = 0; i < pairs; ++i) {
        double a = 0;
        double b = 0;
        if (i % 2 == 0) {
            a = ours();
            b = theirs();
        } else {
            b = theirs();
            a = ours();
        }
        times.ours.push_back(a);
        times.theirs.push_back(b);
        times.ratios.push_back(a / b);
    }
    return times;
}

} // namespace bench
