#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorel {

// A line naming a failure: "Error:" (case-sensitive), the 🚨 marker, or "failed" in any case.
bool isUpscalerErrorLine(const QString &trimmedLine);
// A line carrying a percentage: contains "%" or ends with "100.00".
bool isUpscalerProgressLine(const QString &trimmedLine);
// The first number (up to three digits, up to two decimals) anywhere in the line, so
// "[0/2] 45.00%" gives 0. No value when the line holds no digit.
std::optional<double> upscalerPercentValue(const QString &trimmedLine);
// The error line as the user reads it: every "🚨 " removed.
QString userFacingErrorText(const QString &errorLine);

// Turns the upscaler's combined stdout/stderr, in whatever chunks it arrives, into progress
// reports and collected error lines. Lines end at "\n" or "\r" (its progress redraws use "\r");
// each complete line is decoded as UTF-8 on its own, so a character split across reads is
// reassembled first, and a line that is not valid UTF-8 is dropped.
class UpscalerOutputParser {
public:
    // fraction (already mapped into the pass's share of the job and never decreasing) and text.
    using ProgressSink = std::function<void(double fraction, const QString &stage)>;

    UpscalerOutputParser(double progressBase, double progressSpan, QString progressPrefix, ProgressSink sink);

    void feed(QByteArrayView bytes);
    // End of output: what is left without a line end is handled as a line.
    void finish();

    const QStringList &errorLines() const { return m_errorLines; }
    double highestProgress() const { return m_highest; }

    // A partial line longer than this is handled as a line, so a child that never ends its
    // lines cannot grow our memory without limit.
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;

private:
    void handleLine(QByteArrayView lineBytes);

    double m_base;
    double m_span;
    QString m_prefix;
    ProgressSink m_sink;
    double m_highest;
    QByteArray m_partial;
    QStringList m_errorLines;
};

} // namespace quorel
