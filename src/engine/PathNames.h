#pragma once

#include <QString>

namespace quorel {

// File-name parts as a file browser sees them: a leading dot starts a hidden name, not an
// extension, and a trailing dot leaves the extension empty.
namespace PathNames {

// "PNG" for "a.PNG", "gz" for "x.tar.gz", "" for ".png", "name." and "noext".
QString pathExtension(const QString &fileName);

// The name without its last extension: "x.tar" for "x.tar.gz"; names without one stay whole.
QString deletingPathExtension(const QString &fileName);

} // namespace PathNames

} // namespace quorel
