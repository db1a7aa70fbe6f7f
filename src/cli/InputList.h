#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quorel {

// One source of a batch and where it was found: the folder it was found under (its own folder
// when named directly), so an output tree can mirror the part of the path below that folder.
struct InputEntry {
    QString sourcePath;   // absolute
    QString rootFolder;   // absolute, a prefix of sourcePath's folder
    QString missingError; // set when the named path is not there or cannot be read

    // "sub/photo.jpg" for a photo found in root/sub.
    QString relativePath() const;
};

// The paths a list names, absolute: relative ones resolve against the list's folder, or the
// working folder for "-" (standard input). Lines are separated by newlines (a CR before one is
// dropped, blank lines are skipped) or by NULs with `nulSeparated`. Returns nothing and sets
// `error`, naming the list, when it cannot be read or a newline list holds a NUL.
std::optional<QStringList> readInputList(const QString &listPath, bool nulSeparated, QString &error);

// Files stay as they are; folders become the supported images found in them, recursively, with
// the queue's rules (hidden entries and links skipped), in sorted order. A path that does not
// exist becomes an entry with missingError set. A file counts as found under `listFolder` when
// it lies below it (a list's entries mirror the tree the list describes), else under its own folder.
std::vector<InputEntry> expandInputs(const QStringList &absolutePaths, const QString &listFolder = {});

// The folder a list's relative entries resolve against.
QString listFolderOf(const QString &listPath);

// The working folder, by its bytes (see PathNames).
QString workingFolder();

} // namespace quorel
