/*
 * Appends JSON records of batch items to a file, one per line, and reads such a file back to find
 * the sources whose last record says failed. insertPathField and pathField are a pair: the first
 * keeps the exact bytes of a name that JSON text cannot hold, and the second prefers those bytes.
 * failedSourcesIn replays the lines in file order, so its result depends on records being appended
 * and not rewritten.
 */
#include "cli/Manifest.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QFileInfo>
#include <QMap>

#include "engine/PathNames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorel {

namespace {

// Paths are bounded by the system; an error text from a decoder is not.
constexpr qsizetype kMaxErrorChars = 1000;

} // namespace

void insertPathField(QJsonObject &record, const QString &key, const QString &path)
{
    // A trip to Unicode and back shows whether the name survives as text. A byte 0xFF decodes to
    // U+FFFD, which encodes as EF BF BD, so the comparison fails and the Base64 field is added.
    const QByteArray bytes = PathNames::nativePath(path);
    const QString text = QString::fromUtf8(bytes);
    record.insert(key, text);
    if (text.toUtf8() != bytes)
        record.insert(key + QStringLiteral("Base64"), QString::fromLatin1(bytes.toBase64()));
}

QString pathField(const QJsonObject &record, const QString &key)
{
    // The Base64 field has to win, because the plain one beside it may hold U+FFFD and then names
    // no file on disk. With neither field the result is empty, which failedSourcesIn rejects.
    const QJsonValue bytes = record.value(key + QStringLiteral("Base64"));
    if (bytes.isString())
        return PathNames::pathFromNative(QByteArray::fromBase64(bytes.toString().toLatin1()));
    return record.value(key).toString();
}

QString recordText(const QString &text)
{
    return QString::fromUtf8(PathNames::nativePath(text));
}

std::unique_ptr<Manifest> Manifest::open(const QString &pathPattern, std::optional<int> shardIndex, QString &error)
{
    QString path = pathPattern;
    path.replace(QStringLiteral("%a"), QString::number(shardIndex.value_or(0)));
    // Without O_TRUNC, the records of earlier runs and of other tasks stay in place.
    const int fd = ::open(PathNames::nativePath(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = QStringLiteral("cannot write the manifest %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    return std::unique_ptr<Manifest>(new Manifest(fd, path));
}

Manifest::~Manifest()
{
    ::close(m_fd);
}

bool Manifest::append(QJsonObject record)
{
    // Only "error" is cut: beyond 1000 UTF-16 units it keeps the first 1000 and gains an ellipsis.
    // The record is a copy, so the caller's text stays whole.
    const QString text = record.value(QStringLiteral("error")).toString();
    if (text.size() > kMaxErrorChars)
        record.insert(QStringLiteral("error"), text.left(kMaxErrorChars) + QStringLiteral("…"));
    // Compact JSON escapes line breaks inside strings, so the newline added here is the only one
    // in the line.
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    ssize_t written;
    // An interrupted call that wrote nothing is repeated. A short write returns false and is not
    // continued, since the rest could land after another task's line.
    do
        written = ::write(m_fd, line.constData(), size_t(line.size()));
    while (written < 0 && errno == EINTR);
    return written == line.size();
}

std::optional<std::vector<InputEntry>> failedSourcesIn(const QString &manifestPath, QString &error)
{
    QFile file;
    const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(manifestPath);
    if ((status && status->isDir) || !PathNames::openForReading(file, manifestPath)) {
        const QString reason =
                status && status->isDir ? QStringLiteral("is a folder") : QString::fromLocal8Bit(std::strerror(errno));
        error = QStringLiteral("cannot read the manifest %1: %2").arg(manifestPath, reason);
        return std::nullopt;
    }
    QStringList order;
    // The map sorts by path, so `order` keeps the sequence in which sources failed.
    QMap<QString, InputEntry> failed; // by source; a later done or skipped record clears it
    qsizetype lineNumber = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        ++lineNumber;
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        const QJsonObject record = document.object();
        const QString source = pathField(record, QStringLiteral("source"));
        // One malformed line refuses the whole manifest. Blank lines were skipped above but still
        // counted, so the number matches what an editor shows.
        if (parseError.error != QJsonParseError::NoError || !document.isObject() || source.isEmpty()) {
            error = QStringLiteral("%1 line %2 is not a manifest record").arg(manifestPath).arg(lineNumber);
            return std::nullopt;
        }
        // Any status other than "failed", a missing one included, clears the source.
        if (record.value(QStringLiteral("status")).toString() != QLatin1String("failed")) {
            failed.remove(source);
            continue;
        }
        // The relative path gives back the folder the source was found under, for --keep-tree.
        const QString relative = pathField(record, QStringLiteral("relative"));
        // The file's own folder is the fallback. For /data/in/a/b.jpg with relative a/b.jpg, the 7
        // characters and their slash are cut, leaving /data/in. Requiring the slash keeps b.jpg
        // from matching a file named ab.jpg.
        QString root = QFileInfo(source).absolutePath();
        if (!relative.isEmpty() && source.endsWith(QLatin1Char('/') + relative))
            root = source.chopped(relative.size() + 1);
        if (!failed.contains(source))
            order << source;
        failed.insert(source, InputEntry{source, root, {}});
    }
    std::vector<InputEntry> entries;
    for (const QString &source : order) {
        // A source that failed, was done and failed again stands in `order` twice. take() removes
        // it at the first visit, so it is returned once.
        if (failed.contains(source))
            entries.push_back(failed.take(source));
    }
    return entries;
}

} // namespace quorel
