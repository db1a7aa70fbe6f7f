#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quorel::test {

// Runs a program to its end (no shell); returns its exit code, or -1 when it did not run.
int runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr);

// A passwordless minisign key pair made by the real tool.
struct MinisignKey {
    QString publicKeyFile;
    QString secretKeyFile;
    QByteArray publicKeyText;
};
MinisignKey makeMinisignKey(const QString &folder, const QString &name);

// Signs with the real tool; `legacy` makes the older "Ed" form instead of the prehashed one. The
// trusted comment is the one packaging writes, naming the release's version.
bool minisignSign(const MinisignKey &key, const QString &file, const QString &signatureFile, bool legacy = false,
                  const QString &trustedComment = QStringLiteral("QuorelResizer 2.0.0"));
bool minisignVerifies(const MinisignKey &key, const QString &file, const QString &signatureFile);

// A stand-in bundle folder: bin/quorel-resizer appends "<version> <argv0>" to the file named by
// $QUOREL_TEST_LAUNCH_LOG when started; share/quorel-resizer/ holds the upscaler's place and a
// symlink inside the bundle.
bool makeStandInBundle(const QString &folder, const QString &version);

// One entry of a hand-made zip.
struct ZipEntry {
    enum class Type { file, folder, symlink };
    QString path;
    Type type = Type::file;
    QByteArray content;    // file
    qint64 zeroBytes = 0;  // file: this many zero bytes instead of content (compresses well)
    QString symlinkTarget; // symlink
    int permissions = 0644;
};
bool writeZip(const QString &path, const QList<ZipEntry> &entries);

} // namespace quorel::test
