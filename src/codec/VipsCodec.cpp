#include "codec/VipsCodec.h"
#include "engine/PathNames.h"

#include <QLoggingCategory>

#include <dlfcn.h>

#include <atomic>

namespace quorel::codec {

namespace {

Q_LOGGING_CATEGORY(codecLog, "quorel.codec", QtWarningMsg)

std::atomic<bool> modulesDeferred{false};
std::atomic<bool> missedLibrary{false};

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
    // A confined worker started without the library cannot load it any more (that would open
    // files); it says so, and the item runs again in a worker that has it.
    static const VipsCodec *const codec = quorel::PathNames::confined() ? nullptr : load();
    if (!codec)
        missedLibrary = true;
    return codec;
}

bool takeMissedVipsCodec()
{
    return missedLibrary.exchange(false);
}

void deferVipsFormatModules()
{
    modulesDeferred = true;
}

} // namespace quorel::codec
