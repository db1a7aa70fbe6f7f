#pragma once

#include <QString>

#include <exception>
#include <string>

// What the engine reports when a job does not produce its file. The description is the text the
// user reads on the failed item.
class UpscaylEngineError : public std::exception
{
public:
    enum class Kind { validationFailed, processFailed, cancelled, binaryNotFound, modelsNotFound };

    static UpscaylEngineError validationFailed(const QString &message) { return {Kind::validationFailed, message}; }
    static UpscaylEngineError processFailed(const QString &message) { return {Kind::processFailed, message}; }
    // "Could not read image 'name'." for a source that cannot be decoded.
    static UpscaylEngineError unreadableImage(const QString &path);
    static UpscaylEngineError cancelled() { return {Kind::cancelled, {}}; }
    static UpscaylEngineError binaryNotFound() { return {Kind::binaryNotFound, {}}; }
    static UpscaylEngineError modelsNotFound() { return {Kind::modelsNotFound, {}}; }

    Kind kind() const { return m_kind; }
    // The payload of the two cases that carry one; empty otherwise.
    const QString &message() const { return m_message; }
    QString errorDescription() const;
    bool isCancellation() const { return m_kind == Kind::cancelled; }

    const char *what() const noexcept override { return m_what.c_str(); }

    friend bool operator==(const UpscaylEngineError &a, const UpscaylEngineError &b)
    {
        return a.m_kind == b.m_kind && a.m_message == b.m_message;
    }

private:
    UpscaylEngineError(Kind kind, QString message);

    Kind m_kind;
    QString m_message;
    std::string m_what;
};
