#include "engine/codec/VipsRuntime.h"

#include <QLoggingCategory>

#include <vips/vips8>

#include <cstdlib>
#include <mutex>

namespace quorel::codec {

namespace {

Q_LOGGING_CATEGORY(vipsLog, "quorel.vips", QtWarningMsg)

// libvips reports recoverable trouble (a damaged tile, a bad checksum) as GLib warnings on stderr.
// The caller learns of real failures through its own error message; the raw text goes to a
// logging category that is quiet unless asked for (QT_LOGGING_RULES="quorel.vips.debug=true").
void routeVipsMessage(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    qCDebug(vipsLog, "%s", message);
}

} // namespace

void ensureVipsStarted()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("quorel-resizer") != 0)
            std::abort();
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                          routeVipsMessage, nullptr);
        // Our own threads do the fan-out; keep libvips' cache from holding decoded images.
        vips_cache_set_max(0);
    });
}

} // namespace quorel::codec
