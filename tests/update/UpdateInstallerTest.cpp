#include "update/UpdateInstaller.h"
#include "UpdateTestSupport.h"
#include "support/TestSupport.h"
#include "update/PackageSignature.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorel;

using namespace quorel::test;

namespace {

// A file that cannot be opened reads as empty. Tests can thus poll a log that does not exist yet,
// but a missing and an empty file look the same.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden and system entries are listed too, so a leftover dot file or dangling link also makes a
// comparison with the expected names fail.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// A name that would run commands if it ever became part of a command's text.
const QString kHostileName = QStringLiteral("Quorel 'x' \"y\" $(touch pwned) `touch pwned`; touch pwned; $HOME");

// Holds the folder layout that the tests share: m_temp takes downloads and work folders, m_prefix
// is the parent of the installed copy m_target, and all of it lies below m_root, which disappears
// with the fixture object after each test.
class UpdateInstallerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Held by pointer so that the folder lives exactly from suite setup to suite teardown; the
        // secret key files in it are needed by each test that signs.
        s_keys = new QTemporaryDir;
        s_key = makeMinisignKey(s_keys->path(), QStringLiteral("test"));
        s_otherKey = makeMinisignKey(s_keys->path(), QStringLiteral("other"));
    }
    static void TearDownTestSuite()
    {
        delete s_keys;
        s_keys = nullptr;
    }

    void SetUp() override
    {
        // Without a key each signature check would fail for the wrong reason, so the test stops
        // here.
        ASSERT_FALSE(s_key.publicKeyText.isEmpty()) << "minisign did not make a key";
        m_temp = QDir(m_root.path()).filePath(QStringLiteral("tmp"));
        // The hostile name is a parent folder of the target, so each path to the installed copy
        // carries its quotes, spaces and dollar signs through the installer and its script.
        m_prefix = QDir(m_root.path()).filePath(kHostileName);
        m_target = QDir(m_prefix).filePath(QStringLiteral("QuorelResizer"));
        m_launchLog = QDir(m_root.path()).filePath(QStringLiteral("launch.log"));
        ASSERT_TRUE(QDir().mkpath(m_temp));
        ASSERT_TRUE(makeStandInBundle(m_target, QStringLiteral("1.0.0")));
        // Child processes inherit this variable. It is set again for each test because the log
        // lies in that test's own folder.
        qputenv("QUOREL_TEST_LAUNCH_LOG", QFile::encodeName(m_launchLog));
    }

    // Gives a request that is valid apart from the package itself; tests change single fields of
    // the returned copy. The unpacking limit of 1 << 20 is the 1048576 bytes named in the failure
    // text for the zip bomb.
    UpdateInstaller::Request request(const QString &packagePath) const
    {
        UpdateInstaller::Request r;
        r.packagePath = packagePath;
        r.targetPath = m_target;
        r.processId = 0;
        r.publicKey = s_key.publicKeyText;
        r.tempFolder = m_temp;
        r.limits.maxTotalBytes = 1 << 20;
        r.currentVersion = QStringLiteral("1.0.0");
        return r;
    }

    // Reads the version file on each call, so it reports what is on disk at that moment, and an
    // empty text if the file is not there.
    QString installedVersion() const
    {
        return QString::fromUtf8(readAll(QDir(m_target).filePath(QStringLiteral("share/quorel-resizer/version"))));
    }

    // The package as the download leaves it in the temporary folder.
    QString downloadedName(const QString &suffix = QStringLiteral(".zip")) const
    {
        // The name starts like that of the installer's work folder, so a search for the work
        // folder has to be limited to folders.
        return QDir(m_temp).filePath(QStringLiteral("quorelresizer_update_TEST") + suffix);
    }

    static inline QTemporaryDir *s_keys = nullptr;
    static inline MinisignKey s_key;
    static inline MinisignKey s_otherKey;

    QTemporaryDir m_root;
    QString m_temp;
    QString m_prefix;
    QString m_target;
    QString m_launchLog;
};

} // namespace

