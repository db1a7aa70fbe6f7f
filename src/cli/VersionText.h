#pragma once

#include <QString>

namespace quorel {

// What --version prints: this program's version, the libvips it runs on and the upscaler it
// would run (named by the package it was installed from, beside the binary), one a line.
QString versionText();

} // namespace quorel
