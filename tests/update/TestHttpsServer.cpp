/*
 * Makes short-lived certificates with the openssl command and serves prepared responses over HTTPS
 * on the loopback address. One function yields a server configuration that clients in this process
 * accept, by adding its authority to Qt's default configuration; the other yields configurations
 * that fail one particular check. An accepted connection goes to serve, which collects the request
 * and notes its path, and then to answer, which looks up the route and sends the body in parts. A
 * held response stops after the first part until release is called.
 */
#include "TestHttpsServer.h"

#include "UpdateTestSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

namespace quorel::test {

namespace {

const QString kOpenssl = QStringLiteral("openssl");
// Each use creates a new P-256 key. The -nodes option leaves it unencrypted, so it can be loaded
// without a passphrase.
const QStringList kEcKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

// ca.key and ca.pem in `dir`.
void makeAuthority(const QDir &dir, const QString &name)
{
    // With -x509 the request command writes a self-signed certificate directly, here valid for two
    // days.
    runTool(kOpenssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + kEcKey
                              + QStringList{QStringLiteral("-keyout"), dir.filePath(QStringLiteral("ca.key")),
                                            QStringLiteral("-out"), dir.filePath(QStringLiteral("ca.pem")),
                                            QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                            QStringLiteral("/CN=") + name});
}

// A server certificate made in `dir`, issued by the authority in `authority`, valid for `days`
// from now (a negative count ends before now); the default configuration with it, or nothing.
QSslConfiguration serverConfiguration(const QDir &dir, const QDir &authority, const QString &host,
                                      const QByteArray &subjectAltName, int days)
{
    // Three steps that build on each other: a key with a signing request, a file of extensions,
    // then the certificate signed by the authority.
    runTool(kOpenssl, QStringList{QStringLiteral("req")} + kEcKey
                              + QStringList{QStringLiteral("-keyout"), dir.filePath(QStringLiteral("server.key")),
                                            QStringLiteral("-out"), dir.filePath(QStringLiteral("server.csr")),
                                            QStringLiteral("-subj"), QStringLiteral("/CN=") + host});
    // Clients match the host against subjectAltName, which the request above doesn't contain, so
    // it is supplied when signing.
    writeFile(dir.filePath(QStringLiteral("ext.cnf")),
              "subjectAltName=" + subjectAltName + "\nbasicConstraints=CA:FALSE\n");
    runTool(kOpenssl, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                       dir.filePath(QStringLiteral("server.csr")), QStringLiteral("-CA"),
                       authority.filePath(QStringLiteral("ca.pem")), QStringLiteral("-CAkey"),
                       authority.filePath(QStringLiteral("ca.key")), QStringLiteral("-CAcreateserial"),
                       QStringLiteral("-out"), dir.filePath(QStringLiteral("server.pem")), QStringLiteral("-days"),
                       QString::number(days), QStringLiteral("-extfile"), dir.filePath(QStringLiteral("ext.cnf"))});

    const QList<QSslCertificate> server = QSslCertificate::fromPath(dir.filePath(QStringLiteral("server.pem")));
    QFile keyFile(dir.filePath(QStringLiteral("server.key")));
    keyFile.open(QIODevice::ReadOnly);
    const QSslKey key(&keyFile, QSsl::Ec);
    // A tool that failed shows up here as a missing certificate or key. Callers recognise the
    // empty configuration by its null local certificate.
    if (server.isEmpty() || key.isNull())
        return {};
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(server.first());
    configuration.setPrivateKey(key);
    // The server asks clients for no certificate; this doesn't affect how clients check the
    // server.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

} // namespace

// The authority and the server certificate share `folder`, and ca.key and ca.pem stay there for
// makeRefusedServerConfiguration to sign with.
QSslConfiguration makeTrustedServerConfiguration(const QString &folder)
{
    const QDir dir(folder);
    makeAuthority(dir, QStringLiteral("Quorel Test CA"));
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(dir.filePath(QStringLiteral("ca.pem")));
    const QSslConfiguration configuration =
            serverConfiguration(dir, dir, QStringLiteral("localhost"), "DNS:localhost,IP:127.0.0.1", 2);
    // Checked before the default configuration is touched, so a failure leaves the process as it
    // was.
    if (ca.isEmpty() || configuration.localCertificate().isNull())
        return {};

    // This changes the default for the whole process and is not undone here: connections that
    // start from the default configuration afterwards accept this authority.
    QSslConfiguration client = QSslConfiguration::defaultConfiguration();
    client.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(client);
    return configuration;
}

// For wrongHost and expired, `folder` must already hold the authority made by
// makeTrustedServerConfiguration. Each kind works in a subfolder, so the trusted server's files
// aren't overwritten.
QSslConfiguration makeRefusedServerConfiguration(const QString &folder, RefusedCertificate kind)
{
    const QDir trusted(folder);
    const QString name = kind == RefusedCertificate::untrusted   ? QStringLiteral("untrusted")
                         : kind == RefusedCertificate::wrongHost ? QStringLiteral("wrong-host")
                                                                 : QStringLiteral("expired");
    if (!trusted.mkpath(name))
        return {};
    const QDir dir(trusted.filePath(name));
    // Each kind fails for one reason only. The untrusted one has the right host and dates but an
    // authority of its own, wrongHost is properly issued but for a name other than the localhost
    // in url(), and expired is right except that -1 days puts its end before now.
    switch (kind) {
    case RefusedCertificate::untrusted:
        makeAuthority(dir, QStringLiteral("Nobody's CA"));
        return serverConfiguration(dir, dir, QStringLiteral("localhost"), "DNS:localhost,IP:127.0.0.1", 2);
    case RefusedCertificate::wrongHost:
        return serverConfiguration(dir, trusted, QStringLiteral("elsewhere.test"), "DNS:elsewhere.test", 2);
    case RefusedCertificate::expired:
        return serverConfiguration(dir, trusted, QStringLiteral("localhost"), "DNS:localhost,IP:127.0.0.1", -1);
    }
    return {};
}

TestHttpsServer::TestHttpsServer(const QSslConfiguration &configuration, QObject *parent)
    : QObject(parent)
{
    m_server.setSslConfiguration(configuration);
    // Several connections may be waiting when the signal comes, so the loop empties the queue. The
    // cast holds because a TLS server hands out QSslSocket objects.
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(static_cast<QSslSocket *>(socket));
    });
}