// Compares PackageSignature with the real tool in both directions: what minisign signs must be
// accepted, and each signature refused here must be refused by minisign as well.
TEST_F(UpdateInstallerTest, RealMinisignSignaturesInteroperate)
{
    const QString file = QDir(m_root.path()).filePath(QStringLiteral("data.bin"));
    ASSERT_TRUE(writeFile(file, QByteArray(100000, 'q')));
    const QString other = QDir(m_root.path()).filePath(QStringLiteral("other.bin"));
    // Both files have 100000 bytes, so a refusal of the other file's signature must come from the
    // content and cannot come from the length.
    ASSERT_TRUE(writeFile(other, QByteArray(100000, 'r')));

    // The legacy form of minisign signs the file's bytes and the newer form signs a hash of them,
    // so they take different paths through a verifier.
    for (const bool legacy : {false, true}) {
        const QString signature = file + (legacy ? QStringLiteral(".legacy.minisig") : QStringLiteral(".minisig"));
        ASSERT_TRUE(minisignSign(s_key, file, signature, legacy));
        EXPECT_EQ(PackageSignature::verifyFile(file, signature, s_key.publicKeyText), PackageSignature::Result::valid)
                << "legacy " << legacy;
        // Only the key line, as the build setting holds it.
        EXPECT_EQ(PackageSignature::verifyFile(file, signature, s_key.publicKeyText.split('\n').value(1)),
                  PackageSignature::Result::valid);
    }

    // Every signature we refuse, the real tool refuses too.
    const QString foreign = file + QStringLiteral(".foreign");
    ASSERT_TRUE(minisignSign(s_otherKey, file, foreign));
    const QString otherBytes = other + QStringLiteral(".minisig");
    ASSERT_TRUE(minisignSign(s_key, other, otherBytes));
    const QString alteredComment = file + QStringLiteral(".comment");
    QByteArray commentText = readAll(file + QStringLiteral(".minisig"));
    // The signature over the file is left untouched and still matches. Only the second signature,
    // which covers the trusted comment, can notice the added letter, hence a result of its own for
    // this case.
    commentText.replace("trusted comment: ", "trusted comment: x");
    ASSERT_TRUE(writeFile(alteredComment, commentText));
    const QString garbage = file + QStringLiteral(".garbage");
    // The first line has the proper form and the second does not decode, so the refusal comes from
    // parsing and not from a failed comparison.
    ASSERT_TRUE(writeFile(garbage, "untrusted comment: x\nnot base64\n"));

    struct Case {
        const char *name;
        QString signature;
        PackageSignature::Result expected;
    };
    const Case cases[] = {
            {"other key", foreign, PackageSignature::Result::unknownKey},
            {"other bytes", otherBytes, PackageSignature::Result::contentMismatch},
            {"altered trusted comment", alteredComment, PackageSignature::Result::commentMismatch},
            {"malformed", garbage, PackageSignature::Result::malformedSignature},
            {"missing", file + QStringLiteral(".none"), PackageSignature::Result::missingSignature},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(PackageSignature::verifyFile(file, c.signature, s_key.publicKeyText), c.expected) << c.name;
        EXPECT_FALSE(minisignVerifies(s_key, file, c.signature)) << c.name;
    }
    // The signature here is the good one from the loop above, which leaves the key as the only
    // possible cause.
    EXPECT_EQ(PackageSignature::verifyFile(file, file + QStringLiteral(".minisig"), "RWQ-not-a-key"),
              PackageSignature::Result::malformedKey);
}

