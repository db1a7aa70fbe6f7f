/*
 * Runs an UpdateManager against a local HTTPS server with fixed routes and compares what it
 * publishes (state, messages, window signals) with what the server saw requested. The fixture
 * builds the server first, then an environment whose URLs carry the server's port, then the
 * manager. Tests that need other limits or timeouts change that environment and build a new
 * manager from it before starting a check or download. Work goes on in the event loop, so a test
 * starts an action, waits for a condition and then looks at the state, the open connections and
 * the temporary folder. Table-driven tests call SetUp() again for each case.
 */
#include "update/UpdateManager.h"
#include "TestHttpsServer.h"
#include "UpdateTestSupport.h"
#include "support/TestSupport.h"
#include "update/UpdateInstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorel;

using namespace quorel::test;
using Kind = UpdateState::Kind;
using Response = TestHttpsServer::Response;

namespace {

// The pages a check may ask: a README and a folder index, each on a primary and a mirror path. All
// four live on one test server, so the path alone tells them apart in requestedPaths().
const QString kReadme = QStringLiteral("/primary/downloads/README.md");
const QString kMirrorReadme = QStringLiteral("/mirror/downloads/README.md");
const QString kIndex = QStringLiteral("/primary/downloads/");
const QString kMirrorIndex = QStringLiteral("/mirror/downloads/");

// Certificates and the signing key are made once for the suite; server, manager and environment
// are made anew by each SetUp(). The temporary root stays the same through a test, even when the
// test calls SetUp() again.
class UpdateManagerTest : public ::testing::Test {
protected:
    // Runs once before the first test, because certificates and keys come from external tools and
    // can be shared: no test changes them.
    static void SetUpTestSuite()
    {
        QStandardPaths::setTestModeEnabled(true);
        // A QSettings made without arguments finds its store by the organization name, so the
        // skipped version written by these tests stays apart from settings kept under other names.
        QCoreApplication::setOrganizationName(QStringLiteral("QuorelUpdateTest"));
        s_folder = new QTemporaryDir;
        s_tls = makeTrustedServerConfiguration(s_folder->path());
        s_key = makeMinisignKey(s_folder->path(), QStringLiteral("test"));
    }
    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir also removes its folder, with the certificates and key files
        // in it, so this has to wait until the last test is done.
        delete s_folder;
        s_folder = nullptr;
    }

    // Called by the test framework before each test and again by table-driven tests for each case.
    // Everything set on m_env or routed on m_server before such a call is gone after it, so cases
    // apply their changes afterwards.
    void SetUp() override
    {
        ASSERT_FALSE(s_tls.localCertificate().isNull()) << "no test certificate";
        // The skipped version is kept in the settings and outlives a manager. Without this, a
        // version skipped in one test would stay silent in the automatic checks of the next.
        QSettings().remove(UpdateManager::ignoredVersionKey);
        m_server = std::make_unique<TestHttpsServer>(s_tls);
        // Listening comes before the environment is filled, because url() needs the port the
        // server was given.
        ASSERT_TRUE(m_server->listen());
        m_temp = QDir(m_root.path()).filePath(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(m_temp));

        UpdateManager::Environment &env = m_env;
        env = {};
        // The order matters: pages are tried from first to last until one decides, so both READMEs
        // come before both index pages. Tests compare the requested paths with this order.
        env.candidateURLs = {m_server->url(kReadme), m_server->url(kMirrorReadme), m_server->url(kIndex),
                             m_server->url(kMirrorIndex)};
        // The public half of the suite's key: a package signed with s_key.secretKeyFile passes
        // verification.
        env.publicKey = s_key.publicKeyText;
        env.targetPath = QDir(m_root.path()).filePath(QStringLiteral("prefix/QuorelResizer"));
        env.tempFolder = m_temp;
        env.processId = 2147483646; // no such process: the script goes on at once
        // Quitting and opening a link are replaced by records, so the test process keeps running
        // and no browser starts.
        env.quit = [this] { ++m_quits; };
        env.openURL = [this](const QUrl &url) { m_opened.append(url); };
        m_manager = std::make_unique<UpdateManager>(env);
        // The spies watch the manager built here. A test that puts another one in m_manager gets
        // no counts from them, so tests that look at m_shows or m_closes keep this manager.
        m_shows = std::make_unique<QSignalSpy>(m_manager.get(), &UpdateManager::showWindowRequested);
        m_closes = std::make_unique<QSignalSpy>(m_manager.get(), &UpdateManager::closeWindowRequested);
    }

