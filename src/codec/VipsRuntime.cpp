#include "codec/VipsRuntime.h"

#include <QLoggingCategory>

#include <dlfcn.h>
#include <gmodule.h>
#include <vips/vips8>
// Not among the headers vips8 brings in; it needs them first.
#include <vips/vector.h>

#include <atomic>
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

std::once_flag started;
std::atomic<bool> modulesDeferred{false};
std::once_flag modulesLoaded;

void start()
{
    if (VIPS_INIT("quorel-resizer") != 0)
        std::abort();
    g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      routeVipsMessage, nullptr);
    // Our own threads do the fan-out; keep libvips' cache from holding decoded images.
    vips_cache_set_max(0);
    // libvips compiles Orc programs for some operations (reducev, convolutions) as they are built
    // and frees them as they are dropped. Orc 0.4.33 returns their code memory to its chunk list
    // without the lock it allocates under, so operations dropped on two threads at once corrupt
    // that list and the heap. The plain C paths are used instead.
    vips_vector_set_enabled(FALSE);
}

// The folder libvips itself loads its modules from: beside the library (its configured libdir, or
// $prefix/lib once moved). Not vips_guess_libdir(), which answers with what it worked out first,
// under the stand-in home that left the modules out.
QByteArray moduleFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&vips_init), &info) == 0 || !info.dli_fname)
        return {};
    gchar *libdir = g_path_get_dirname(info.dli_fname);
    const QByteArray folder = QByteArray(libdir) + "/vips-modules-" + QByteArray::number(VIPS_MAJOR_VERSION) + '.'
                              + QByteArray::number(VIPS_MINOR_VERSION);
    g_free(libdir);
    return folder;
}

} // namespace

void ensureVipsStarted()
{
    std::call_once(started, start);
}

void startVipsDeferringModules()
{
    std::call_once(started, [] {
        // libvips loads every module of $VIPSHOME/lib at start; a home without any defers them.
        // A home the user set is theirs to keep. Other threads may read the environment
        // meanwhile: glibc keeps every environment it replaced alive, so they read one or the other.
        if (qEnvironmentVariableIsSet("VIPSHOME")) {
            start();
            return;
        }
        qputenv("VIPSHOME", "/nonexistent/quorel-resizer/deferred-vips-modules");
        start();
        qunsetenv("VIPSHOME");
        modulesDeferred = true;
    });
}

bool vipsModulesDeferred()
{
    return modulesDeferred;
}

void ensureVipsModules()
{
    ensureVipsStarted();
    if (!modulesDeferred)
        return;
    std::call_once(modulesLoaded, [] {
        const QByteArray folder = moduleFolder();
        if (GDir *dir = g_dir_open(folder.constData(), 0, nullptr)) {
            while (const gchar *name = g_dir_read_name(dir)) {
                if (!g_str_has_suffix(name, "." G_MODULE_SUFFIX))
                    continue;
                gchar *path = g_build_filename(folder.constData(), name, nullptr);
                // Opening a module registers its loaders and savers; it stays for the process.
                if (GModule *module = g_module_open(path, G_MODULE_BIND_LAZY))
                    g_module_make_resident(module);
                else
                    qCDebug(vipsLog, "cannot load %s: %s", path, g_module_error());
                g_free(path);
            }
            g_dir_close(dir);
        } else {
            // HEIF, BMP and the other formats of the modules stay unreadable: say why.
            qCWarning(vipsLog, "libvips modules not found in '%s'", folder.constData());
        }
        modulesDeferred = false;
    });
}

} // namespace quorel::codec
