#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

class QSslSocket;
class QTcpSocket;

namespace quorel::test {

// A test certificate authority and a server certificate for localhost/127.0.0.1, made with the
// openssl tool in `folder`. The authority is added to the default TLS configuration, so that
// Qt clients in this process trust it and nothing else changes.
QSslConfiguration makeTrustedServerConfiguration(const QString &folder);

// Server certificates a client must refuse: one from an authority nobody trusts, one for another
// host name, and one that has expired (the last two from the trusted authority above, which
// makeTrustedServerConfiguration(folder) must have made first).
enum class RefusedCertificate { untrusted, wrongHost, expired };
QSslConfiguration makeRefusedServerConfiguration(const QString &folder, RefusedCertificate kind);

// A small HTTPS server on the loopback interface, answering fixed routes. Bounded: it refuses
// connections beyond `maxRequests`.
class TestHttpsServer : public QObject {
    Q_OBJECT

public:
    struct Response {
        int status = 200;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        bool withoutLength = false; // no Content-Length: the body ends when the connection closes
        int pieces = 1;             // the body is sent in this many parts, one per event loop turn
        bool hold = false;          // only the first part is sent until release()
    };
    static Response page(int status, const QByteArray &body)
    {
        Response r;
        r.status = status;
        r.body = body;
        return r;
    }
    static Response streamed(const QByteArray &body, int pieces, bool withoutLength, bool hold = false)
    {
        Response r = page(200, body);
        r.pieces = pieces;
        r.withoutLength = withoutLength;
        r.hold = hold;
        return r;
    }
    static Response redirect(const QByteArray &location)
    {
        Response r = page(301, {});
        r.headers = {{"Location", location}};
        return r;
    }

    explicit TestHttpsServer(const QSslConfiguration &configuration, QObject *parent = nullptr);

    bool listen();
    QUrl url(const QString &path) const;
    void route(const QString &path, const Response &response) { m_routes.insert(path, response); }
    void release();

    QStringList requestedPaths() const { return m_requested; }
    int openConnections() const;
    int maxRequests = 64;

private:
    void serve(QSslSocket *socket);
    void answer(QSslSocket *socket, const QString &path);

    QSslServer m_server;
    QHash<QString, Response> m_routes;
    QStringList m_requested;
    QList<QPointer<QSslSocket>> m_sockets;
    QList<std::pair<QPointer<QSslSocket>, QByteArray>> m_held;
};

// A plain-HTTP listener that only counts who knocks.
class PlainListener : public QObject {
    Q_OBJECT

public:
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }
    int connections = 0;

    PlainListener()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                socket->close();
                socket->deleteLater();
            }
        });
    }

private:
    QTcpServer m_server;
};

} // namespace quorel::test
