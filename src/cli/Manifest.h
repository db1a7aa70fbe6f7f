#pragma once

#include "cli/InputList.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace quorel {

// A JSON-lines record of finished items that many tasks may append to at once: each line goes
// out in one write(2) on a descriptor opened with O_APPEND, so lines never interleave.
class Manifest
{
public:
    // Opens (creating) the file `pathPattern` names, "%a" standing for the shard index (or 0).
    // Returns nothing and sets `error` when it cannot be written, so a batch can stop before work.
    static std::unique_ptr<Manifest> open(const QString &pathPattern, std::optional<int> shardIndex, QString &error);
    ~Manifest();
    Manifest(const Manifest &) = delete;
    Manifest &operator=(const Manifest &) = delete;

    // Writes `record` as one line; long text fields are cut so a line stays bounded.
    bool append(QJsonObject record);
    const QString &path() const { return m_path; }

private:
    Manifest(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd;
    QString m_path;
};

// A path in a record. JSON text is Unicode, so a name that is not valid UTF-8 is written with
// U+FFFD for each byte that is not, and its exact bytes go beside it in Base64 under the key +
// "Base64" ("output" and "outputBase64"); that second field is there only for such names.
void insertPathField(QJsonObject &record, const QString &key, const QString &path);
// The path a record holds under `key`, by its exact bytes when they were kept; empty when none.
QString pathField(const QJsonObject &record, const QString &key);
// Text for a record that may quote a name: valid UTF-8, U+FFFD for each byte that is not.
QString recordText(const QString &text);

// The sources a manifest records as failed (the last record of each source decides), with the
// folder they were found under. Returns nothing and sets `error`, naming the line, when a line is
// not a JSON object with a source.
std::optional<std::vector<InputEntry>> failedSourcesIn(const QString &manifestPath, QString &error);

} // namespace quorel