    // Waits for the check in flight to publish.
    bool checkSettles()
    {
        // Asks isChecking() and not the state, because an automatic check leaves the state idle
        // while it runs. The result is false if the check is still going when waitUntil gives up,
        // so callers assert it.
        return waitUntil([&] { return !m_manager->isChecking(); });
    }

    static inline QTemporaryDir *s_folder = nullptr;
    static inline QSslConfiguration s_tls;
    static inline MinisignKey s_key;

    // Declared before the server and the manager, so it is destroyed after them and the folder is
    // still there while they shut down.
    QTemporaryDir m_root;
    QString m_temp;
    // Kept so that a test can change single fields and build a new manager from the rest.
    UpdateManager::Environment m_env;
    std::unique_ptr<TestHttpsServer> m_server;
    std::unique_ptr<UpdateManager> m_manager;
    std::unique_ptr<QSignalSpy> m_shows;
    std::unique_ptr<QSignalSpy> m_closes;
    // Not reset by SetUp(): it counts the quits of all managers a test has built with this
    // environment.
    int m_quits = 0;
    QList<QUrl> m_opened;
};

} // namespace

// Each case gives the pages that answer and expects the outcome together with the exact requests,
// which shows where the search stopped.
TEST_F(UpdateManagerTest, ManualCheckOutcomes)
{
    const QString current = UpdateManager::currentVersion();
    // Lists the running version itself, so the page is readable and offers nothing newer.
    const QByteArray upToDate = "- QuorelResizer-" + current.toUtf8() + ".zip\n";
    const Response serverError = TestHttpsServer::page(500, "down");

    struct Case {
        const char *name;
        QList<std::pair<QString, Response>> routes;
        Kind kind;
        QString detail; // the package URL's path, or the failure text
        QStringList requested;
    };
    // A package link is resolved against the page that named it. In the third case the primary
    // README answers 500, the mirror README names QuorelResizer-9.1.zip, and the URL becomes
    // /mirror/downloads/QuorelResizer-9.1.zip; the index pages are not asked. In the fourth, the
    // relative files/QuorelResizer-9.2.zip lands below /primary/downloads/. In the last, the bytes
    // ff and fe cannot occur in UTF-8, so the README is passed over although it names a version.
    const Case cases[] = {
            {"up to date: nothing else is fetched",
             {{kReadme, TestHttpsServer::page(200, upToDate)}},
             Kind::upToDate,
             {},
             {kReadme}},
            {"found on the first page",
             {{kReadme, TestHttpsServer::page(200, "- QuorelResizer-9.0.0.zip\n")}},
             Kind::available,
             QStringLiteral("/primary/downloads/QuorelResizer-9.0.0.zip"),
             {kReadme}},
            {"first page fails, the mirror decides",
             {{kReadme, serverError}, {kMirrorReadme, TestHttpsServer::page(200, "* QuorelResizer-9.1.zip")}},
             Kind::available,
             QStringLiteral("/mirror/downloads/QuorelResizer-9.1.zip"),
             {kReadme, kMirrorReadme}},
            {"only the index page answers, with a relative link",
             {{kIndex, TestHttpsServer::page(200, R"(<a href="files/QuorelResizer-9.2.zip">get it</a>)")}},
             Kind::available,
             QStringLiteral("/primary/downloads/files/QuorelResizer-9.2.zip"),
             {kReadme, kMirrorReadme, kIndex}},
            {"404 everywhere",
             {},
             Kind::failed,
             QStringLiteral("Could not connect to update server."),
             {kReadme, kMirrorReadme, kIndex, kMirrorIndex}},
            {"undecodable everywhere",
             {{kReadme, TestHttpsServer::page(200, "\xff\xfe QuorelResizer-9.0.0.zip")}},
             Kind::failed,
             QStringLiteral("Could not connect to update server."),
             {kReadme, kMirrorReadme, kIndex, kMirrorIndex}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case: routes and requested paths add up over a server's life, and
        // the comparison at the end needs this case's requests alone.
        SetUp();
        for (const auto &[path, response] : c.routes)
            m_server->route(path, response);

        m_manager->checkForUpdates(true);
        // Looked at before the event loop runs again: a manual check shows its checking card at
        // once, without waiting for the network.
        EXPECT_EQ(m_manager->state().kind, Kind::checking);
        EXPECT_EQ(m_shows->count(), 1);
        ASSERT_TRUE(checkSettles());
        EXPECT_EQ(m_manager->state().kind, c.kind);
        // One request to show the window for the checking card and a second for the outcome.
        EXPECT_EQ(m_shows->count(), 2);
        if (c.kind == Kind::available) {
            EXPECT_EQ(m_manager->state().update.downloadURL.path(), c.detail);
            // The path alone would not show that host and port were taken from the page's own URL.
            EXPECT_EQ(m_manager->state().update.downloadURL.port(), m_server->url({}).port());
        } else if (c.kind == Kind::failed) {
            EXPECT_EQ(m_manager->state().message, c.detail);
        }
        // Compares order and number too, so a page asked after the deciding one, or asked twice,
        // fails the case.
        EXPECT_EQ(m_server->requestedPaths(), c.requested);
    }
}

// Both READMEs redirect to plain HTTP and the index pages have no route. The failure shown at the
// end is still that of a request, although pages with a mere bad status were tried after the
// redirects.
TEST_F(UpdateManagerTest, RefusesARedirectToPlainHttp)
{
    PlainListener plain;
    ASSERT_TRUE(plain.listen());
    const QByteArray location = "http://127.0.0.1:" + QByteArray::number(plain.port()) + "/downloads/README.md";
    m_server->route(kReadme, TestHttpsServer::redirect(location));
    m_server->route(kMirrorReadme, TestHttpsServer::redirect(location));

    m_manager->checkForUpdates(true);
    ASSERT_TRUE(checkSettles());
    EXPECT_EQ(m_manager->state().kind, Kind::failed);
    // A request error, not a bad status: its own description is shown.
    EXPECT_NE(m_manager->state().message, QStringLiteral("Could not connect to update server."));
    EXPECT_FALSE(m_manager->state().message.isEmpty());
    // Not even a TCP connection was opened, so the redirect was refused before it was followed.
    EXPECT_EQ(plain.connections, 0);
}

TEST_F(UpdateManagerTest, UnreachablePagesShowTheLastRequestError)
{
    // A port nobody listens on: every request fails on its way, and the last error is shown.
    QTcpServer closed;
    // Port 0 lets the system choose a free port. Closing the listener right after leaves a port
    // number where connections are refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    UpdateManager::Environment env;
    env.tempFolder = m_temp;
    for (const char *path : {"/a/README.md", "/b/README.md", "/a/", "/b/"})
        env.candidateURLs.append(QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path))));
    // Added last on purpose: the message of the last failing page is the one shown, so this page's
    // refusal hides the connection errors before it.
    env.candidateURLs.append(QUrl(QStringLiteral("http://127.0.0.1:%1/plain/").arg(port)));
    UpdateManager manager(env);
    manager.checkForUpdates(true);
    ASSERT_TRUE(waitUntil([&] { return !manager.isChecking(); }));
    EXPECT_EQ(manager.state().kind, Kind::failed);
    // The plain-HTTP page, tried last, is refused without a connection.
    EXPECT_EQ(manager.state().message, QStringLiteral("The update server must be reached over HTTPS."));
    // With the plain page gone, the last error is that of an HTTPS page on the closed port, so the
    // same setup now yields the connection error.
    env.candidateURLs.removeLast();
    UpdateManager secure(env);
    secure.checkForUpdates(true);
    ASSERT_TRUE(waitUntil([&] { return !secure.isChecking(); }));
    EXPECT_EQ(secure.state().kind, Kind::failed);
    EXPECT_EQ(secure.state().message, QStringLiteral("Connection refused"));
}

