#pragma once

#include <QObject>

class QSocketNotifier;

namespace quorel {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the thread that made the object, so a
// session ending or a Ctrl-C goes through the same orderly shutdown as Quit. The handler only
// writes the signal number into a pipe; everything else happens in the event loop. One instance
// at a time; the default dispositions come back when it is destroyed.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // The first signal received, 0 before any.
    int firstSignal() const { return m_firstSignal; }

Q_SIGNALS:
    // Once per signal received.
    void terminationRequested(int signalNumber);

private:
    void drain();

    QSocketNotifier *m_notifier = nullptr;
    int m_firstSignal = 0;
};

} // namespace quorel
