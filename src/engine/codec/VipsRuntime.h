#pragma once

namespace quorel::codec {

// Starts libvips once for the process; safe to call from any thread, any number of times.
void ensureVipsStarted();

} // namespace quorel::codec