TEST_F(UpdateManagerTest, AutomaticChecksStaySilentUnlessSomethingNewIsFound)
{
    // Nothing reachable: no state, no window.
    m_manager->checkForUpdates(false);
    // The automatic check is in flight here; a manual one would already have asked for the window.
    EXPECT_EQ(m_shows->count(), 0);
    // Overlapping checks do nothing, even a manual one during an automatic one.
    m_manager->checkForUpdates(true);
    // The manual call came while the automatic check was running and did not turn it into a
    // visible one: no checking card appears.
    EXPECT_EQ(m_manager->state().kind, Kind::idle);
    ASSERT_TRUE(checkSettles());
    EXPECT_EQ(m_manager->state().kind, Kind::idle);
    EXPECT_EQ(m_shows->count(), 0);
    // One check asks four candidates. Had the second call started its own check, there would be
    // eight requests.
    EXPECT_EQ(m_server->requestedPaths().size(), 4);

    // A skipped version is silent on the automatic check and shown on a manual one.
    m_server->route(kReadme, TestHttpsServer::page(200, "- QuorelResizer-9.0.0.zip\n"));
    m_manager->skipVersion(QStringLiteral("9.0.0"));
    // The choice is written to the settings at once, under the key that SetUp() clears.
    EXPECT_EQ(QSettings().value(UpdateManager::ignoredVersionKey).toString(), QStringLiteral("9.0.0"));
    m_manager->checkForUpdates(false);
    ASSERT_TRUE(checkSettles());
    EXPECT_EQ(m_manager->state().kind, Kind::idle);
    EXPECT_EQ(m_shows->count(), 0);

    // The page and the stored choice are the same as for the silent check before; the manual flag
    // alone makes the difference.
    m_manager->checkForUpdates(true);
    ASSERT_TRUE(checkSettles());
    EXPECT_EQ(m_manager->state().kind, Kind::available);
    EXPECT_EQ(m_manager->state().update.version, QStringLiteral("9.0.0"));

    // Any other version is announced by the automatic check.
    m_server->route(kReadme, TestHttpsServer::page(200, "- QuorelResizer-9.0.1.zip\n"));
    // Takes the manager from the card for 9.0.0 back to idle, so the state seen after the next
    // check is that check's own result.
    m_manager->dismiss();
    m_manager->checkForUpdates(false);
    ASSERT_TRUE(checkSettles());
    EXPECT_EQ(m_manager->state().kind, Kind::available);
    EXPECT_EQ(m_manager->state().update.version, QStringLiteral("9.0.1"));
}

