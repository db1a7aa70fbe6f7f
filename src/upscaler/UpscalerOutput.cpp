/*
 * Cuts the upscaler's byte stream into lines, collects those that name an error and turns
 * percentages into the pass's share of the job. feed() keeps an unfinished line in m_partial until
 * a later chunk ends it, and finish() belongs after the last feed(). Both pass lines to
 * handleLine(), which calls the sink directly, on the caller's thread.
 */
#include "upscaler/UpscalerOutput.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

namespace quorel {

namespace {

const QString kAlarm = QStringLiteral("\U0001F6A8");

} // namespace

bool isUpscalerErrorLine(const QString &trimmedLine)
{
    return trimmedLine.contains(QLatin1String("Error:")) || trimmedLine.contains(kAlarm)
           || trimmedLine.toLower().contains(QLatin1String("failed"));
}

bool isUpscalerProgressLine(const QString &trimmedLine)
{
    return trimmedLine.contains(QLatin1Char('%')) || trimmedLine.endsWith(QLatin1String("100.00"));
}

std::optional<double> upscalerPercentValue(const QString &trimmedLine)
{
    // Built once and kept, as this runs for each progress line. A match can be as high as 999.99,
    // so the parser clamps it.
    static const QRegularExpression number(QStringLiteral("([0-9]{1,3}(?:\\.[0-9]{1,2})?)%?"));
    const QRegularExpressionMatch match = number.match(trimmedLine);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = match.captured(1).toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

QString userFacingErrorText(const QString &errorLine)
{
    QString text = errorLine;
    text.remove(kAlarm + QLatin1Char(' '));
    return text;
}

// With a base of 0 and a span of 0.5, reports stay at 0.02 until the upscaler passes 4%.
UpscalerOutputParser::UpscalerOutputParser(double progressBase, double progressSpan, QString progressPrefix,
                                           ProgressSink sink)
    : m_base(progressBase)
    , m_span(progressSpan)
    , m_prefix(std::move(progressPrefix))
    , m_sink(std::move(sink))
    // A first pass shows a sliver at once, before the upscaler prints anything.
    , m_highest(progressBase == 0.0 ? progressBase + 0.02 : progressBase)
{
}

void UpscalerOutputParser::feed(QByteArrayView bytes)
{
    // "\n" and "\r" never occur inside a UTF-8 multi-byte sequence, so splitting bytes is safe.
    while (!bytes.isEmpty()) {
        qsizetype end = -1;
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n' || bytes[i] == '\r') {
                end = i;
                break;
            }
        }
        if (end < 0) {
            m_partial.append(bytes);
            // Tested after the append, so the buffer can pass the limit by up to one chunk before
            // it is flushed.
            if (m_partial.size() > kMaxLineBytes) {
                handleLine(m_partial);
                m_partial.clear();
            }
            return;
        }
        if (m_partial.isEmpty()) {
            // The line lies whole in this chunk, so it is handled without copying it to the
            // buffer.
            handleLine(bytes.first(end));
        } else {
            m_partial.append(bytes.first(end));
            handleLine(m_partial);
            m_partial.clear();
        }
        bytes = bytes.sliced(end + 1);
    }
}

void UpscalerOutputParser::finish()
{
    if (m_partial.isEmpty())
        return;
    const QByteArray rest = std::exchange(m_partial, {});
    handleLine(rest);
}

void UpscalerOutputParser::handleLine(QByteArrayView lineBytes)
{
    // Empty lines are normal: "\r\n" ends a line twice.
    if (lineBytes.isEmpty())
        return;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(lineBytes);
    if (decoder.hasError())
        return;
    const QString line = decoded.trimmed();
    if (line.isEmpty())
        return;

    // No return here: "50% failed" is kept as an error and also reported as progress.
    if (isUpscalerErrorLine(line))
        m_errorLines.append(line);

    if (!isUpscalerProgressLine(line))
        return;
    const std::optional<double> percent = upscalerPercentValue(line);
    if (!percent)
        return;
    const double fraction = std::clamp(*percent / 100.0, 0.0, 1.0);
    // With base 0.5 and span 0.5, 45% gives 0.45 * 0.5 + 0.5 = 0.725. A later 30% gives 0.65, and
    // the report stays at 0.725.
    const double candidate = std::min(fraction * m_span + m_base, m_base + m_span);
    m_highest = std::max(m_highest, candidate);
    if (m_sink) {
        // The text shows the line's own number with decimals cut off, so 45.67 reads "45%"; it can
        // fall while the fraction does not.
        const QString amount = QString::number(int(*percent)) + QLatin1Char('%');
        m_sink(m_highest, m_prefix.isEmpty() ? amount : m_prefix + QLatin1String(": ") + amount);
    }
}

} // namespace quorel