bool TestHttpsServer::listen()
{
    // Port 0 lets the system pick a free one, so url() is meaningful only after this has
    // succeeded.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl TestHttpsServer::url(const QString &path) const
{
    // The host is given by name because the certificates are checked against it. `path` needs its
    // leading slash, as it directly follows the port.
    return QUrl(QStringLiteral("https://localhost:%1%2").arg(m_server.serverPort()).arg(path));
}

int TestHttpsServer::openConnections() const
{
    int open = 0;
    // Sockets delete themselves after disconnecting, which turns their QPointer null, so old
    // entries can stay in the list and are skipped.
    for (const QPointer<QSslSocket> &socket : m_sockets)
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    return open;
}

void TestHttpsServer::serve(QSslSocket *socket)
{
    m_sockets.append(socket);
    // Shared with the readyRead handler, because a request may arrive in several reads and is
    // looked at only once the blank line ending its headers is in.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        if (!buffer->contains("\r\n\r\n"))
            return;
        // "GET /a HTTP/1.1" splits into three parts, of which the second is the path. A line
        // without a second part is recorded as an empty path.
        const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
        buffer->clear();
        const QString path = requestLine.size() >= 2 ? QString::fromLatin1(requestLine.at(1)) : QString();
        m_requested.append(path);
        // The request is recorded before the check, so the one over the limit is listed too, but
        // its connection is cut without a response. The count covers the whole server, not one
        // connection.
        if (m_requested.size() > maxRequests) {
            socket->abort();
            return;
        }
        answer(socket, path);
    });
}

void TestHttpsServer::answer(QSslSocket *socket, const QString &path)
{
    const Response response = m_routes.value(path, TestHttpsServer::page(404, "not here"));
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\nConnection: close\r\n";
    // Without a length, the client can tell the end of the body only by the connection closing.
    if (!response.withoutLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    socket->write(head + "\r\n");

    // Both lower bounds of 1 are needed: one prevents division by zero, the other a step of 0 that
    // would never end the loop. Rounding down can give more parts than asked for: 10 bytes in 4
    // pieces makes steps of 2, so five parts.
    const qsizetype pieceSize = std::max<qsizetype>(1, response.body.size() / std::max(1, response.pieces));
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < response.body.size(); at += pieceSize)
        pieces.append(response.body.mid(at, pieceSize));
    // Sends the headers and first part, then leaves the connection open. With a single piece the
    // rest is empty and only the closing is held back; value(0) also copes with an empty body.
    if (response.hold) {
        socket->write(pieces.value(0));
        QByteArray rest;
        for (qsizetype i = 1; i < pieces.size(); ++i)
            rest += pieces.at(i);
        m_held.append({socket, rest});
        return;
    }
    // One part per timer tick, so the client sees the body grow; owned by the socket.
    auto *timer = new QTimer(socket);
    timer->setInterval(10);
    // The lambda is mutable because it uses up its own copy of the parts. Closing takes one extra
    // tick: three parts go out at about 10, 20 and 30 ms, and the connection closes at about 40.
    connect(timer, &QTimer::timeout, socket, [socket, timer, pieces]() mutable {
        if (pieces.isEmpty()) {
            timer->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write(pieces.takeFirst());
    });
    timer->start();
}

void TestHttpsServer::release()
{
    // A client may have hung up while its response was held, so entries whose socket is gone are
    // skipped. Clearing the list makes a second call harmless.
    for (auto &[socket, rest] : m_held) {
        if (!socket)
            continue;
        socket->write(rest);
        // Closes only after the data still waiting has been written, so the rest of the body isn't
        // cut off.
        socket->disconnectFromHost();
    }
    m_held.clear();
}

} // namespace quorel::test
