#pragma once

#include "update/PackageExtractor.h"

#include <QByteArray>
#include <QString>

namespace quorel {

// Turns a downloaded release package into a hand-off: verify, unpack, find the new bundle, write
// and start the script that swaps it in once this process has quit, and relaunches it.
namespace UpdateInstaller {

struct Request {
    QString packagePath;  // its detached signature is expected at packagePath + ".minisig"
    QString targetPath;   // the installed bundle folder to replace
    qint64 processId = 0; // the script waits for this process to end
    QByteArray publicKey; // minisign public key text
    QString tempFolder;   // where the work folder and the script are made
    PackageExtractor::Limits limits;
    QString currentVersion; // the running version: only a package signed as newer installs
};

struct Outcome {
    bool handedOff = false; // the script runs; the caller quits now
    QString failure;        // the text for the failed state otherwise
};

// The one text for every package without an installable bundle.
QString notFoundMessage();

// The bundle to replace: the running copy's prefix (the executable's folder's parent) when
// packaging marked it as a bundle, else /opt/quorel-resizer.
QString defaultTargetPath(const QString &applicationDirPath);

// Where a bundle carries the privileged installer and the key it trusts, relative to the bundle.
inline constexpr char kPrivilegedInstallerPath[] = "share/quorel-resizer/bin/quorel-resizer-install";
inline constexpr char kPublicKeyPath[] = "share/quorel-resizer/update-key.pub";

// The hand-off script. It takes every path as an argument:
// PID, new bundle, target, work folder, package, unique tag.
QString handOffScript();

// Blocks while it verifies and unpacks; never on the GUI thread. On failure nothing is
// removed and the installed copy is untouched.
Outcome installAndRelaunch(const Request &request);

// The privileged replacement, run as root by the installed copy's own privileged installer when
// the user cannot write the target. It trusts nothing the user could have changed since the
// check: it copies the package into a file of its own, verifies that copy again (signature and
// version), unpacks it beside the target and swaps it in. Uses packagePath, targetPath,
// publicKey, currentVersion and limits. Empty on success, else the failure text.
std::optional<QString> replaceAsRoot(const Request &request, const QString &tag);

} // namespace UpdateInstaller

} // namespace quorel
