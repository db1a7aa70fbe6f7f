#pragma once

namespace quorel::codec {

// Starts libvips once for the process; safe to call from any thread, any number of times.
void ensureVipsStarted();

// Starts libvips without its format modules (HEIF, ImageMagick and a few more), whose loading costs
// a process about 40 ms. They are loaded the first time a file or a saver needs one. Does what
// ensureVipsStarted() does once started.
void startVipsDeferringModules();

// Loads the format modules that startVipsDeferringModules() left out; does nothing otherwise.
void ensureVipsModules();

// True while the format modules are left out.
bool vipsModulesDeferred();

} // namespace quorel::codec