TEST_F(UpdateInstallerTest, SwapsAPackagedReleaseInAndRelaunchesIt)
{
    const QString bundle = QDir(m_root.path()).filePath(QStringLiteral("release/QuorelResizer"));
    ASSERT_TRUE(makeStandInBundle(bundle, QStringLiteral("2.0.0")));
    const QString out = QDir(m_root.path()).filePath(QStringLiteral("out"));
    ASSERT_EQ(runTool(QStringLiteral(QUOREL_SOURCE_DIR "/scripts/package"),
                      {QStringLiteral("--bundle"), bundle, QStringLiteral("--version"), QStringLiteral("2.0.0"),
                       QStringLiteral("--output"), out, QStringLiteral("--sign"), s_key.secretKeyFile}),
              0);
    const QString zip = QDir(out).filePath(QStringLiteral("QuorelResizer-2.0.0.zip"));
    ASSERT_TRUE(minisignVerifies(s_key, zip, zip + QStringLiteral(".minisig")));
    const QString package = downloadedName();
    ASSERT_TRUE(QFile::copy(zip, package));
    // The signature lies beside the package under the same name plus ".minisig"; request() sets no
    // other path for it.
    ASSERT_TRUE(QFile::copy(zip + QStringLiteral(".minisig"), package + QStringLiteral(".minisig")));

    // The script must wait for this process, standing in for the running application.
    QProcess running;
    // The sleep is long enough to be still running when the checks before kill() are made; if it
    // ended by itself, the script could swap too early.
    running.start(QStringLiteral("sleep"), {QStringLiteral("120")});
    ASSERT_TRUE(running.waitForStarted());
    UpdateInstaller::Request r = request(package);
    r.processId = running.processId();

    const UpdateInstaller::Outcome outcome = UpdateInstaller::installAndRelaunch(r);
    ASSERT_TRUE(outcome.handedOff) << outcome.failure.toStdString();
    EXPECT_EQ(installedVersion(), QStringLiteral("1.0.0")); // nothing replaced while it runs
    // The unpacked copy waits in a folder no one else may enter.
    const QStringList work = QDir(m_temp).entryList({QStringLiteral("quorelresizer_update_*")}, QDir::Dirs);
    // The package and its signature match the same name pattern, but they are files and the folder
    // filter leaves them out.
    ASSERT_EQ(work.size(), 1);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(QDir(m_temp).filePath(work.first())).constData(), &status), 0);
    // The mask removes the file type bits and keeps the permissions with the set-id and sticky
    // bits, so the mode must be exactly 0700; 0755 or 01700 would fail.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    running.kill();
    // A killed child keeps its process id until its parent collects it, so without this wait the
    // script could go on seeing the process as present.
    running.waitForFinished();

    // The script runs on its own after the hand-off, so the test polls. The relaunched copy writes
    // the log, which means that the swap is over once 2.0.0 appears there and the checks of the
    // target need no further wait.
    ASSERT_TRUE(waitUntil([&] { return readAll(m_launchLog).contains("2.0.0"); }, std::chrono::seconds(60)))
            << readAll(m_launchLog).toStdString();
    // The whole log is compared, so a second launch would fail the test, as would a path whose
    // special characters were changed on the way.
    EXPECT_EQ(readAll(m_launchLog).trimmed(), "2.0.0 " + QFile::encodeName(m_target) + "/bin/quorel-resizer");
    EXPECT_EQ(installedVersion(), QStringLiteral("2.0.0"));
    EXPECT_TRUE(QFileInfo(QDir(m_target).filePath(QStringLiteral("share/quorel-resizer/bundle"))).isFile());
    EXPECT_TRUE(
            QFileInfo(QDir(m_target).filePath(QStringLiteral("share/quorel-resizer/bin/upscayl-bin"))).isExecutable());
    EXPECT_TRUE(QFileInfo(QDir(m_target).filePath(QStringLiteral("share/quorel-resizer/tools"))).isSymLink());
    // No staged or old copy beside the target; work folder, package, signature and script gone.
    EXPECT_EQ(entriesOf(m_prefix), QStringList{QStringLiteral("QuorelResizer")});
    // Polled again because the script may still be tidying up after the relaunch.
    EXPECT_TRUE(waitUntil([&] { return entriesOf(m_temp).isEmpty(); })) << entriesOf(m_temp).join(u' ').toStdString();
    // The hostile name ran nothing.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("pwned")));
    // Together with the line before it, this covers the two folders where a stray touch command
    // would most plausibly leave its file: the test's current folder and the test root.
    EXPECT_FALSE(QFileInfo::exists(QDir(m_root.path()).filePath(QStringLiteral("pwned"))));
}

