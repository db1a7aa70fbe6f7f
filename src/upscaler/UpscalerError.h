#pragma once

#include <QString>

#include <exception>
#include <string>

namespace quorel {

// Why a pass of the upscaler produced no file: stopped on request, or a failure whose message is
// the text the user reads.
class UpscalerError : public std::exception
{
public:
    static UpscalerError cancelled() { return UpscalerError(true, {}); }
    static UpscalerError failed(const QString &message) { return UpscalerError(false, message); }

    bool isCancellation() const { return m_cancelled; }
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.c_str(); }

    friend bool operator==(const UpscalerError &a, const UpscalerError &b)
    {
        return a.m_cancelled == b.m_cancelled && a.m_message == b.m_message;
    }

private:
    UpscalerError(bool cancelled, QString message)
        : m_cancelled(cancelled)
        , m_message(std::move(message))
        , m_what(m_cancelled ? std::string("cancelled") : m_message.toStdString())
    {
    }

    bool m_cancelled;
    QString m_message;
    std::string m_what;
};

} // namespace quorel
