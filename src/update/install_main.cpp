// The privileged installer: pkexec runs it from the installed copy, which the user cannot
// change, when the user cannot replace that copy alone.
//
//   quorel-resizer-install PACKAGE TAG
//
// It replaces the bundle it belongs to (never a folder named by its caller) with the signed
// package, verified with the key and against the version that came with this copy.

#include "update/UpdateInstaller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <filesystem>

using namespace quorel;

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorel-resizer-install PACKAGE TAG\n");
        return 2;
    }
    std::error_code ec;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "quorel-resizer-install: cannot find its own bundle\n");
        return 1;
    }
    // <bundle>/share/quorel-resizer/bin/quorel-resizer-install
    const QString bundle = QDir::cleanPath(QFile::decodeName(executable.c_str()) + QStringLiteral("/../../../.."));
    // Only a bundle that packaging marked is replaced; a system prefix never is.
    if (!QFileInfo(bundle + QStringLiteral("/share/quorel-resizer/bundle")).isFile()) {
        std::fprintf(stderr, "quorel-resizer-install: %s is not a bundle\n", QFile::encodeName(bundle).constData());
        return 1;
    }
    QFile key(QDir(bundle).filePath(QLatin1String(UpdateInstaller::kPublicKeyPath)));
    if (!key.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "quorel-resizer-install: this copy carries no update key\n");
        return 1;
    }

    UpdateInstaller::Request request;
    request.packagePath = QFile::decodeName(argv[1]);
    request.targetPath = bundle;
    request.publicKey = key.read(4096);
    request.currentVersion = QStringLiteral(QUOREL_VERSION);
    if (const auto error = UpdateInstaller::replaceAsRoot(request, QFile::decodeName(argv[2]))) {
        std::fprintf(stderr, "%s\n", error->toUtf8().constData());
        return 1;
    }
    return 0;
}
