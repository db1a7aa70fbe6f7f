#include "codec/VipsCodec.h"

#include <QLoggingCategory>

#include <dlfcn.h>

#include <atomic>

namespace quorel::codec {

namespace {

Q_LOGGING_CATEGORY(codecLog, "quorel.codec", QtWarningMsg)

std::atomic<bool> modulesDeferred{false};

const VipsCodec *load()
{
    // Found through the program's run path, beside the build's libraries or the installed ones.
    // A program that links the library has it loaded already, and gets that copy.
    void *library = dlopen("libquorel-vips.so", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        qCWarning(codecLog, "cannot load libquorel-vips.so: %s", dlerror());
        return nullptr;
    }
    using Entry = const VipsCodec *(*)(bool);
    const auto entry = reinterpret_cast<Entry>(dlsym(library, "quorel_vips_codec"));
    if (!entry) {
        qCWarning(codecLog, "libquorel-vips.so has no codec: %s", dlerror());
        return nullptr;
    }
    return entry(modulesDeferred.load());
}

} // namespace

const VipsCodec *vipsCodec()
{
    static const VipsCodec *const codec = load();
    return codec;
}

void deferVipsFormatModules()
{
    modulesDeferred = true;
}

} // namespace quorel::codec
