#pragma once

#include <QByteArray>
#include <QString>

namespace quorel {

// A file name's bytes as one line of a terminal or a script can take them: text that is valid
// UTF-8 and printable stays as it is; a backslash, a control character (a newline included) and
// every byte that is not part of valid UTF-8 become C escapes ("\\", "\n", "\x1b", "\xff").
// Escaped, a name can neither break a result line in two nor send the terminal a command.
QByteArray terminalSafe(const QByteArray &bytes);
// The same for a path (or any text holding one), by the bytes it names on disk.
QByteArray terminalSafePath(const QString &path);

} // namespace quorel
