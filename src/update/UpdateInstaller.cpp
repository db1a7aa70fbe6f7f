/*
 * Installs a downloaded release zip in place of the current copy. installAndRelaunch verifies the
 * package, unpacks it into a private folder and starts a detached shell script, which waits for
 * this process to end, swaps the folders, cleans up and relaunches. Where the user cannot write
 * the target, the script asks pkexec to run the installed copy's own installer instead.
 * replaceAsRoot does the whole job in one process, on a private copy of the package. Both paths
 * keep one order: verify, unpack, find the bundle, then swap by renames, all reading the package
 * through one descriptor.
 */
#include "update/UpdateInstaller.h"

#include "update/PackageSignature.h"
#include "update/UpdateChecker.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quorel {

namespace UpdateInstaller {

namespace {

// Must prefix each message just once: verifyPackage already returns prefixed text, while
// extractZip's errors still need it. notFoundMessage is shown without it.
QString failed(const QString &description)
{
    return QStringLiteral("Auto-update failed: ") + description;
}

// Thirty-six characters of hex digits and hyphens, which fits the tag pattern that replaceAsRoot
// accepts.
QString upperUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Reads errno, so call it right after the failed call, before another one can overwrite it.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Owns one open file descriptor.
class Descriptor {
public:
    // Takes over `fd` and closes it on destruction; a negative value means there is none, so a
    // failed open can be passed straight in.
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor twice, and by then its number might belong to another
    // file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }

private:
    int m_fd;
};

// A regular file, never through a planted symlink.
int openRegularFile(const QString &path)
{
    // O_NOFOLLOW refuses a symlink in the last path component only. The type is then read from the
    // descriptor, so the file checked is the file opened, even if the path changes meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A folder only this process can enter, named after `prefix`.
std::optional<QString> makePrivateFolder(const QString &prefix)
{
    // mkdtemp overwrites the six X's in this buffer with the name it chose and creates the folder
    // with mode 0700.
    QByteArray pattern = QFile::encodeName(prefix) + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return std::nullopt;
    return QFile::decodeName(pattern);
}

// Security-critical: the package is read through `packageFd` only, so a file put in its place
// after the check is never unpacked. The signed version must be newer than the running one.
std::optional<QString> verifyPackage(int packageFd, const QString &signaturePath, const QByteArray &publicKey,
                                     const QString &currentVersion)
{
    // Checks in order: the signature file, the signature itself, the version in its comment, and
    // that version against the running one. Empty means all passed; otherwise the message is ready
    // to show.
    const Descriptor signatureFile(openRegularFile(signaturePath));
    if (!signatureFile.isOpen())
        return failed(PackageSignature::describe(errno == ENOENT ? PackageSignature::Result::missingSignature
                                                                 : PackageSignature::Result::malformedSignature));
    // Holds one byte more than allowed, so a file over the limit fills it and verify refuses it by
    // size, without the rest being read.
    QByteArray signature(PackageSignature::kMaxSignatureBytes + 1, Qt::Uninitialized);
    qsizetype size = 0;
    while (size < signature.size()) {
        const ssize_t n = ::read(signatureFile.get(), signature.data() + size, size_t(signature.size() - size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(PackageSignature::describe(PackageSignature::Result::malformedSignature));
        if (n == 0)
            break;
        size += n;
    }
    // Drops the uninitialised tail, which would otherwise be parsed as signature text.
    signature.truncate(size);

    QByteArray trustedComment;
    const PackageSignature::Result result = PackageSignature::verify(packageFd, signature, publicKey, &trustedComment);
    if (result != PackageSignature::Result::valid)
        return failed(PackageSignature::describe(result));
    // The page's version is not authenticated; the signed one is, and an old signed release
    // must not come back as an "update".
    const std::optional<QString> version = PackageSignature::signedVersion(trustedComment);
    if (!version)
        return failed(QStringLiteral("the package signature names no version; update not installed."));
    // Strictly newer: with 2.1 running, a package signed as 2.1 is refused as well as one signed
    // as 2.0.
    if (!UpdateChecker::isVersion(*version, currentVersion))
        return failed(QStringLiteral("the package is version %1, not newer than the running %2; update not installed.")
                              .arg(*version, currentVersion));
    return std::nullopt;
}

// A copy of `source` that only this process can reach: created in `folder`, then unlinked.
int privateCopy(int source, const QString &folder, qint64 maxBytes, QString *error)
{
    QByteArray pattern = QFile::encodeName(folder) + "/.quorelresizer-package-XXXXXX";
    // mkostemp creates a new file with mode 0600. Once its name is unlinked below, the file lives
    // just as long as the descriptor, so no exit path has to delete it.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = systemError();
        return -1;
    }
    ::unlink(pattern.constData());
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(source, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = systemError();
            ::close(fd);
            return -1;
        }
        if (n == 0)
            break;
        total += n;
        // Counts the bytes really read, not a size asked for beforehand, as the source may still
        // grow. The test comes before the write, so the copy never exceeds `maxBytes`.
        if (total > maxBytes) {
            *error = QStringLiteral("the package is larger than %1 bytes").arg(maxBytes);
            ::close(fd);
            return -1;
        }
        // write may take fewer bytes than offered, so go on from where it stopped.
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(fd, buffer.constData() + written, size_t(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                *error = systemError();
                ::close(fd);
                return -1;
            }
            written += w;
        }
    }
    // The offset is left at the end of the copy. That does no harm: verify uses pread and
    // extractZip reads from the start.
    return fd;
}

// Exclusive create, owner only, never through a planted symlink.
std::optional<QString> writeExclusive(const QString &path, const QByteArray &content, mode_t mode)
{
    // O_EXCL fails if the name exists in any form, so nobody else's file is reused or overwritten.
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
    // The umask may have cleared bits of the mode given to open; fchmod sets it exactly. close is
    // checked too, as some file systems report a failed write only then.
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
    // Steps up from the program's folder by text alone: "/opt/app/bin" gives "/opt/app". The
    // "bundle" file marks a packaged tree; without it the fixed path below is used.
    const QString prefix = QDir::cleanPath(applicationDirPath + QStringLiteral("/.."));
    if (QFileInfo(prefix + QStringLiteral("/share/quorel-resizer/bundle")).isFile())
        return prefix;
    return QStringLiteral("/opt/quorel-resizer");
}

QString handOffScript()
{
    // The script's arguments are numbered in the order installAndRelaunch passes them. "kill -0"
    // sends no signal, it only tests whether the process exists. The new copy is staged beside the
    // target, so both renames stay on one file system, and "mv -T" keeps a folder from being moved
    // into an existing one. A failed swap does not stop the script: cleanup and relaunch still
    // run.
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
    # Root copies nothing the user could have changed since the check: the installed copy's
    # own installer verifies the package again and unpacks it out of the user's reach.
    pkexec "$TARGET_APP/share/quorel-resizer/bin/quorel-resizer-install" "$PACKAGE" "$TAG"
fi

# 3. Cleanup temporary files
rm -rf -- "$WORK_DIR"
rm -f -- "$PACKAGE" "$PACKAGE.minisig"
rm -f -- "$0"

# 4. Relaunch whichever copy is in place now
setsid "$TARGET_APP/bin/quorel-resizer" </dev/null >/dev/null 2>&1 &
)sh");
}

// Success means the script has started, not that the new copy is installed. The script waits for
// `request.processId` to end, so nothing is replaced while that process runs.
Outcome installAndRelaunch(const Request &request)
{
    // Only zips are installable here; a disk image is for the browser download.
    const QString name = QFileInfo(request.packagePath).fileName().toLower();
    if (!name.contains(QLatin1String(".zip")))
        return {false, notFoundMessage()};

    // Security-critical: opened once; nothing is unpacked before the signature verifies.
    const Descriptor package(openRegularFile(request.packagePath));
    if (!package.isOpen())
        return {false, failed(PackageSignature::describe(PackageSignature::Result::unreadablePackage))};
    // The signature is expected beside the package, under the same name plus ".minisig".
    if (const auto error = verifyPackage(package.get(), request.packagePath + QStringLiteral(".minisig"),
                                         request.publicKey, request.currentVersion))
        return {false, *error};

    // One tag names the work folder, the script and the folders of the swap, so runs do not
    // collide.
    const QString tag = upperUuid();
    const QDir temp(request.tempFolder);
    const std::optional<QString> workFolder =
            makePrivateFolder(temp.filePath(QStringLiteral("quorelresizer_update_") + tag + u'_'));
    if (!workFolder)
        return {false, failed(QStringLiteral("cannot create the work folder: ") + systemError())};
    // A refused package leaves nothing of itself behind.
    auto failedWith = [&workFolder](const QString &message) {
        // Usable only once the work folder exists; the returns above it have created nothing to
        // remove.
        QDir(*workFolder).removeRecursively();
        return Outcome{false, message};
    };

    if (const auto error = PackageExtractor::extractZip(package.get(), *workFolder, request.limits))
        return failedWith(failed(*error));
    const QString newBundle = PackageExtractor::findBundle(*workFolder);
    if (newBundle.isEmpty())
        return failedWith(notFoundMessage());

    const QString scriptPath = temp.filePath(QStringLiteral("quorelresizer_handoff_") + tag + QStringLiteral(".sh"));
    // Mode 0700 lets only the owner read or change the script before the shell opens it.
    if (const auto error = writeExclusive(scriptPath, handOffScript().toUtf8(), 0700))
        return failedWith(failed(QStringLiteral("cannot write the hand-off script: ") + *error));

    // The script path becomes "$0", which the script uses to delete itself; the rest become "$1"
    // to "$6", so the order must match its header. cleanPath drops a trailing "/", without which
    // "$target.new-$tag" would name something inside the target instead of beside it.
    const QStringList arguments = {scriptPath,  QString::number(request.processId),
                                   newBundle,   QDir::cleanPath(request.targetPath),
                                   *workFolder, request.packagePath,
                                   tag};
    // Detached, since the script has to outlive this process in order to replace it.
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"), arguments))
        return failedWith(failed(QStringLiteral("cannot start the hand-off script.")));
    return {true, {}};
}

// Security-critical: runs as root. The package and its signature come from the user's folder,
// so the package is copied first and only that copy is verified and unpacked.
std::optional<QString> replaceAsRoot(const Request &request, const QString &tag)
{
    namespace fs = std::filesystem;
    // The tag becomes part of path names here. Hex digits and hyphens cannot form a "/" or "..",
    // so those names stay beside the target.
    static const QRegularExpression kTag(QStringLiteral(R"re(\A[0-9A-Fa-f-]{1,64}\z)re"));
    if (!kTag.match(tag).hasMatch())
        return failed(QStringLiteral("the hand-off tag is malformed; update not installed."));
    const QString target = QDir::cleanPath(request.targetPath);
    const QString parent = QFileInfo(target).path();

    QString copyError;
    int copiedFd = -1;
    {
        // The inner scope closes the user's file as soon as the copy is made; everything after
        // works on the copy.
        const Descriptor source(openRegularFile(request.packagePath));
        if (!source.isOpen())
            return failed(PackageSignature::describe(PackageSignature::Result::unreadablePackage));
        copiedFd = privateCopy(source.get(), parent, request.limits.maxPackageBytes, &copyError);
    }
    const Descriptor copy(copiedFd);
    if (!copy.isOpen())
        return failed(QStringLiteral("cannot copy the package: %1; update not installed.").arg(copyError));
    if (const auto error = verifyPackage(copy.get(), request.packagePath + QStringLiteral(".minisig"),
                                         request.publicKey, request.currentVersion))
        return error;

    // Created beside the target because rename cannot cross file systems. mkdtemp adds its own
    // random ending after the tag, and mode 0700 keeps other users out while unpacking.
    const std::optional<QString> staging = makePrivateFolder(target + QStringLiteral(".new-") + tag + u'-');
    if (!staging)
        return failed(QStringLiteral("cannot create the staging folder: ") + systemError());
    // With an error_code, remove_all reports failure instead of throwing; a leftover folder does
    // not change the outcome.
    std::error_code ec;
    auto failedWith = [&staging, &ec](const QString &message) {
        fs::remove_all(fs::path(QFile::encodeName(*staging).toStdString()), ec);
        return std::optional<QString>(message);
    };
    if (const auto error = PackageExtractor::extractZip(copy.get(), *staging, request.limits))
        return failedWith(failed(*error));
    const QString bundle = PackageExtractor::findBundle(*staging);
    if (bundle.isEmpty())
        return failedWith(notFoundMessage());
    // Readable by every user, as an installed program is.
    ::chmod(QFile::encodeName(bundle).constData(), 0755);
    // Results are ignored, so a bundle without the second program still installs. findBundle has
    // already required the first.
    for (const char *executable : {"bin/quorel-resizer", "share/quorel-resizer/bin/upscayl-bin"})
        ::chmod(QFile::encodeName(QDir(bundle).filePath(QLatin1String(executable))).constData(), 0755);

    // Swap by two renames: the installed copy stays until its replacement is in place.
    const QByteArray targetName = QFile::encodeName(target);
    const QByteArray oldName = QFile::encodeName(target + QStringLiteral(".old-") + tag);
    struct stat status {};
    // lstat looks at the name itself, so a symlink there, even a dangling one, counts as present
    // and is moved aside as a link, not followed.
    const bool hadTarget = ::lstat(targetName.constData(), &status) == 0;
    // If this fails the installed copy has not moved, and only the staging folder is removed.
    if (hadTarget && ::rename(targetName.constData(), oldName.constData()) != 0)
        return failedWith(failed(QStringLiteral("cannot move the installed copy aside: ") + systemError()));
    if (::rename(QFile::encodeName(bundle).constData(), targetName.constData()) != 0) {
        // Taken before the rename back, which could overwrite errno and hide the real reason.
        const QString error = systemError();
        // Puts the earlier copy back under its name; on a first install there is none to restore.
        if (hadTarget)
            ::rename(oldName.constData(), targetName.constData());
        return failedWith(failed(QStringLiteral("cannot put the new copy in place: ") + error));
    }
    // The new copy is in place by now, so a failure to delete the old one is not reported as a
    // failed update.
    fs::remove_all(fs::path(oldName.toStdString()), ec);
    // The bundle has been renamed out, so this removes just what else the package unpacked.
    fs::remove_all(fs::path(QFile::encodeName(*staging).toStdString()), ec);
    return std::nullopt;
}

} // namespace UpdateInstaller

} // namespace quorel
