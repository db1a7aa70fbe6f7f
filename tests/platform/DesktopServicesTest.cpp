/*
 * Checks how a file is shown in the desktop's file manager or opened with its default application,
 * without involving the real desktop. Each fixture test gets its own private bus, with one
 * connection for the revealer under test and, where needed, another that publishes a fake file
 * manager. A reveal ends either as a recorded ShowItems call or as a folder URL passed to the
 * callback, and the tests compare both ends. Replies arrive asynchronously, so the tests that
 * depend on one wait for the callback before they read the recorded calls.
 */
#include "platform/DesktopServices.h"
#include "platform/FileManagerRevealer.h"

#include "support/PrivateBus.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDesktopServices>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

using namespace quorel;

// Readable failure messages; internal linkage so no other test file can clash with them.
static void PrintTo(const QUrl &url, std::ostream *os)
{
    *os << url.toString(QUrl::FullyEncoded).toStdString();
}

// gtest finds PrintTo by argument-dependent lookup, so both overloads stand in the global
// namespace beside the Qt types and not in the anonymous namespace below. The quotes make an empty
// string or a trailing space visible.
static void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

using quorel::platform::DesktopServices;
using quorel::platform::FileManagerRevealer;
using quorel::test::PrivateBus;
using quorel::test::waitUntil;

namespace {

// Serves both as the bus name to register and as the interface name that handleMessage() compares
// against.
const QString kFileManagerName = QStringLiteral("org.freedesktop.FileManager1");
const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");

// Stands in for the desktop's file manager and records what it is asked to show.
class FakeFileManager : public QDBusVirtualObject
{
public:
    struct Call
    {
        QString signature;
        QStringList uris;
        QString startupId;
    };

    // Calls naming a URI that contains `marker` get an error reply.
    void rejectUrisContaining(const QString &marker) { m_rejectMarker = marker; }

    std::vector<Call> calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // Returning false tells Qt that the message was not handled here; such a call is not
        // recorded either.
        if (message.interface() != kFileManagerName || message.member() != QStringLiteral("ShowItems"))
            return false;
        const QVariantList args = message.arguments();
        // value() gives an empty QVariant for a missing argument, so a call with too few arguments
        // is still recorded and its signature shows what was sent.
        Call call{message.signature(), args.value(0).toStringList(), args.value(1).toString()};
        // An empty marker is contained in every string, so without the isEmpty() check the default
        // state would reject each call that names a URI.
        const bool reject = !m_rejectMarker.isEmpty()
            && call.uris.filter(m_rejectMarker).size() > 0;
        {
            // The call is recorded before the reply goes out, so a test that has seen the effect
            // of the reply also finds the call in calls().
            QMutexLocker lock(&m_mutex);
            m_calls.push_back(call);
        }
        connection.send(reject ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                          QStringLiteral("cannot show"))
                               : message.createReply());
        return true;
    }

    // The XML has to agree with what handleMessage() unpacks: a string array followed by a string.
    QString introspect(const QString &) const override
    {
        return QStringLiteral("<interface name=\"org.freedesktop.FileManager1\">"
                              "<method name=\"ShowItems\"><arg type=\"as\" direction=\"in\"/>"
                              "<arg type=\"s\" direction=\"in\"/></method></interface>");
    }

private:
    mutable QMutex m_mutex;
    std::vector<Call> m_calls;
    // Not covered by m_mutex, so tests set it before they send the first call.
    QString m_rejectMarker;
};

class FileManagerRevealerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_bus.start()) << "could not start dbus-daemon: " << m_bus.errorOutput().toStdString();
        // Qt keeps connections by name for the whole process, and connectToBus() returns the
        // existing one for a known name. The counter gives each test fresh names, so none picks up
        // a connection to an earlier test's bus.
        static int serial = 0;
        ++serial;
        m_clientName = QStringLiteral("quorel-client-%1").arg(serial);
        m_serviceName = QStringLiteral("quorel-service-%1").arg(serial);
        m_client = QDBusConnection::connectToBus(m_bus.address(), m_clientName);
        ASSERT_TRUE(m_client.isConnected()) << m_client.lastError().message().toStdString();
    }

    void TearDown() override
    {
        // Both connections are dropped by name before the fake object is destroyed and the daemon
        // stops, so the service side is released first.
        QDBusConnection::disconnectFromBus(m_clientName);
        QDBusConnection::disconnectFromBus(m_serviceName);
        m_fileManager.reset();
        m_bus.stop();
    }

    FakeFileManager &publishFileManager()
    {
        // The service has a connection of its own, so calls really cross the bus. The object is
        // registered before the name, so whoever sees the name can already reach the object. The
        // returned reference is valid until TearDown().
        QDBusConnection service = QDBusConnection::connectToBus(m_bus.address(), m_serviceName);
        EXPECT_TRUE(service.isConnected());
        m_fileManager = std::make_unique<FakeFileManager>();
        EXPECT_TRUE(service.registerVirtualObject(kFileManagerPath, m_fileManager.get()));
        EXPECT_TRUE(service.registerService(kFileManagerName));
        return *m_fileManager;
    }

    FileManagerRevealer revealer()
    {
        // The callback captures the fixture. Tests call reveal() on the temporary returned here,
        // so a pending reply must not depend on the revealer object still existing.
        return FileManagerRevealer(m_client, [this](const QUrl &url) { m_openedFolders.push_back(url); });
    }

    PrivateBus m_bus;
    QString m_clientName;
    QString m_serviceName;
    // QDBusConnection has no default constructor; this is a disconnected placeholder until SetUp()
    // assigns the real connection.
    QDBusConnection m_client{QString()};
    std::unique_ptr<FakeFileManager> m_fileManager;
    std::vector<QUrl> m_openedFolders;
};