// Each row spoils one property of an otherwise acceptable package and names the failure text it
// must lead to. After each row the installed copy must still be 1.0.0 and the temporary folder
// must hold nothing of the installer's.
TEST_F(UpdateInstallerTest, RefusesBadPackagesAndKeepsTheInstalledCopy)
{
    using Type = ZipEntry::Type;
    const QList<ZipEntry> bundle = {
            {QStringLiteral("QuorelResizer/"), Type::folder, {}, 0, {}, 0755},
            {QStringLiteral("QuorelResizer/bin/quorel-resizer"), Type::file, "#!/bin/sh\n", 0, {}, 0755},
    };
    // The absolute path row uses this as its entry name, so a file here after any row would mean
    // that something was written outside the unpack folder.
    const QString evil = QDir(m_root.path()).filePath(QStringLiteral("evil"));
    // Works on a copy of the entries, so what one row adds does not reach the next.
    auto with = [&](ZipEntry extra) {
        QList<ZipEntry> entries = bundle;
        entries.append(extra);
        return entries;
    };
    // Says how the signature relates to the package: made for it with the expected key, absent,
    // made with the second key, made for a different archive, or made before the package was cut
    // short.
    enum class Signing { test, none, otherKey, otherBytes, truncated };
    struct Case {
        const char *name;
        QList<ZipEntry> entries;
        Signing signing;
        QString suffix;
        QString message; // the failure text starts with it
        // Rows that leave this out are signed as 2.0.0, which is newer than the running 1.0.0. The
        // version check then cannot hide the refusal that the row is about.
        QString trustedComment = QStringLiteral("QuorelResizer 2.0.0");
    };
    const QString notFound = UpdateInstaller::notFoundMessage();
    // Rows about the archive's content are properly signed, so the refusal must come from looking
    // inside and not from the signature. The zip bomb declares 64 << 20 = 67108864 bytes, 64 times
    // the limit in request(). The two rows with links s and t differ in order: when t comes first,
    // the link it passes through does not exist yet, and t itself is the entry to be refused.
    const Case cases[] = {
            {"unsigned", bundle, Signing::none, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package has no signature; update not installed.")},
            {"signed by another key", bundle, Signing::otherKey, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package was signed by an unknown key; update not installed.")},
            {"signature over other bytes", bundle, Signing::otherBytes, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: signature mismatch, the package was altered; update not installed.")},
            {"truncated", bundle, Signing::truncated, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: signature mismatch, the package was altered; update not installed.")},
            {"dot-dot entry", with({QStringLiteral("QuorelResizer/../../evil"), Type::file, "x", 0, {}, 0644}),
             Signing::test, QStringLiteral(".zip"),
             QStringLiteral(
                     "Auto-update failed: the package holds a path outside its folder (QuorelResizer/../../evil)")},
            {"absolute path", with({evil, Type::file, "x", 0, {}, 0644}), Signing::test, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package holds a path outside its folder")},
            {"symlink out",
             with({QStringLiteral("QuorelResizer/escape"), Type::symlink, {}, 0, QStringLiteral("../.."), 0777}),
             Signing::test, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package holds a link out of its folder (QuorelResizer/escape)")},
            // Each passes a lexical check; "s" then leads to the unpack folder, and "t" through
            // it to the folder above.
            {"link up to the root, then through it",
             with({QStringLiteral("QuorelResizer/s"), Type::symlink, {}, 0, QStringLiteral(".."), 0777})
                     + QList<ZipEntry>{{QStringLiteral("QuorelResizer/t"),
                                        Type::symlink,
                                        {},
                                        0,
                                        QStringLiteral("s/.."),
                                        0777}},
             Signing::test, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package holds a link out of its folder (QuorelResizer/s)")},
            {"link through a link made later",
             with({QStringLiteral("QuorelResizer/t"), Type::symlink, {}, 0, QStringLiteral("s/.."), 0777})
                     + QList<ZipEntry>{{QStringLiteral("QuorelResizer/s"),
                                        Type::symlink,
                                        {},
                                        0,
                                        QStringLiteral(".."),
                                        0777}},
             Signing::test, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package holds a link out of its folder (QuorelResizer/t)")},
            {"absolute symlink",
             with({QStringLiteral("QuorelResizer/etc"), Type::symlink, {}, 0, QStringLiteral("/etc"), 0777}),
             Signing::test, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package holds a link out of its folder (QuorelResizer/etc)")},
            {"zip bomb", with({QStringLiteral("QuorelResizer/zeros"), Type::file, {}, 64 << 20, {}, 0644}),
             Signing::test, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package unpacks to more than 1048576 bytes")},
            {"no bundle inside",
             {{QStringLiteral("Other/readme.txt"), Type::file, "hi", 0, {}, 0644}},
             Signing::test,
             QStringLiteral(".zip"),
             notFound},
            {"disk image", bundle, Signing::test, QStringLiteral(".dmg"), notFound},
            {"signed as the running version", bundle, Signing::test, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package is version 1.0.0, not newer than the running 1.0.0; "
                            "update not installed."),
             QStringLiteral("QuorelResizer 1.0.0")},
            {"signed as an older version", bundle, Signing::test, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package is version 0.9.12, not newer than the running 1.0.0; "
                            "update not installed."),
             QStringLiteral("QuorelResizer 0.9.12")},
            {"signed without a version", bundle, Signing::test, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package signature names no version; update not installed."),
             QStringLiteral("timestamp:1700000000\tfile:QuorelResizer-2.0.0.zip\thashed")},
            {"signed with more than a version", bundle, Signing::test, QStringLiteral(".zip"),
             QStringLiteral("Auto-update failed: the package signature names no version; update not installed."),
             QStringLiteral("QuorelResizer 2.0.0 but really 0.1")},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString package = downloadedName(c.suffix);
        const QString signature = package + QStringLiteral(".minisig");
        // The archive has to be complete before it is signed, because the signature covers its
        // bytes.
        ASSERT_TRUE(writeZip(package, c.entries));
        switch (c.signing) {
        case Signing::test:
            ASSERT_TRUE(minisignSign(s_key, package, signature, false, c.trustedComment));
            break;
        case Signing::none:
            break;
        case Signing::otherKey:
            ASSERT_TRUE(minisignSign(s_otherKey, package, signature));
            break;
        // Signs a second archive with one more entry but stores the result beside the real
        // package, so the key is known and only the bytes disagree.
        case Signing::otherBytes: {
            const QString decoy = QDir(m_root.path()).filePath(QStringLiteral("decoy.zip"));
            ASSERT_TRUE(writeZip(
                    decoy,
                    bundle + QList<ZipEntry>{{QStringLiteral("QuorelResizer/x"), Type::file, "x", 0, {}, 0644}}));
            ASSERT_TRUE(minisignSign(s_key, decoy, signature));
            break;
        }
        case Signing::truncated: {
            ASSERT_TRUE(minisignSign(s_key, package, signature));
            QFile file(package);
            // Cutting the file after signing leaves a valid signature for bytes that are no longer
            // all there, as a broken download would.
            ASSERT_TRUE(file.resize(file.size() / 2));
            break;
        }
        }

        const UpdateInstaller::Outcome outcome = UpdateInstaller::installAndRelaunch(request(package));
        EXPECT_FALSE(outcome.handedOff);
        EXPECT_TRUE(outcome.failure.startsWith(c.message)) << outcome.failure.toStdString();
        EXPECT_EQ(installedVersion(), QStringLiteral("1.0.0"));
        EXPECT_FALSE(QFileInfo::exists(evil));
        // No work folder or script left; the package is the manager's to remove.
        QFile::remove(package);
        // Rows reuse the same names. A signature left here would sit beside the next row's
        // package, and the listing below could not be empty.
        QFile::remove(signature);
        EXPECT_EQ(entriesOf(m_temp), QStringList{});
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(m_root.path()).filePath(QStringLiteral("etc"))));
    // Checked once after all rows: a staged or old copy left beside the target by any of them
    // would still show up here.
    EXPECT_EQ(entriesOf(m_prefix), QStringList{QStringLiteral("QuorelResizer")});
}

// A target the user cannot write goes through pkexec, which runs the installed copy's own
// installer with the paths as arguments. Root installs the signed package only: neither the
// unpacked copy left in the user's folder nor a package changed after the check gets in.
TEST_F(UpdateInstallerTest, UnwritableTargetIsReplacedByRootFromTheSignedPackageOnly)
{
    // Root may write anywhere, so then the script runs as nobody.
    const bool asRoot = ::geteuid() == 0;
    // The release is packaged and signed as in the swap test, but it is placed by hand, since this
    // test calls the script and the installer itself.
    const QString release = QDir(m_root.path()).filePath(QStringLiteral("release/QuorelResizer"));
    ASSERT_TRUE(makeStandInBundle(release, QStringLiteral("2.0.0")));
    const QString out = QDir(m_root.path()).filePath(QStringLiteral("out"));
    ASSERT_EQ(runTool(QStringLiteral(QUOREL_SOURCE_DIR "/scripts/package"),
                      {QStringLiteral("--bundle"), release, QStringLiteral("--version"), QStringLiteral("2.0.0"),
                       QStringLiteral("--output"), out, QStringLiteral("--sign"), s_key.secretKeyFile}),
              0);
    const QString zip = QDir(out).filePath(QStringLiteral("QuorelResizer-2.0.0.zip"));
    const QString package = downloadedName();
    ASSERT_TRUE(QFile::copy(zip, package));
    ASSERT_TRUE(QFile::copy(zip + QStringLiteral(".minisig"), package + QStringLiteral(".minisig")));
    // The unpacked copy, as the installer leaves it in its work folder.
    const QString newBundle = QDir(m_root.path()).filePath(QStringLiteral("work/QuorelResizer"));
    // Kept apart from the package so that the two sources can be told from each other later, when
    // this copy is altered and the package is not.
    ASSERT_TRUE(makeStandInBundle(newBundle, QStringLiteral("2.0.0")));
    // The installed copy carries its privileged installer, its key and the bundle marker.
    const QString installer = QDir(m_target).filePath(QLatin1String(UpdateInstaller::kPrivilegedInstallerPath));
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUOREL_PRIVILEGED_INSTALLER), installer));
    ASSERT_TRUE(
            writeFile(QDir(m_target).filePath(QLatin1String(UpdateInstaller::kPublicKeyPath)), s_key.publicKeyText));
    // An empty file serves as the marker. The system prefix at the end of this test is set up
    // without it.
    ASSERT_TRUE(writeFile(QDir(m_target).filePath(QStringLiteral("share/quorel-resizer/bundle")), {}));

    const QString stubs = QDir(m_root.path()).filePath(QStringLiteral("stubs"));
    const QString pkexecLog = QDir(m_root.path()).filePath(QStringLiteral("pkexec.args"));
    ASSERT_TRUE(writeFile(QDir(stubs).filePath(QStringLiteral("pkexec")),
                          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$PKEXEC_LOG\"\n"));
    // Both logs are created now because the script's user may get write access to these files but
    // not to the folder, and so could not create them.
    ASSERT_TRUE(writeFile(pkexecLog, {}));
    ASSERT_TRUE(writeFile(m_launchLog, {}));
    const QString script = QDir(m_root.path()).filePath(QStringLiteral("handoff.sh"));
    ASSERT_TRUE(writeFile(script, UpdateInstaller::handOffScript().toUtf8()));
    // Everything readable, the log files writable by the script's user; the prefix is not.
    QDirIterator it(m_root.path(), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Links are skipped because setting permissions follows a link and would change its
        // target. Folders need the execute bit to be entered and the stubs need it to run; other
        // files only gain read access.
        if (!QFileInfo(path).isSymLink())
            QFile(path).setPermissions(
                    QFile(path).permissions() | QFile::ReadOther | QFile::ReadGroup
                    | (QFileInfo(path).isDir() || path.startsWith(stubs) ? QFile::ExeOther : QFile::Permissions()));
    }
    // The iterator lists what is inside the root but not the root itself, which QTemporaryDir
    // makes accessible to its owner alone.
    QFile(m_root.path()).setPermissions(QFile::permissions(m_root.path()) | QFile::ReadOther | QFile::ExeOther);
    for (const QString &log : {pkexecLog, m_launchLog})
        QFile::setPermissions(log, QFile::permissions(log) | QFile::WriteOther);
    // Comes after everything is in place, since nothing can be added to the prefix from here on.
    // Replacing the target means renaming entries in this folder, so its missing write permission
    // is what forces the way through pkexec.
    QFile::setPermissions(m_prefix, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);

    QProcess handOff;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The stubs folder goes first, so the script finds the recording pkexec before a real one.
    env.insert(QStringLiteral("PATH"), stubs + u':' + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("PKEXEC_LOG"), pkexecLog);
    handOff.setProcessEnvironment(env);
    handOff.setWorkingDirectory(m_root.path());
    // The paths are passed as separate arguments and not as command text, so the hostile name in
    // m_target needs no quoting. The identifier at the end must come back unchanged in the
    // recorded pkexec call.
    const QStringList scriptArguments = {script,
                                         QStringLiteral("2147483646"),
                                         newBundle,
                                         m_target,
                                         QDir(m_root.path()).filePath(QStringLiteral("no-work")),
                                         package,
                                         QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000E")};
    // As root the write permission of the prefix would not count, so setpriv switches to user and
    // group 65534 and drops the extra groups. Otherwise the test's user is already bound by it.
    if (asRoot)
        handOff.start(QStringLiteral("setpriv"),
                      QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                  QStringLiteral("--clear-groups"), QStringLiteral("/bin/sh")}
                              + scriptArguments);
    else
        handOff.start(QStringLiteral("/bin/sh"), scriptArguments);
    // Asks only that the script ends within a minute; what it did is judged by the pkexec log and
    // the installed version.
    ASSERT_TRUE(handOff.waitForFinished(60000));

    // Each argument ends with a zero byte, so the split yields one empty piece too many: two
    // arguments give three pieces. That last piece is removed; if nothing was recorded the list is
    // then empty, and the later assertion stops the test before first() is called.
    QList<QByteArray> recorded = readAll(pkexecLog).split('\0');
    ASSERT_FALSE(recorded.isEmpty());
    recorded.removeLast();
    // The full command is the installer inside the installed copy, the package and the identifier.
    // The path of the unpacked copy must not be among them, so the privileged side is not told
    // where that copy is.
    EXPECT_EQ(recorded, (QList<QByteArray>{QFile::encodeName(installer), QFile::encodeName(package),
                                           "0A1B2C3D-0000-4000-8000-00000000000E"}))
            << readAll(pkexecLog).toStdString();
    ASSERT_FALSE(recorded.isEmpty());
    EXPECT_EQ(installedVersion(), QStringLiteral("1.0.0"));

    // What pkexec would run with the rights it grants: the recorded command, as it stands, after
    // the user changed what the user can change.
    QFile::setPermissions(m_prefix, QFile::permissions(m_prefix) | QFile::WriteOwner);
    // The prefix has just been made writable again because the recorded command now runs as the
    // test's own user, without the rights that pkexec would add.
    const QString program = QFile::decodeName(recorded.first());
    QStringList arguments;
    for (const QByteArray &argument : recorded.mid(1))
        arguments.append(QFile::decodeName(argument));
    // Returns the exit code and puts the program's printed text into output, so a refusal can be
    // checked by its reason as well.
    auto runPrivileged = [&](QByteArray *output) { return runTool(program, arguments, output); };
    // The script may have removed the package already, as it does after the swap.
    auto placePackage = [&](const QString &zipFile) {
        // QFile::copy() does not overwrite, so old files are removed first. Whichever package is
        // placed, the signature beside it is the one made for the 2.0.0 release.
        QFile::remove(package);
        QFile::remove(package + QStringLiteral(".minisig"));
        return QFile::copy(zipFile, package)
               && QFile::copy(zip + QStringLiteral(".minisig"), package + QStringLiteral(".minisig"));
    };

    // A package swapped after the check fails the check again; the installed copy stays.
    const QString evilRelease = QDir(m_root.path()).filePath(QStringLiteral("evil/QuorelResizer"));
    ASSERT_TRUE(makeStandInBundle(evilRelease, QStringLiteral("6.6.6")));
    // Packaged without signing; the only signature that this archive will have beside it is the
    // one from the 2.0.0 release.
    ASSERT_EQ(runTool(QStringLiteral(QUOREL_SOURCE_DIR "/scripts/package"),
                      {QStringLiteral("--bundle"), evilRelease, QStringLiteral("--version"), QStringLiteral("6.6.6"),
                       QStringLiteral("--output"), QDir(m_root.path()).filePath(QStringLiteral("evil-out"))}),
              0);
    ASSERT_TRUE(placePackage(QDir(m_root.path()).filePath(QStringLiteral("evil-out/QuorelResizer-6.6.6.zip"))));
    QByteArray output;
    // Both the exit code and the message count: a failure for some other cause, such as a missing
    // file, would not mention the signature.
    EXPECT_NE(runPrivileged(&output), 0);
    EXPECT_TRUE(output.contains("signature mismatch")) << output.toStdString();
    EXPECT_EQ(installedVersion(), QStringLiteral("1.0.0"));
    EXPECT_EQ(entriesOf(m_prefix), QStringList{QStringLiteral("QuorelResizer")});

    // The unpacked copy altered meanwhile: root installs the signed package, not that copy.
    ASSERT_TRUE(placePackage(zip));
    // Marks the unpacked copy as 6.6.6. Had the installer taken it, the installed version would
    // read 6.6.6; 2.0.0 shows that the files came from the signed package.
    ASSERT_TRUE(writeFile(QDir(newBundle).filePath(QStringLiteral("share/quorel-resizer/version")), "6.6.6"));
    EXPECT_EQ(runPrivileged(&output), 0) << output.toStdString();
    EXPECT_EQ(installedVersion(), QStringLiteral("2.0.0"));
    EXPECT_TRUE(QFileInfo(QDir(m_target).filePath(QStringLiteral("bin/quorel-resizer"))).isExecutable());
    EXPECT_TRUE(
            QFileInfo(QDir(m_target).filePath(QStringLiteral("share/quorel-resizer/bin/upscayl-bin"))).isExecutable());
    EXPECT_TRUE(QFileInfo(QDir(m_target).filePath(QStringLiteral("share/quorel-resizer/tools"))).isSymLink());
    // No staged, old or copied package left beside the target.
    EXPECT_EQ(entriesOf(m_prefix), QStringList{QStringLiteral("QuorelResizer")});
    EXPECT_FALSE(QFileInfo::exists(QDir(m_root.path()).filePath(QStringLiteral("pwned"))));

    // Installed into a prefix that packaging did not mark (a system prefix), it replaces nothing.
    const QString system = QDir(m_root.path()).filePath(QStringLiteral("system"));
    // This prefix gets the same installer, the same key and a good package, but no marker file, so
    // the missing marker is what must cause the refusal.
    const QString systemInstaller = QDir(system).filePath(QLatin1String(UpdateInstaller::kPrivilegedInstallerPath));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(systemInstaller).path()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUOREL_PRIVILEGED_INSTALLER), systemInstaller));
    ASSERT_TRUE(writeFile(QDir(system).filePath(QLatin1String(UpdateInstaller::kPublicKeyPath)), s_key.publicKeyText));
    ASSERT_TRUE(placePackage(zip));
    // The arguments are those recorded earlier and do not name a target. Which prefix is affected
    // therefore depends on which copy of the installer is run, here the one below the system
    // folder.
    EXPECT_NE(runTool(systemInstaller, arguments, &output), 0);
    EXPECT_TRUE(output.contains("is not a bundle")) << output.toStdString();
    // Only the share folder made during setup may be there: no bin folder, staged copy or copied
    // package.
    EXPECT_EQ(entriesOf(system), QStringList{QStringLiteral("share")});
    EXPECT_FALSE(QFileInfo::exists(QDir(system).filePath(QStringLiteral("bin/quorel-resizer"))));
}
