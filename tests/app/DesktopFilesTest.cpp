/*
 * Checks the application's desktop entry, metainfo file and icon, whose paths arrive as QUOREL_
 * macros at compile time. One test hands the entry and the metainfo to external validators through
 * a small process runner, and allows for machines that lack those tools. The others read the files
 * themselves: the entry is split into a key map and compared with expected values, the metainfo is
 * searched as plain text, and the icon is loaded by the SVG renderer.
 */
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QMap>
#include <QStandardPaths>
#include <QSvgRenderer>

#include <gtest/gtest.h>

namespace {

struct ToolRun {
    // Tells a tool that is not on the PATH from one that ran and failed; the other two fields mean
    // something only when this is true.
    bool found = false;
    int exitCode = -1;
    QString output;
};

ToolRun runTool(const QString &tool, const QStringList &arguments)
{
    ToolRun run;
    const QString path = QStandardPaths::findExecutable(tool);
    if (path.isEmpty())
        return run;
    run.found = true;
    QProcess process;
    // Standard error joins the output, so the caller's search for "warning:" sees both streams.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, arguments);
    process.waitForFinished(60000);
    // A crashed process has no meaningful exit code, so -1 stands in and fails the caller's
    // comparison with 0.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromUtf8(process.readAll());
    return run;
}

TEST(DesktopFiles, ValidatorsAcceptThem)
{
    const struct {
        const char *tool;
        QStringList arguments;
    } cases[] = {
        {"desktop-file-validate", {QStringLiteral(QUOREL_DESKTOP_FILE)}},
        {"appstreamcli", {QStringLiteral("validate"), QStringLiteral("--no-net"), QStringLiteral(QUOREL_METAINFO_FILE)}},
    };
    int ran = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        const ToolRun run = runTool(QString::fromUtf8(c.tool), c.arguments);
        if (!run.found) {
            if (quorel::test::componentsRequired())
                ADD_FAILURE() << c.tool << " is missing, though scripts/test installed it (scripts/setup)";
            continue;
        }
        ++ran;
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        // desktop-file-validate passes files with warnings; they count here too.
        EXPECT_FALSE(run.output.contains(QLatin1String("warning:"))) << run.output.toStdString();
    }
    // One tool that ran is enough for a result; the test is skipped only when neither did and none
    // was required.
    if (ran == 0 && !quorel::test::componentsRequired())
        GTEST_SKIP() << "neither desktop-file-validate nor appstreamcli is installed (scripts/setup installs them)";
}

// The keys of the desktop entry; QSettings would take ";" for a comment.
QMap<QString, QString> desktopEntryKeys()
{
    QMap<QString, QString> keys;
    QFile file(QStringLiteral(QUOREL_DESKTOP_FILE));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n')) {
        const qsizetype equals = line.indexOf('=');
        // Group headers and blank lines have no "=" and drop out here. The split is at the first
        // "=", so a value may contain more of them.
        if (equals > 0 && !line.startsWith('#'))
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return keys;
}

TEST(DesktopFiles, EntryOpensImagesAndFolders)
{
    const QMap<QString, QString> entry = desktopEntryKeys();
    EXPECT_EQ(entry.value("Exec"), "quorel-resizer %F");
    EXPECT_EQ(entry.value("Icon"), "com.orvik.QuorelResizer");
    EXPECT_EQ(entry.value("DBusActivatable"), "false");
    // A closing ";" would otherwise add an empty type to the list.
    const QStringList types = entry.value("MimeType").split(';', Qt::SkipEmptyParts);
    for (const char *type : {"image/png", "image/jpeg", "image/webp", "image/tiff", "image/heic", "image/heif",
                             "image/bmp", "image/gif", "inode/directory"}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(types.contains(QString::fromLatin1(type)));
    }
}

TEST(DesktopFiles, MetainfoCarriesTheSiteAndTheIconRenders)
{
    QFile metainfo(QStringLiteral(QUOREL_METAINFO_FILE));
    ASSERT_TRUE(metainfo.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(metainfo.readAll());
    EXPECT_FALSE(text.contains('@')) << "unconfigured placeholder left";
    EXPECT_TRUE(text.contains("<launchable type=\"desktop-id\">com.orvik.QuorelResizer.desktop</launchable>"));

    QSvgRenderer icon(QStringLiteral(QUOREL_ICON_FILE));
    EXPECT_TRUE(icon.isValid());
    EXPECT_EQ(icon.defaultSize(), QSize(256, 256));
}

} // namespace
