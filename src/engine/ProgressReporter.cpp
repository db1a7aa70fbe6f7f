/*
 * Queues a progress callback onto the application object's thread, so the posting thread does not
 * wait for it.
 */
#include "engine/ProgressReporter.h"

#include <QCoreApplication>

void postProgress(const ProgressCallback &callback, double fraction, const QString &stage)
{
    if (!callback)
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [callback, fraction, stage] { callback(fraction, stage); },
        Qt::QueuedConnection);
}
