#include "update/UpdateInstaller.h"

#include "update/PackageSignature.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorel {

namespace UpdateInstaller {

namespace {

QString failed(const QString &description)
{
    return QStringLiteral("Auto-update failed: ") + description;
}

QString upperUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Exclusive create, owner only, never through a planted symlink.
std::optional<QString> writeExclusive(const QString &path, const QByteArray &content, mode_t mode)
{
    const int fd =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const QString error = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return error;
        }
        written += n;
    }
    if (::fchmod(fd, mode) != 0 || ::close(fd) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return std::nullopt;
}

} // namespace

QString notFoundMessage()
{
    return QStringLiteral("Quorel Resizer was not found in the downloaded archive.");
}

QString defaultTargetPath(const QString &applicationDirPath)
{
    const QString prefix = QDir::cleanPath(applicationDirPath + QStringLiteral("/.."));
    if (QFileInfo(prefix + QStringLiteral("/share/quorel-resizer/bundle")).isFile())
        return prefix;
    return QStringLiteral("/opt/quorel-resizer");
}

QString handOffScript()
{
    return QStringLiteral(R"sh(#!/bin/sh
# Every path arrives as an argument and never becomes part of a command's text.
PID="$1"
NEW_APP="$2"
TARGET_APP="$3"
WORK_DIR="$4"
PACKAGE="$5"
TAG="$6"

# 1. Wait for the old instance to terminate
while kill -0 "$PID" 2>/dev/null; do
    sleep 0.1
done

# 2. Replace the target: copy beside it, swap by two renames, then drop the old copy. The
#    installed copy stays until its replacement is complete, and comes back if the swap fails.
SWAP='new=$1; target=$2; tag=$3
staged="$target.new-$tag"; old="$target.old-$tag"
mkdir -p -- "$(dirname -- "$target")" || exit 1
rm -rf -- "$staged"
cp -R --no-preserve=ownership --preserve=mode,timestamps,links -- "$new" "$staged" || { rm -rf -- "$staged"; exit 1; }
chmod -R u+rwX,go+rX,go-w -- "$staged"
chmod +x -- "$staged/bin/quorel-resizer" 2>/dev/null || true
if [ -f "$staged/share/quorel-resizer/bin/upscayl-bin" ]; then
    chmod +x -- "$staged/share/quorel-resizer/bin/upscayl-bin" 2>/dev/null || true
fi
if [ -e "$target" ] || [ -L "$target" ]; then
    mv -T -- "$target" "$old" || { rm -rf -- "$staged"; exit 1; }
fi
if mv -T -- "$staged" "$target"; then
    rm -rf -- "$old"
else
    if [ -e "$old" ]; then mv -T -- "$old" "$target"; fi
    rm -rf -- "$staged"
    exit 1
fi'
PARENT=$(dirname -- "$TARGET_APP")
if [ -w "$PARENT" ] && { [ ! -e "$TARGET_APP" ] || [ -w "$TARGET_APP" ]; }; then
    /bin/sh -c "$SWAP" sh "$NEW_APP" "$TARGET_APP" "$TAG"
else
    pkexec /bin/sh -c "$SWAP" sh "$NEW_APP" "$TARGET_APP" "$TAG"
fi

# 3. Cleanup temporary files
rm -rf -- "$WORK_DIR"
rm -f -- "$PACKAGE" "$PACKAGE.minisig"
rm -f -- "$0"

# 4. Relaunch whichever copy is in place now
setsid "$TARGET_APP/bin/quorel-resizer" </dev/null >/dev/null 2>&1 &
)sh");
}

Outcome installAndRelaunch(const Request &request)
{
    // Only zips are installable here; a disk image is for the browser download.
    const QString name = QFileInfo(request.packagePath).fileName().toLower();
    if (!name.contains(QLatin1String(".zip")))
        return {false, notFoundMessage()};

    // Security-critical: nothing is unpacked before the signature verifies.
    const PackageSignature::Result signature = PackageSignature::verifyFile(
            request.packagePath, request.packagePath + QStringLiteral(".minisig"), request.publicKey);
    if (signature != PackageSignature::Result::valid)
        return {false, failed(PackageSignature::describe(signature))};

    const QString tag = upperUuid();
    const QDir temp(request.tempFolder);
    const QString workFolder = temp.filePath(QStringLiteral("quorelresizer_update_") + tag);
    if (::mkdir(QFile::encodeName(workFolder).constData(), 0700) != 0)
        return {false, failed(QStringLiteral("cannot create the work folder: ")
                              + QString::fromLocal8Bit(std::strerror(errno)))};
    // A refused package leaves nothing of itself behind.
    auto failedWith = [&workFolder](const QString &message) {
        QDir(workFolder).removeRecursively();
        return Outcome{false, message};
    };

    if (const auto error = PackageExtractor::extractZip(request.packagePath, workFolder, request.limits))
        return failedWith(failed(*error));
    const QString newBundle = PackageExtractor::findBundle(workFolder);
    if (newBundle.isEmpty())
        return failedWith(notFoundMessage());

    const QString scriptPath = temp.filePath(QStringLiteral("quorelresizer_handoff_") + tag + QStringLiteral(".sh"));
    if (const auto error = writeExclusive(scriptPath, handOffScript().toUtf8(), 0700))
        return failedWith(failed(QStringLiteral("cannot write the hand-off script: ") + *error));

    const QStringList arguments = {scriptPath, QString::number(request.processId),
                                   newBundle,  QDir::cleanPath(request.targetPath),
                                   workFolder, request.packagePath,
                                   tag};
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"), arguments))
        return failedWith(failed(QStringLiteral("cannot start the hand-off script.")));
    return {true, {}};
}

} // namespace UpdateInstaller

} // namespace quorel