TEST(FileManagerRevealerUri, PercentEncodesEveryByteThatIsNotPlainInAPath)
{
    // A raw # or ? would start a fragment or query and cut the path short, and a raw % would read
    // as an escape. Non-ASCII characters are encoded per UTF-8 byte, so é becomes %C3%A9.
    const struct
    {
        QString path;
        QByteArray uri;
    } cases[] = {
        {QStringLiteral("/photos/My Trip/été #1 100%.png"),
         "file:///photos/My%20Trip/%C3%A9t%C3%A9%20%231%20100%25.png"},
        {QStringLiteral("/a/shot [2]?x=1&y;z.jpg"), "file:///a/shot%20%5B2%5D%3Fx%3D1%26y%3Bz.jpg"},
        {QStringLiteral("/日本/写真.webp"), "file:///%E6%97%A5%E6%9C%AC/%E5%86%99%E7%9C%9F.webp"},
        {QStringLiteral("/plain/a-b_c.d~e.png"), "file:///plain/a-b_c.d~e.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const QByteArray uri = FileManagerRevealer::fileUri(c.path);
        EXPECT_EQ(uri.toStdString(), c.uri.toStdString());
        // Whatever we encode must decode back to the same file.
        EXPECT_EQ(QUrl::fromEncoded(uri).toLocalFile(), c.path);
    }
}

TEST(FileManagerRevealerUri, RelativePathIsResolvedAgainstTheWorkingFolder)
{
    const QByteArray uri = FileManagerRevealer::fileUri(QStringLiteral("out/x.png"));
    EXPECT_EQ(QUrl::fromEncoded(uri).toLocalFile(), QDir::current().absoluteFilePath(QStringLiteral("out/x.png")));
}

TEST_F(FileManagerRevealerTest, AsksTheFileManagerToShowTheOneFileAndDoesNotOpenTheFolder)
{
    FakeFileManager &fileManager = publishFileManager();
    fileManager.rejectUrisContaining(QStringLiteral("barrier"));

    revealer().reveal(QStringLiteral("/photos/My Trip/été #1.png"));
    // Replies come back in order, so once the later, rejected call has fallen back, the
    // first call's reply has been handled too.
    revealer().reveal(QStringLiteral("/elsewhere/barrier.png"));
    ASSERT_TRUE(waitUntil([&] { return !m_openedFolders.empty(); }));

    const auto calls = fileManager.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].signature, QStringLiteral("ass"));
    EXPECT_EQ(calls[0].uris, QStringList{QStringLiteral("file:///photos/My%20Trip/%C3%A9t%C3%A9%20%231.png")});
    EXPECT_EQ(calls[0].startupId, QString());
    // Exactly one folder, the one of the rejected call, shows that the accepted call did not fall
    // back.
    EXPECT_EQ(m_openedFolders, std::vector<QUrl>{QUrl::fromLocalFile(QStringLiteral("/elsewhere"))});
}

TEST_F(FileManagerRevealerTest, OpensTheContainingFolderWhenNoFileManagerIsOnTheBus)
{
    revealer().reveal(QStringLiteral("/photos/My Trip/a #1.png"));

    ASSERT_TRUE(waitUntil([&] { return !m_openedFolders.empty(); }));
    EXPECT_EQ(m_openedFolders, std::vector<QUrl>{QUrl::fromLocalFile(QStringLiteral("/photos/My Trip"))});
}

TEST_F(FileManagerRevealerTest, OpensTheContainingFolderWhenTheFileManagerReportsAnError)
{
    FakeFileManager &fileManager = publishFileManager();
    fileManager.rejectUrisContaining(QStringLiteral("a.png"));

    revealer().reveal(QStringLiteral("/out/a.png"));

    ASSERT_TRUE(waitUntil([&] { return !m_openedFolders.empty(); }));
    EXPECT_EQ(fileManager.calls().size(), 1u);
    EXPECT_EQ(m_openedFolders, std::vector<QUrl>{QUrl::fromLocalFile(QStringLiteral("/out"))});
}

TEST_F(FileManagerRevealerTest, OpensTheContainingFolderAtOnceWhenThereIsNoBus)
{
    // The name must be released first, or connectToBus() would hand back the old connection
    // instead of trying the dead address. TearDown() repeats both steps, so stopping and
    // disconnecting twice has to be harmless.
    m_bus.stop();
    QDBusConnection::disconnectFromBus(m_clientName);
    const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                               m_clientName);
    ASSERT_FALSE(none.isConnected());

    std::vector<QUrl> opened;
    FileManagerRevealer(none, [&](const QUrl &url) { opened.push_back(url); }).reveal(QStringLiteral("/out/a.png"));

    // There is no wait here: the callback must have run before reveal() returned.
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(QStringLiteral("/out"))});
}

// Receives URLs that QDesktopServices would otherwise hand to the desktop.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    std::vector<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl &url) { urls.push_back(url); }
};

TEST(DesktopServicesTest, OpensTheFileItselfWithTheDefaultApplication)
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    // Declared after catcher and so destroyed before it, which removes the handler while its
    // receiver still exists.
    struct Unset
    {
        ~Unset() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    } unset;

    DesktopServices::openWithDefaultApplication(QStringLiteral("/photos/My Trip/été #1.png"));
    DesktopServices::openWithDefaultApplication(QStringLiteral("rel/x.png"));

    EXPECT_EQ(catcher.urls, (std::vector<QUrl>{QUrl::fromLocalFile(QStringLiteral("/photos/My Trip/été #1.png")),
                                                QUrl::fromLocalFile(QDir::current().absoluteFilePath(
                                                    QStringLiteral("rel/x.png")))}));
}

} // namespace

#include "DesktopServicesTest.moc"
