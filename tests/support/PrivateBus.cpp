/*
 * Runs a private D-Bus daemon for a test: it writes a configuration into a temporary folder,
 * starts dbus-daemon on it and reads the address the daemon prints. Named connections use that
 * address, so start() has to succeed before connect(). Names are recorded so that stop() can drop
 * the connections before it kills the daemon.
 */
#include "support/PrivateBus.h"

#include <QFile>

#include <sys/prctl.h>

#include <csignal>

namespace quorel::test {

PrivateBus::~PrivateBus()
{
    stop();
}

bool PrivateBus::start()
{
    if (!m_folder.isValid())
        return false;
    const QString config =
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir=%1</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n")
                    .arg(m_folder.path());
    const QString configPath = m_folder.filePath(QStringLiteral("bus.conf"));
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        return false;
    file.close();

    // Runs in the child before exec, and the setting survives the exec. Linux ties it to the
    // thread that started the child, so call start() from a thread that outlives the daemon.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + configPath,
                                                    QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_process.waitForStarted(10'000))
        return false;
    QByteArray output;
    // The address may arrive in pieces, so reading goes on until its newline. An exit or ten
    // silent seconds ends the loop, and empty output then makes start() fail.
    while (!output.contains('\n') && m_process.waitForReadyRead(10'000))
        output += m_process.readAllStandardOutput();
    m_address = QString::fromUtf8(output.trimmed());
    return !m_address.isEmpty();
}

void PrivateBus::stop()
{
    for (const QString &name : std::as_const(m_connections))
        QDBusConnection::disconnectFromBus(name);
    m_connections.clear();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10'000);
    }
}

// Reading drains the buffer, so a second call returns only newer output.
QString PrivateBus::errorOutput()
{
    return QString::fromLocal8Bit(m_process.readAllStandardError());
}

QDBusConnection PrivateBus::connect(const QString &name)
{
    m_connections.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

} // namespace quorel::test
