#pragma once

// Small helpers the benchmarks share: where their generated inputs are cached, many distinct
// paths to one file, and the process's resident memory.

#include <QDir>
#include <QFile>
#include <QString>

#include <unistd.h>

#include <fstream>
#include <string>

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

} // namespace bench
