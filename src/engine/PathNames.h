#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>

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

// QFile::open(ReadOnly) of a user's file, by its bytes.
bool openForReading(QFile &file, const QString &path);

// What stat(2) says of a path, links followed; no value when it fails.
struct FileStatus {
    bool isFile = false;
    bool isDir = false;
    qint64 sizeBytes = 0;
};
std::optional<FileStatus> fileStatus(const QString &path);

} // namespace PathNames

} // namespace quorel
