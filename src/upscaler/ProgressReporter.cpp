#include "upscaler/ProgressReporter.h"

#include <QCoreApplication>

namespace quorel {

void postProgress(const ProgressCallback &callback, double fraction, const QString &stage)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!callback)
        return;
    // A process without an application (an item worker) relays it at once.
    if (!app) {
        callback(fraction, stage);
        return;
    }
    QMetaObject::invokeMethod(
        app, [callback, fraction, stage] { callback(fraction, stage); },
        Qt::QueuedConnection);
}

} // namespace quorel
