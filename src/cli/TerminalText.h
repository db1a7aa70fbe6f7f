#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace quorel {

// A file name's bytes as one line of a terminal or a script can take them: text that is valid
// UTF-8 and printable stays as it is; a backslash, a control character (C0 with a newline and ESC,
// DEL, C1) and every byte that is not part of valid UTF-8 become C escapes ("\\", "\n", "\x1b",
// "\xff"), and a character that reorders what follows it (the bidirectional controls) becomes
// "\u202e". Escaped, a name can neither break a result line in two, nor send the terminal a
// command, nor make one name read as another.
QByteArray terminalSafe(const QByteArray &bytes);
// The same for a path, or any text that may carry one or a child's output, by its bytes on disk.
QByteArray terminalSafePath(const QString &path);

// A log message as it reaches standard error: formatted as Qt would (QT_MESSAGE_PATTERN), with
// the message itself made terminal-safe, since it may relay what a dying worker printed.
QByteArray terminalSafeLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message);
// Routes every log message of this process through terminalSafeLogLine() to standard error.
void installTerminalSafeLogging();

} // namespace quorel
