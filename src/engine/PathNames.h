#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorel {

// File-name parts as a file browser sees them: a leading dot starts a hidden name, not an
// extension, and a trailing dot leaves the extension empty.
namespace PathNames {

// "PNG" for "a.PNG", "gz" for "x.tar.gz", "" for ".png", "name." and "noext".
QString pathExtension(const QString &fileName);

// The name without its last extension: "x.tar" for "x.tar.gz"; names without one stay whole.
QString deletingPathExtension(const QString &fileName);

// A path's bytes on disk, and back. Linux names are bytes, not text: a name that is not valid
// UTF-8 keeps each stray byte b as the lone surrogate U+DC00 + b (Python's "surrogateescape"),
// so it survives QString, QUrl and the queue and names the same file again. Valid UTF-8 converts
// as QFile::encodeName and decodeName do. Qt's own file classes cannot open such a name (they
// write '?' for a lone surrogate): code that touches a user's file goes through the bytes.
QByteArray nativePath(const QString &path);
QString pathFromNative(const QByteArray &bytes);

// QFile::open(ReadOnly) of a user's regular file, by its bytes; false for anything else, found
// without blocking (a FIFO).
bool openForReading(QFile &file, const QString &path);
// The same as a device of its own, with its own position: a QFile, or while confined (below) a
// reader over the mapped descriptor. Null when the file cannot be opened.
std::unique_ptr<QIODevice> openForReading(const QString &path);
// The whole of a file handed in as a descriptor, mapped; no value when not confined or for any
// other name. Lets a reader skip copying what is already in memory.
std::optional<QByteArrayView> confinedBytes(const QString &path);

// Opens `path` for writing from its start, truncated; false when it cannot be.
bool openForWriting(QFile &file, const QString &path);
// Opens a file written here for reading and writing, from its start, as it is; false when it cannot be.
bool openForEditing(QFile &file, const QString &path);
// Removes a file written here (while confined: empties the descriptor; the one who handed it in
// removes the file).
void removeFile(const QString &path);
// The descriptor an output name stands for while confined; no value otherwise. Truncated first.
std::optional<int> confinedOutputDescriptor(const QString &path);

// What stat(2) says of a path, links followed; no value when it fails.
struct FileStatus {
    bool isFile = false;
    bool isDir = false;
    qint64 sizeBytes = 0;
    qint64 modifiedNs = 0; // since the epoch
};
std::optional<FileStatus> fileStatus(const QString &path);

// A process that handles untrusted images without access to the file system (the sandboxed item
// worker) is handed the few files an item uses as descriptors. While a table is in use, every
// function above resolves names through it and fails for any other name, so the codecs run
// unchanged. Entries change between items only.
class ConfinedFiles {
public:
    ConfinedFiles() = default;
    ~ConfinedFiles();
    ConfinedFiles(const ConfinedFiles &) = delete;
    ConfinedFiles &operator=(const ConfinedFiles &) = delete;

    // Takes `descriptor` over. A source is mapped read-only once; false when it cannot be. A kept
    // source outlives clear(), for work that goes on past its item (the next item read ahead).
    bool addSource(const QString &path, int descriptor, bool kept = false);
    void addOutput(const QString &path, int descriptor);
    // Unmaps and closes everything but the kept sources.
    void clear();
    // Makes a kept source one that the next clear() releases.
    void release(const QString &path);
    // Unmaps and closes the path's entries now: nothing may be reading them.
    void remove(const QString &path);

    struct Entry {
        QString path;
        int descriptor = -1;
        bool output = false;
        const char *bytes = nullptr; // sources: the mapping
        qint64 size = 0;
        bool kept = false;
    };
    std::optional<Entry> find(const QString &path) const;

private:
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
};

// Makes this copy of the path functions resolve through `table` (null: the file system as usual).
// A library linked with its own copy of these functions (libquorel-vips) is given the same table.
void confineTo(const ConfinedFiles *table);
bool confined();

} // namespace PathNames

} // namespace quorel