TEST_F(UpdateManagerTest, CheckingCardStaysForItsMinimumAfterTheAnswer)
{
    // A readable page that names no package counts as up to date and ends the search, so a single
    // request is expected below.
    m_server->route(kReadme, TestHttpsServer::page(200, "nothing here"));
    m_env.minimumCheckingMs = 3'600'000; // longer than any test runs
    m_manager = std::make_unique<UpdateManager>(m_env);
    // The manager's network object is its child, so the test can find it and learn when a reply is
    // in, apart from when the manager publishes the outcome.
    auto *network = m_manager->findChild<QNetworkAccessManager *>();
    ASSERT_NE(network, nullptr);
    QSignalSpy answered(network, &QNetworkAccessManager::finished);
    m_manager->checkForUpdates(true);
    ASSERT_TRUE(waitUntil([&] { return answered.count() == 1; }));
    // The page has been read, and the card stays.
    QCoreApplication::processEvents();
    // Both stay on: the check counts as running until its outcome is published, not just until the
    // reply is in.
    EXPECT_EQ(m_manager->state().kind, Kind::checking);
    EXPECT_TRUE(m_manager->isChecking());

    // Without a minimum the same answer is shown as soon as it is in.
    m_env.minimumCheckingMs = 0;
    // Replacing the manager drops the first one in the middle of its check, with its long minimum
    // still running. The network object goes with it, so it has to be looked up and spied on
    // again.
    m_manager = std::make_unique<UpdateManager>(m_env);
    network = m_manager->findChild<QNetworkAccessManager *>();
    ASSERT_NE(network, nullptr);
    QSignalSpy answeredAtOnce(network, &QNetworkAccessManager::finished);
    m_manager->checkForUpdates(true);
    ASSERT_TRUE(waitUntil([&] { return answeredAtOnce.count() == 1; }));
    // No extra turn of the event loop is needed here, unlike above: the outcome is there as soon
    // as the reply has been seen to finish.
    EXPECT_EQ(m_manager->state().kind, Kind::upToDate);
    EXPECT_FALSE(m_manager->isChecking());
}

