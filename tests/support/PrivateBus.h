#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace quorel::test {

// A dbus-daemon of the test's own, so nothing reaches the desktop's session bus. It has no
// service folders: a name nobody owns fails at once instead of being activated. The daemon dies
// with the test process even when that crashes.
class PrivateBus {
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus();

    bool start();
    // Closes the connections made with connect() and ends the daemon.
    void stop();

    bool isRunning() const { return m_process.state() != QProcess::NotRunning && !m_address.isEmpty(); }
    QString address() const { return m_address; }
    QString errorOutput();

    // A named connection to this bus, closed again by stop().
    QDBusConnection connect(const QString &name);

private:
    QTemporaryDir m_folder;
    QProcess m_process;
    QString m_address;
    QStringList m_connections;
};

} // namespace quorel::test
