/*
 * Builds the inputs that update tests work on: minisign keys and signatures, a small fake bundle
 * folder, and zip archives written entry by entry. The minisign helpers go through one process
 * runner and turn its exit code into a bool, while the archive is written directly with
 * libarchive. Keys come first, since signing and verifying take the file paths stored in the key
 * struct. Nothing here throws or asserts by itself: trouble shows as false, -1 or an empty key
 * text, so callers must check what they get back.
 */
#include "UpdateTestSupport.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <archive.h>
#include <archive_entry.h>

using namespace quorel;

namespace quorel::test {

// Gives the program 30 s to start and 120 s to finish, and leaves *output untouched if either wait
// fails. Returning early destroys the QProcess, which kills a program that is still running.
int runTool(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A tool that asks a question reads end of file at once instead of waiting out the time limit.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(30000) || !process.waitForFinished(120000))
        return -1;
    if (output)
        *output = process.readAll();
    // exitCode() means something only after a normal exit, so a crash is reported as -1 too.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

MinisignKey makeMinisignKey(const QString &folder, const QString &name)
{
    MinisignKey key;
    key.publicKeyFile = QDir(folder).filePath(name + QStringLiteral(".pub"));
    key.secretKeyFile = QDir(folder).filePath(name + QStringLiteral(".key"));
    // -W makes a key without a password, so there is no prompt, and -f replaces key files of the
    // same name.
    runTool(QStringLiteral("minisign"),
            {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-f"), QStringLiteral("-p"), key.publicKeyFile,
             QStringLiteral("-s"), key.secretKeyFile});
    QFile file(key.publicKeyFile);
    if (file.open(QIODevice::ReadOnly))
        key.publicKeyText = file.readAll();
    return key;
}

bool minisignSign(const MinisignKey &key, const QString &file, const QString &signatureFile, bool legacy,
                  const QString &trustedComment)
{
    QStringList arguments = {
            QStringLiteral("-S"), QStringLiteral("-s"), key.secretKeyFile,    QStringLiteral("-m"), file,
            QStringLiteral("-x"), signatureFile,        QStringLiteral("-t"), trustedComment};
    if (legacy)
        arguments.append(QStringLiteral("-l"));
    return runTool(QStringLiteral("minisign"), arguments) == 0;
}

bool minisignVerifies(const MinisignKey &key, const QString &file, const QString &signatureFile)
{
    return runTool(QStringLiteral("minisign"), {QStringLiteral("-V"), QStringLiteral("-p"), key.publicKeyFile,
                                                QStringLiteral("-m"), file, QStringLiteral("-x"), signatureFile})
           == 0;
}

bool makeStandInBundle(const QString &folder, const QString &version)
{
    // The version is fixed when the script is written; $0 and the log variable are expanded by the
    // shell at launch. Version 2.0.0 logs "2.0.0 " followed by the path the script was started
    // with.
    const QByteArray launcher = "#!/bin/sh\necho \"" + version.toUtf8() + " $0\" >> \"$QUOREL_TEST_LAUNCH_LOG\"\n";
    const QString executable = QDir(folder).filePath(QStringLiteral("bin/quorel-resizer"));
    const QString upscaler = QDir(folder).filePath(QStringLiteral("share/quorel-resizer/bin/upscayl-bin"));
    if (!writeFile(executable, launcher) || !writeFile(upscaler, "#!/bin/sh\n")
        || !writeFile(QDir(folder).filePath(QStringLiteral("share/quorel-resizer/version")), version.toUtf8()))
        return false;
    QFile::setPermissions(executable,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    // Left without its executable bit: the swap must set it.
    QFile::setPermissions(upscaler, QFile::ReadOwner | QFile::WriteOwner);
    // The relative target resolves against the link's own folder, so tools points to
    // share/quorel-resizer/bin wherever the bundle is moved. link() does not overwrite, so a
    // second call on the same folder returns false.
    return QFile::link(QStringLiteral("bin"), QDir(folder).filePath(QStringLiteral("share/quorel-resizer/tools")));
}

bool writeZip(const QString &path, const QList<ZipEntry> &entries)
{
    archive *zip = archive_write_new();
    archive_write_set_format_zip(zip);
    if (archive_write_open_filename(zip, QFile::encodeName(path).constData()) != ARCHIVE_OK) {
        archive_write_free(zip);
        return false;
    }
    bool ok = true;
    for (const ZipEntry &item : entries) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.toUtf8().constData());
        archive_entry_set_perm(entry, mode_t(item.permissions));
        switch (item.type) {
        case ZipEntry::Type::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ZipEntry::Type::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.symlinkTarget.toUtf8().constData());
            break;
        case ZipEntry::Type::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size has to be set before the header is written. A positive zeroBytes takes
            // precedence over content.
            archive_entry_set_size(entry, item.zeroBytes > 0 ? item.zeroBytes : item.content.size());
            break;
        }
        // After the first failure ok skips further writes, yet the loop goes on and frees its
        // entries.
        ok = ok && archive_write_header(zip, entry) == ARCHIVE_OK;
        if (item.type == ZipEntry::Type::file) {
            if (item.zeroBytes > 0) {
                const QByteArray zeros(1 << 16, '\0');
                // Writes blocks of 65536 bytes: for zeroBytes 100000 that is 65536, then 34464,
                // after which left is negative and the loop ends.
                for (qint64 left = item.zeroBytes; left > 0; left -= zeros.size())
                    ok = ok
                         && archive_write_data(zip, zeros.constData(), size_t(std::min<qint64>(left, zeros.size())))
                                    >= 0;
            } else {
                ok = ok && archive_write_data(zip, item.content.constData(), size_t(item.content.size())) >= 0;
            }
        }
        archive_entry_free(entry);
    }
    // The close stands first so that it runs even when ok is already false; it finishes the
    // archive and can fail itself.
    ok = archive_write_close(zip) == ARCHIVE_OK && ok;
    archive_write_free(zip);
    return ok;
}

} // namespace quorel::test
