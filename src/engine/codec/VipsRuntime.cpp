#include "engine/codec/VipsRuntime.h"

#include <vips/vips8>

#include <cstdlib>
#include <mutex>

namespace quorel::codec {

void ensureVipsStarted()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("quorel-resizer") != 0)
            std::abort();
        // Our own threads do the fan-out; keep libvips' cache from holding decoded images.
        vips_cache_set_max(0);
    });
}

} // namespace quorel::codec