// A server that cannot prove it is the update site is never asked for anything.
TEST_F(UpdateManagerTest, RefusesServersItCannotTrust)
{
    struct Case {
        const char *name;
        RefusedCertificate certificate;
        QString reason; // the failure names it
    };
    const Case cases[] = {
            {"authority nobody trusts", RefusedCertificate::untrusted,
             QStringLiteral("The issuer certificate of a locally looked up certificate could not be found")},
            {"certificate for another host", RefusedCertificate::wrongHost,
             QStringLiteral("The host name did not match any of the valid hosts for this certificate")},
            {"expired certificate", RefusedCertificate::expired, QStringLiteral("The certificate has expired")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Uses the suite's folder because the wrong-host and expired certificates are signed by
        // the trusted authority made there. Their one flaw is then the name or the date, not the
        // issuer.
        const QSslConfiguration refused = makeRefusedServerConfiguration(s_folder->path(), c.certificate);
        ASSERT_FALSE(refused.localCertificate().isNull()) << "no test certificate";
        TestHttpsServer server(refused);
        ASSERT_TRUE(server.listen());
        server.route(kReadme, TestHttpsServer::page(200, "- QuorelResizer-9.0.0.zip\n"));
        // A single candidate, so that the failure shown is this server's and not that of a later
        // page.
        m_env.candidateURLs = {server.url(kReadme)};
        m_manager = std::make_unique<UpdateManager>(m_env);

        m_manager->checkForUpdates(true);
        ASSERT_TRUE(checkSettles());
        EXPECT_EQ(m_manager->state().kind, Kind::failed);
        EXPECT_TRUE(m_manager->state().message.contains(c.reason)) << m_manager->state().message.toStdString();
        // The client gives up during the TLS handshake, before it sends an HTTP request, so the
        // server learns no path.
        EXPECT_EQ(server.requestedPaths(), QStringList{});
    }
}

// A page is cut off as soon as it holds more than a page should, while its server still sends (or
// stalls): its timeouts here are longer than the test may wait.
TEST_F(UpdateManagerTest, PagesStopAtTheirCap)
{
    // Sent in four pieces of 100000 bytes. The cap below is 64 << 10 = 65536 bytes, so the first
    // piece already passes it; the other 300000 bytes are held back and cannot be what ends the
    // check.
    const QByteArray big(400000, 'x');
    // Without a stated length, the excess shows only in the bytes that arrive. With one, the
    // header already announces 400000.
    const Response cases[] = {
            TestHttpsServer::streamed(big, 4, true, true),
            TestHttpsServer::streamed(big, 4, false, true),
    };
    for (const Response &page : cases) {
        SCOPED_TRACE(page.withoutLength ? "without a stated size" : "stated larger than the cap");
        SetUp();
        m_env.candidateURLs = {m_server->url(kReadme)};
        m_env.maxPageBytes = 64 << 10;
        m_env.requestTimeoutMs = m_env.pageTimeoutMs = 3'600'000;
        m_manager = std::make_unique<UpdateManager>(m_env);
        m_server->route(kReadme, page);

        m_manager->checkForUpdates(true);
        ASSERT_TRUE(checkSettles());
        EXPECT_EQ(m_manager->state().kind, Kind::failed);
        EXPECT_EQ(m_manager->state().message, QStringLiteral("The update page is larger than its limit of 64 KiB."));
        // Nothing held back was ever released: the transfer was cut off, not read to its end.
        EXPECT_TRUE(waitUntil([&] { return m_server->openConnections() == 0; }));
    }
}

// A server that stops sending, or sends too slowly to finish, is given up on at its timeout.
TEST_F(UpdateManagerTest, StalledServersMeetTheirTimeouts)
{
    // One hour in milliseconds. Each case sets a single timeout to the short value and the others
    // to this, so a failure within the test's wait comes from the timeout under test.
    const int never = 3'600'000;
    const int soon = 200;
    const QString notInTime = QStringLiteral("The update server did not answer in time.");
    struct Case {
        const char *name;
        Response response;
        int requestTimeoutMs;
        int pageTimeoutMs;
        int downloadTimeoutMs;
        bool download; // else a check
        QString message;
    };
    // The silent page sends 500 of its 1000 bytes and then stops, which the request timeout
    // catches. The trickling page would need 100000 times 10 ms, about 1000 seconds, and does not
    // pause long enough for that timeout, so the limit on the whole page has to end it. The silent
    // package stops after 25000 bytes and falls under the download timeout.
    const Case cases[] = {
            {"page goes silent", TestHttpsServer::streamed(QByteArray(1000, 'x'), 2, false, true), soon, never, never,
             false, notInTime},
            // A byte every 10 ms: never silent for long, never finished.
            {"page trickles", TestHttpsServer::streamed(QByteArray(100000, 'x'), 100000, true), never, soon, never,
             false, notInTime},
            {"package goes silent", TestHttpsServer::streamed(QByteArray(100000, 'z'), 4, false, true), never, never,
             soon, true, QStringLiteral("Download error: the update server did not answer in time.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        m_env.candidateURLs = {m_server->url(kReadme)};
        m_env.requestTimeoutMs = c.requestTimeoutMs;
        m_env.pageTimeoutMs = c.pageTimeoutMs;
        m_env.downloadTimeoutMs = c.downloadTimeoutMs;
        m_manager = std::make_unique<UpdateManager>(m_env);
        const QString package = QStringLiteral("/pkg/QuorelResizer-9.0.0.zip");
        // A download case starts from the package URL without a check before it, so one route is
        // enough in either case.
        m_server->route(c.download ? package : kReadme, c.response);

        if (c.download)
            m_manager->startAutoUpdate({QStringLiteral("9.0.0"), m_server->url(package)});
        else
            m_manager->checkForUpdates(true);
        // Waits for the state and not for isChecking(), because the same loop also covers
        // downloads.
        ASSERT_TRUE(waitUntil([&] { return m_manager->state().kind == Kind::failed; })) << int(m_manager->state().kind);
        EXPECT_EQ(m_manager->state().message, c.message);
        EXPECT_TRUE(waitUntil([&] { return m_server->openConnections() == 0; }));
        // What had arrived of the package is removed when the download is given up.
        EXPECT_TRUE(QDir(m_temp).isEmpty());
    }
}

// The whole way of an update: a package made and signed by the project's own script is downloaded,
// verified, installed over an older copy and started.
TEST_F(UpdateManagerTest, DownloadsWithoutLengthVerifiesAndHandsOff)
{
    const QString bundle = QDir(m_root.path()).filePath(QStringLiteral("release/QuorelResizer"));
    ASSERT_TRUE(makeStandInBundle(bundle, QStringLiteral("9.0.0")));
    const QString out = QDir(m_root.path()).filePath(QStringLiteral("out"));
    // Signs with the secret key whose public half is in the environment. An exit code other than 0
    // ends the test here, before missing files would confuse the later steps.
    ASSERT_EQ(runTool(QStringLiteral(QUOREL_SOURCE_DIR "/scripts/package"),
                      {QStringLiteral("--bundle"), bundle, QStringLiteral("--version"), QStringLiteral("9.0.0"),
                       QStringLiteral("--output"), out, QStringLiteral("--sign"), s_key.secretKeyFile}),
              0);
    QFile zip(QDir(out).filePath(QStringLiteral("QuorelResizer-9.0.0.zip")));
    // The signature is looked for at the package's name with .minisig added, on disk here and as a
    // URL in the route below.
    QFile signature(zip.fileName() + QStringLiteral(".minisig"));
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly) && signature.open(QIODevice::ReadOnly));
    m_server->route(QStringLiteral("/pkg/QuorelResizer-9.0.0.zip"), TestHttpsServer::streamed(zip.readAll(), 6, true));
    m_server->route(QStringLiteral("/pkg/QuorelResizer-9.0.0.zip.minisig"),
                    TestHttpsServer::page(200, signature.readAll()));
    // Set before the update starts, because child processes inherit the environment as it is when
    // they are launched. The appearance of this file is what the end of the test waits for.
    qputenv("QUOREL_TEST_LAUNCH_LOG", QFile::encodeName(QDir(m_root.path()).filePath(QStringLiteral("launch.log"))));
    // The older copy at the environment's target path, which the update has to replace.
    ASSERT_TRUE(makeStandInBundle(QDir(m_root.path()).filePath(QStringLiteral("prefix/QuorelResizer")),
                                  QStringLiteral("1.0.0")));

    QList<UpdateState> seen;
    // Copies the state at each change. The manager holds just the current one, and the steps of
    // the download would be gone by the time the test looks.
    QObject::connect(m_manager.get(), &UpdateManager::stateChanged, [&] { seen.append(m_manager->state()); });
    m_manager->startAutoUpdate(
            {QStringLiteral("9.0.0"), m_server->url(QStringLiteral("/pkg/QuorelResizer-9.0.0.zip"))});
    // Quitting is the hand-off: from here on the installation goes on outside the manager, so its
    // result has to be read from the disk.
    ASSERT_TRUE(waitUntil([&] { return m_quits == 1; })) << m_manager->state().message.toStdString();

    // Without a length the total stays "..." and the progress 0 while the received text grows.
    QStringList received;
    for (const UpdateState &state : seen) {
        if (state.kind != Kind::downloading)
            continue;
        EXPECT_EQ(state.totalBytes, QStringLiteral("..."));
        EXPECT_EQ(state.progress, 0.0);
        received.append(state.receivedBytes);
    }
    // The first downloading state is published before any data has come in.
    EXPECT_EQ(received.first(), QStringLiteral("0 B"));
    EXPECT_GE(received.size(), 3); // the start and at least two pieces
    EXPECT_EQ(seen.last().kind, Kind::installing);

    const QString installed =
            QDir(m_root.path()).filePath(QStringLiteral("prefix/QuorelResizer/share/quorel-resizer/version"));
    // Gives an empty value if the file is missing, so the comparison below fails plainly.
    auto installedVersion = [&] {
        QFile file(installed);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QString launchLog = QDir(m_root.path()).filePath(QStringLiteral("launch.log"));
    // The script runs as a process of its own and gets a longer wait. Both conditions count: the
    // new copy was started, and the temporary folder was emptied.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(launchLog) && QDir(m_temp).isEmpty(); }, std::chrono::seconds(60)))
            << QDir(m_temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(u' ').toStdString();
    EXPECT_EQ(installedVersion(), "9.0.0");
}

// The server has no route for the signature, so the package arrives in full and is then turned
// down.
TEST_F(UpdateManagerTest, UnsignedDownloadFailsAndLeavesNothing)
{
    m_server->route(QStringLiteral("/pkg/QuorelResizer-9.0.0.zip"),
                    TestHttpsServer::streamed(QByteArray(3000, 'z'), 3, false));
    m_manager->startAutoUpdate(
            {QStringLiteral("9.0.0"), m_server->url(QStringLiteral("/pkg/QuorelResizer-9.0.0.zip"))});
    ASSERT_TRUE(waitUntil([&] { return m_manager->state().kind == Kind::failed; }));
    EXPECT_EQ(m_manager->state().message,
              QStringLiteral("Auto-update failed: the package has no signature; update not installed."));
    // The signature is asked for after the package, at the package's URL with .minisig added.
    EXPECT_EQ(m_server->requestedPaths().last(), QStringLiteral("/pkg/QuorelResizer-9.0.0.zip.minisig"));
    EXPECT_TRUE(QDir(m_temp).isEmpty());
    EXPECT_EQ(m_quits, 0);

    // A plain-HTTP package URL is refused before anything is fetched.
    const qsizetype before = m_server->requestedPaths().size();
    m_manager->startAutoUpdate(
            {QStringLiteral("9.0.0"), QUrl(QStringLiteral("http://localhost/QuorelResizer-9.0.0.zip"))});
    // Checked without waiting: the refusal happens inside startAutoUpdate().
    EXPECT_EQ(m_manager->state().kind, Kind::failed);
    EXPECT_EQ(m_server->requestedPaths().size(), before);
}

// Each transfer stops as soon as it passes its cap, while the server is still sending; a signed
// release that is not newer than the running one is refused.
TEST_F(UpdateManagerTest, DownloadsStopAtTheirCapAndOldReleasesAreRefused)
{
    const QString packagePath = QStringLiteral("/pkg/QuorelResizer-9.0.0.zip");
    const QString oldRelease = QDir(m_root.path()).filePath(QStringLiteral("old.zip"));
    // These bytes are signed here and served again by the last case. Both have to stay the same,
    // or verification would fail before the version is compared.
    ASSERT_TRUE(writeFile(oldRelease, QByteArray(3000, 'o')));
    // The signed text names version 0.0.1 while the URL and the requested update say 9.0.0. The
    // refusal names 0.0.1, so the version that counts is the signed one and not the file name.
    ASSERT_TRUE(minisignSign(s_key, oldRelease, oldRelease + QStringLiteral(".minisig"), false,
                             QStringLiteral("QuorelResizer 0.0.1")));
    QFile oldSignature(oldRelease + QStringLiteral(".minisig"));
    ASSERT_TRUE(oldSignature.open(QIODevice::ReadOnly));
    const QByteArray oldSignatureText = oldSignature.readAll();

    // Four pieces of 100000 bytes: the first already passes 64 KiB; the rest is held back.
    const QByteArray big(400000, 'z');
    // Stays below the cap, so in each size case the other of the two transfers is the one that
    // goes too far.
    const Response small = TestHttpsServer::page(200, QByteArray(3000, 'z'));
    const QString packageTooLarge =
            QStringLiteral("Download error: the package is larger than its limit of 64 KiB; update not installed.");
    const QString signatureTooLarge =
            QStringLiteral("Download error: the signature is larger than its limit of 64 KiB; update not installed.");
    struct Case {
        const char *name;
        Response package;
        Response signature;
        QString message;
    };
    const Case cases[] = {
            {"package without a stated size", TestHttpsServer::streamed(big, 4, true, true), small, packageTooLarge},
            {"package stated larger than the cap", TestHttpsServer::streamed(big, 4, false, true), small,
             packageTooLarge},
            {"signature without a stated size", small, TestHttpsServer::streamed(big, 4, true, true),
             signatureTooLarge},
            {"signature stated larger than the cap", small, TestHttpsServer::streamed(big, 4, false, true),
             signatureTooLarge},
            {"older signed release", TestHttpsServer::page(200, QByteArray(3000, 'o')),
             TestHttpsServer::page(200, oldSignatureText),
             QStringLiteral("Auto-update failed: the package is version 0.0.1, not newer than the running %1; "
                            "update not installed.")
                     .arg(UpdateManager::currentVersion())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Set after SetUp(), which resets the environment, and before the manager is built from
        // it. 64 << 10 is 65536 bytes.
        m_env.limits.maxPackageBytes = 64 << 10;
        m_manager = std::make_unique<UpdateManager>(m_env);
        m_server->route(packagePath, c.package);
        m_server->route(packagePath + QStringLiteral(".minisig"), c.signature);

        m_manager->startAutoUpdate({QStringLiteral("9.0.0"), m_server->url(packagePath)});
        const bool failed = waitUntil([&] { return m_manager->state().kind == Kind::failed; });
        EXPECT_TRUE(failed) << int(m_manager->state().kind);
        // Goes on to the next case instead of ending the test, so one case that hangs does not
        // hide the results of the others.
        if (!failed)
            continue;
        // Compared as std::string so that a mismatch is printed as readable text.
        EXPECT_EQ(m_manager->state().message.toStdString(), c.message.toStdString());
        // Nothing held back was ever released: the transfer was cut off, not read to its end.
        EXPECT_TRUE(waitUntil([&] { return m_server->openConnections() == 0; }));
        // Waits, because the files may be removed a little after the failure is published.
        EXPECT_TRUE(waitUntil([&] { return QDir(m_temp).isEmpty(); }))
                << QDir(m_temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(u' ').toStdString();
        EXPECT_EQ(m_quits, 0);
    }
}

// Holds the download at a known point, so that the dismissal falls in the middle of a transfer.
TEST_F(UpdateManagerTest, DismissDuringDownloadCancelsIt)
{
    m_server->route(QStringLiteral("/pkg/big.zip"), TestHttpsServer::streamed(QByteArray(400000, 'z'), 4, false, true));
    m_manager->startAutoUpdate({QStringLiteral("9.0.0"), m_server->url(QStringLiteral("/pkg/big.zip"))});
    // The first quarter may arrive in several reads; the server sends no more until released.
    ASSERT_TRUE(waitUntil([&] {
        // The length is stated, so progress is received over total: the first piece gives 100000 /
        // 400000 = 0.25. With the rest held back, it cannot go beyond that while the test looks.
        return m_manager->state().kind == Kind::downloading && m_manager->state().progress >= 0.25;
    })) << m_server->requestedPaths().join(u' ').toStdString()
        << " open " << m_server->openConnections();
    EXPECT_EQ(m_manager->state().totalBytes, QStringLiteral("400 KB"));
    EXPECT_EQ(m_manager->state().receivedBytes, QStringLiteral("100 KB"));
    EXPECT_DOUBLE_EQ(m_manager->state().progress, 0.25);

    m_manager->dismiss();
    // Idle at once, without a turn of the event loop; closing the connection may take longer and
    // is waited for below.
    EXPECT_EQ(m_manager->state(), UpdateState::idle());
    EXPECT_GE(m_closes->count(), 1);
    ASSERT_TRUE(waitUntil([&] { return m_server->openConnections() == 0; }));
    // Comes after the connection is seen closed, so the held parts have no open transfer left to
    // reach.
    m_server->release();
    // The cancelled download's completion changes nothing, and leaves no partial file.
    QSignalSpy changes(m_manager.get(), &UpdateManager::stateChanged);
    // The spy is made after dismiss(), so the change to idle is not counted. wait() returns false
    // when no signal comes within 300 ms, which is the wanted result.
    EXPECT_FALSE(changes.wait(300));
    EXPECT_EQ(m_manager->state(), UpdateState::idle());
    EXPECT_TRUE(QDir(m_temp).isEmpty());
}

TEST_F(UpdateManagerTest, BrowserDownloadOpensTheLinkAndCloses)
{
    const UpdateInfo info{QStringLiteral("9.0.0"), QUrl(QStringLiteral("https://site.test/QuorelResizer-9.0.0.dmg"))};
    // Puts the card up directly, without a check. The link's host is not contacted, because
    // openURL just records the address.
    m_manager->setState(UpdateState::available(info));
    m_manager->openDownload(info);
    EXPECT_EQ(m_opened, QList<QUrl>{info.downloadURL});
    EXPECT_EQ(m_manager->state(), UpdateState::idle());
    EXPECT_EQ(m_closes->count(), 1);
}

// Needs neither server nor manager, because formatBytes is static.
TEST(UpdateManagerFormatTest, FormatsByteCounts)
{
    // Units step by 1000, and values from 1 KB up show about three digits: 1.00, 15.3, 123. The
    // number of decimals is chosen before rounding: 99960 is 99.96 KB, still below 100, so it
    // keeps one decimal and becomes 100.0 KB. TB is the largest unit, so 10^15 bytes stay 1000 TB.
    // Negative counts are shown as 0 B.
    const std::pair<qint64, const char *> cases[] = {
            {0, "0 B"},
            {-5, "0 B"},
            {999, "999 B"},
            {1000, "1.00 KB"},
            {15300, "15.3 KB"},
            {99960, "100.0 KB"},
            {123456789, "123 MB"},
            {1000000000000000, "1000 TB"},
            {1999999999, "2.00 GB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(UpdateManager::formatBytes(bytes), QString::fromUtf8(text)) << bytes;
}
