// Writes the item path target's seeds into the folder named: a tiny file of every kind of source
// a user meets, and each cut short, so the replay reaches the damaged-file paths too.
#include "codec/VipsRuntime.h"
#include "support/SourceKinds.h"

#include <QDir>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    quorel::codec::ensureVipsStarted();
    const QString folder = QFile::decodeName(argv[1]);
    QDir().mkpath(folder);
    int failures = 0;
    for (const quorel::test::SourceKind &kind : quorel::test::sourceKinds()) {
        if (!quorel::test::writeSourceKind(kind, folder)) {
            std::fprintf(stderr, "could not write %s\n", kind.fileName);
            ++failures;
            continue;
        }
        QFile whole(QDir(folder).filePath(QString::fromUtf8(kind.fileName)));
        if (!whole.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray bytes = whole.readAll();
        QFile cut(QDir(folder).filePath(QStringLiteral("cut-") + QString::fromUtf8(kind.fileName)));
        if (!cut.open(QIODevice::WriteOnly) || cut.write(bytes.left(bytes.size() * 2 / 3)) < 0)
            return 1;
    }
    return failures == 0 ? 0 : 1;
}
