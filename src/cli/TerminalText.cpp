/*
 * Escapes text that may carry file names or worker output so that it stays on one line, and sends
 * Qt's log messages through the same escaping. terminalSafePath does the work on decoded text;
 * terminalSafe first decodes raw bytes into that form. Bytes that were not UTF-8 travel through it
 * as lone low surrogates.
 */
#include "cli/TerminalText.h"

#include "engine/PathNames.h"

#include <cstdio>

namespace quorel {

namespace {

void appendHex(QByteArray &out, unsigned char byte)
{
    // Two digits for each byte: 0x1B becomes \x1b.
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

bool isControl(char32_t codePoint)
{
    // C0, DEL and C1: the last set reaches a terminal as two bytes and acts all the same.
    return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint < 0xA0);
}

// Marks that make the text after them read in another order than its bytes.
bool isBidiControl(char16_t unit)
{
    return unit == 0x061C || unit == 0x200E || unit == 0x200F || (unit >= 0x202A && unit <= 0x202E)
           || (unit >= 0x2066 && unit <= 0x2069);
}

} // namespace

QByteArray terminalSafe(const QByteArray &bytes)
{
    return terminalSafePath(PathNames::pathFromNative(bytes));
}

QByteArray terminalSafePath(const QString &path)
{
    QByteArray out;
    out.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t unit = path.at(i).unicode();
        // A byte that was not part of valid UTF-8 (see PathNames::pathFromNative).
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            // U+DCFF gives back byte 0xFF. This test has to precede the conversion below, as a
            // lone surrogate has no UTF-8 form.
            appendHex(out, static_cast<unsigned char>(unit - 0xDC00));
            continue;
        }
        const qsizetype length = QChar::isHighSurrogate(unit) && i + 1 < path.size()
                                                 && QChar::isLowSurrogate(path.at(i + 1).unicode())
                                         ? 2
                                         : 1;
        const QByteArray utf8 = QStringView(path).mid(i, length).toUtf8();
        // Steps over the second half of a pair. U+1F4A9 is D83D DCA9, and its DCA9 would otherwise
        // be taken for a raw byte A9 on the next turn.
        i += length - 1;
        // Doubled so that a name holding a backslash and an n cannot be confused with one holding
        // a newline.
        if (unit == '\\') {
            out += "\\\\";
        } else if (unit == '\n') {
            out += "\\n";
        } else if (unit == '\r') {
            out += "\\r";
        } else if (unit == '\t') {
            out += "\\t";
        } else if (isControl(unit)) {
            // Each UTF-8 byte is escaped by itself, so U+0085 becomes \xc2\x85.
            for (const char byte : utf8)
                appendHex(out, static_cast<unsigned char>(byte));
        } else if (isBidiControl(unit)) {
            out += "\\u" + QByteArray::number(unit, 16);
        } else {
            out += utf8;
        }
    }
    return out;
}

QByteArray terminalSafeLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The message is escaped before formatting, so control characters that belong to the message
    // pattern, such as colours, still work.
    return qFormatLogMessage(type, context, QString::fromUtf8(terminalSafePath(message))).toUtf8() + '\n';
}

void installTerminalSafeLogging()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        const QByteArray line = terminalSafeLogLine(type, context, message);
        // Written by length in one call, then flushed, so that a fatal message is out before Qt
        // aborts once the handler returns.
        std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
        std::fflush(stderr);
    });
}

} // namespace quorel
