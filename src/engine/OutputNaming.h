#pragma once

#include "engine/JobSettings.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace quorel {

// "/" and ":" become "_" so the suffix cannot name another folder; nothing else changes.
QString sanitizedSuffix(const QString &suffix);

// Where the result of a source goes: its folder or the custom one, base name + suffix + the
// resolved extension, numbered "_1", "_2", … past anything (file, folder or link) already there
// unless overwriting is allowed. Only looks; reserves nothing.
QUrl computeDestinationURL(const QString &sourcePath, const JobSettings &options);

// The numbered alternative n (n ≥ 1) of a destination: "photo_enhanced_2.png" for n = 2.
QString numberedDestinationPath(const QString &folder, const QString &stem, const QString &extension, qint64 n);

// What names one directory entry whatever path reaches it: device and inode. Two paths to one
// file (a link to its folder, "a/../a", a hard link) compare equal where their strings do not.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    auto operator<=>(const FileIdentity &) const = default;
};
// The entry `path` names, a link itself rather than what it points to; none when nothing is there.
std::optional<FileIdentity> entryIdentity(const QString &path);

// The files one batch must never replace: its sources, and the outputs it has written so far.
// Shared by the thread that starts items and the one that names their outputs.
class BatchFiles {
public:
    // The sources are looked at when first asked about, off the thread that starts the batch.
    explicit BatchFiles(QStringList sourcePaths = {});

    void addSource(const QString &path);
    void addOutput(const QString &path);
    bool isSource(const FileIdentity &identity) const;
    bool isOutput(const FileIdentity &identity) const;

private:
    void resolvePending() const;

    mutable std::mutex m_lock;
    mutable QStringList m_pendingSources;
    mutable std::set<FileIdentity> m_sources;
    std::set<FileIdentity> m_outputs;
};

// The destination of an item of a batch, or why it has none. Without overwriting it is
// computeDestinationURL()'s. With it, a file that was there before the batch is replaced, but an
// output of this batch is numbered past as if overwriting were off, and a name that is the item's
// own source or another source of the batch refuses the item: replacing it would lose the image.
struct DestinationChoice {
    QString path;    // empty when refused
    QString refusal; // what the user reads
};
DestinationChoice chooseDestination(const QString &sourcePath, const JobSettings &options, const BatchFiles *batch);

} // namespace quorel
