#include "codec/VipsCodec.h"
#include "engine/PathNames.h"

#include <QLoggingCategory>

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <vector>

namespace quorel::codec {

namespace {

Q_LOGGING_CATEGORY(codecLog, "quorel.codec", QtWarningMsg)

std::atomic<bool> modulesDeferred{false};
std::atomic<bool> missedLibrary{false};

constexpr char kLibrary[] = "libquorel-vips.so";

// A sanitizer's dlopen() interceptor is the caller the loader sees, and its run path is not the
// program's: the program's own search path, looked through by hand.
void *openFromProgramSearchPath()
{
    void *program = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (!program || dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0)
        return nullptr;
    std::vector<char> buffer(size.dls_size);
    auto *info = reinterpret_cast<Dl_serinfo *>(buffer.data());
    if (dlinfo(program, RTLD_DI_SERINFOSIZE, info) != 0 || dlinfo(program, RTLD_DI_SERINFO, info) != 0)
        return nullptr;
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const std::string path = std::string(info->dls_serpath[i].dls_name) + '/' + kLibrary;
        if (void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return library;
    }
    return nullptr;
}

const VipsCodec *load()
{
    // Found through the program's run path, beside the build's libraries or the installed ones.
    // A program that links the library has it loaded already, and gets that copy.
    void *library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        library = openFromProgramSearchPath();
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
