#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QLocalServer;

namespace quorel {

// Keeps one running copy of the application. The first launch owns a well-known name on the
// session bus (with the org.freedesktop.Application interface) or, without a session bus, a local
// socket; a later launch hands its files to that copy and exits.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    struct Endpoints {
        QString busName;
        QString objectPath;
        // Used only when the bus cannot be reached.
        QString socketPath;
    };
    static Endpoints defaultEndpoints();

    enum class Role {
        primary,    // this process runs the application and receives later launches
        handedOver, // another copy runs and has the files: exit
        standalone, // another copy seems to run but did not answer: run without receiving
    };

    SingleInstance(QDBusConnection bus, Endpoints endpoints, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Becomes the primary copy, or gives `urls` to the copy already running.
    Role claimOrHandOver(const QList<QUrl> &urls);

    static constexpr int kHandOverTimeoutMs = 5000;

Q_SIGNALS:
    // Files a later launch was given (possibly none: it was started without files).
    void openRequested(const QList<QUrl> &urls);
    void activationRequested();

private:
    friend class ApplicationAdaptor;

    Role claimOnBus(const QList<QUrl> &urls);
    Role claimSocket(const QList<QUrl> &urls);
    void receive(const QList<QUrl> &urls);
    void acceptSocketConnections();

    QDBusConnection m_bus;
    Endpoints m_endpoints;
    std::unique_ptr<QObject> m_exported;
    QLocalServer *m_server = nullptr;
    bool m_ownsBusName = false;
};

} // namespace quorel
