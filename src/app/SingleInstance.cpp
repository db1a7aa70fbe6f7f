/*
 * Decides whether this process is the first copy or should pass its URLs to one already running.
 * `claimOrHandOver()` tries to own a name on the session's bus and falls back to a local socket
 * when the bus is not connected or the object cannot be registered. The copy that becomes primary
 * keeps listening, and requests from either route meet in `receive()`, which turns them into
 * signals. A copy that can neither claim nor deliver reports itself as standalone.
 */
#include "app/SingleInstance.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <unistd.h>

namespace quorel {

// The object a later launch calls on the bus; org.freedesktop.Application is what desktops and
// `gapplication launch` also speak.
class ApplicationAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    // Must be a child of the exported object: Qt finds adaptors among its children, and the parent
    // also deletes it.
    ApplicationAdaptor(QObject *exported, SingleInstance &owner)
        : QDBusAbstractAdaptor(exported)
        , m_owner(owner)
    {
    }

public Q_SLOTS:
    void Activate(const QVariantMap &platformData)
    {
        Q_UNUSED(platformData);
        m_owner.receive({});
    }

    // Unparsable URIs are dropped one by one. If none remain, the call has the same effect as
    // `Activate`.
    void Open(const QStringList &uris, const QVariantMap &platformData)
    {
        Q_UNUSED(platformData);
        QList<QUrl> urls;
        for (const QString &uri : uris) {
            const QUrl url(uri);
            if (url.isValid())
                urls.append(url);
        }
        m_owner.receive(urls);
    }

    // No named actions are told apart here; any of them just brings the application forward.
    void ActivateAction(const QString &actionName, const QVariantList &parameter, const QVariantMap &platformData)
    {
        Q_UNUSED(actionName);
        Q_UNUSED(parameter);
        Q_UNUSED(platformData);
        m_owner.receive({});
    }

private:
    SingleInstance &m_owner;
};

SingleInstance::Endpoints SingleInstance::defaultEndpoints()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    QString socketName = QStringLiteral("com.orvik.QuorelResizer.socket");
    if (folder.isEmpty()) {
        // /tmp is shared between users, so the name carries ours.
        folder = QDir::tempPath();
        // For user id 1000 the name ends in "-1000.socket", so two users do not compete for one
        // file.
        socketName = QStringLiteral("com.orvik.QuorelResizer-%1.socket").arg(::getuid());
    }
    return {QStringLiteral("com.orvik.QuorelResizer"), QStringLiteral("/com/orvik/QuorelResizer"),
            QDir(folder).filePath(socketName)};
}

SingleInstance::SingleInstance(QDBusConnection bus, Endpoints endpoints, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_endpoints(std::move(endpoints))
{
}

SingleInstance::~SingleInstance()
{
    // Only the owner of the name has anything to withdraw; the other paths have either
    // unregistered their object or never registered it.
    if (m_ownsBusName) {
        m_bus.unregisterObject(m_endpoints.objectPath);
        m_bus.unregisterService(m_endpoints.busName);
    }
    if (m_server)
        m_server->close();
}

SingleInstance::Role SingleInstance::claimOrHandOver(const QList<QUrl> &urls)
{
    if (m_bus.isConnected())
        return claimOnBus(urls);
    return claimSocket(urls);
}

SingleInstance::Role SingleInstance::claimOnBus(const QList<QUrl> &urls)
{
    // The object goes up before the name, so a caller that sees the name finds the object.
    m_exported = std::make_unique<QObject>();
    new ApplicationAdaptor(m_exported.get(), *this);
    if (!m_bus.registerObject(m_endpoints.objectPath, m_exported.get(), QDBusConnection::ExportAdaptors))
        return claimSocket(urls);

    // `DontQueueService` makes a taken name fail at once, where the default would be to wait in
    // line for it, and `DontAllowReplacement` keeps a later copy from taking the name over.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = m_bus.interface()->registerService(
        m_endpoints.busName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_ownsBusName = true;
        return Role::primary;
    }
    // Another copy holds the name, so this process stops offering the object before it acts as a
    // caller.
    m_bus.unregisterObject(m_endpoints.objectPath);
    m_exported.reset();

    QDBusMessage call;
    if (urls.isEmpty()) {
        call = QDBusMessage::createMethodCall(m_endpoints.busName, m_endpoints.objectPath,
                                              QStringLiteral("org.freedesktop.Application"), QStringLiteral("Activate"));
        call << QVariantMap();
    } else {
        QStringList uris;
        // Fully encoded, so spaces and non-ASCII characters survive the trip as text.
        for (const QUrl &url : urls)
            uris.append(QString::fromUtf8(url.toEncoded()));
        call = QDBusMessage::createMethodCall(m_endpoints.busName, m_endpoints.objectPath,
                                              QStringLiteral("org.freedesktop.Application"), QStringLiteral("Open"));
        call << uris << QVariantMap();
    }
    // Blocks without needing an event loop, which suits a process about to exit. An error or a
    // timeout is not a reply message and yields `standalone`.
    const QDBusMessage answer = m_bus.call(call, QDBus::Block, kHandOverTimeoutMs);
    return answer.type() == QDBusMessage::ReplyMessage ? Role::handedOver : Role::standalone;
}

// Without a bus: one URL per line on a local socket, the end of the list is the end of the stream.
SingleInstance::Role SingleInstance::claimSocket(const QList<QUrl> &urls)
{
    if (m_endpoints.socketPath.isEmpty())
        return Role::standalone;

    QLocalSocket probe;
    probe.connectToServer(m_endpoints.socketPath);
    // A connection within half a second means another copy is listening; otherwise this process
    // tries to become the listener.
    if (probe.waitForConnected(500)) {
        QByteArray message;
        for (const QUrl &url : urls)
            message += url.toEncoded() + '\n';
        probe.write(message);
        // With no URLs there is nothing to write and the wait returns false, so an empty message
        // counts as sent: connecting and closing is itself the request to activate.
        const bool sent = probe.waitForBytesWritten(kHandOverTimeoutMs) || message.isEmpty();
        probe.disconnectFromServer();
        // Closing can still be in progress while data drains. The state is checked first because
        // waiting on an unconnected socket is an error in Qt.
        if (probe.state() != QLocalSocket::UnconnectedState)
            probe.waitForDisconnected(kHandOverTimeoutMs);
        return sent ? Role::handedOver : Role::standalone;
    }

    // Nobody answers, so a socket file left there belongs to a copy that is gone.
    QLocalServer::removeServer(m_endpoints.socketPath);
    m_server = new QLocalServer(this);
    // Set before `listen()`, which applies it when creating the socket: only the same user may
    // connect.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_endpoints.socketPath)) {
        delete m_server;
        m_server = nullptr;
        return Role::standalone;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptSocketConnections);
    return Role::primary;
}

void SingleInstance::acceptSocketConnections()
{
    // One `newConnection` signal can stand for several waiting clients, so the queue is emptied
    // each time.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        // Shared by both handlers below and freed with them. A URL may arrive split over several
        // reads, so nothing is parsed until the sender disconnects.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] { buffer->append(socket->readAll()); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
            // Picks up bytes that arrived together with the disconnect.
            buffer->append(socket->readAll());
            QList<QUrl> urls;
            // Two URLs sent as "a\nb\n" split into three pieces, the last one empty and skipped.
            // Encoded URLs contain no raw line breaks, so the separator is unambiguous.
            for (const QByteArray &line : buffer->split('\n')) {
                const QUrl url = QUrl::fromEncoded(line.trimmed());
                if (!line.trimmed().isEmpty() && url.isValid())
                    urls.append(url);
            }
            socket->deleteLater();
            receive(urls);
        });
    }
}

// URLs are announced before the activation, so the files are handed on before the window is
// raised. An empty list only activates.
void SingleInstance::receive(const QList<QUrl> &urls)
{
    if (!urls.isEmpty())
        Q_EMIT openRequested(urls);
    Q_EMIT activationRequested();
}

#include "SingleInstance.moc"

} // namespace quorel
