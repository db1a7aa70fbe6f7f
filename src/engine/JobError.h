#pragma once

#include <QString>

#include <exception>
#include <string>

namespace quorel {

// What the engine reports when a job does not produce its file. The description is the text the
// user reads on the failed item.
class JobError : public std::exception
{
public:
    enum class Kind { validationFailed, processFailed, cancelled, binaryNotFound, modelsNotFound };

    static JobError validationFailed(const QString &message) { return {Kind::validationFailed, message}; }
    static JobError processFailed(const QString &message) { return {Kind::processFailed, message}; }
    // "Could not read image 'name'." for a source that cannot be decoded.
    static JobError unreadableImage(const QString &path);
    static JobError cancelled() { return {Kind::cancelled, {}}; }
    static JobError binaryNotFound() { return {Kind::binaryNotFound, {}}; }
    static JobError modelsNotFound() { return {Kind::modelsNotFound, {}}; }

    Kind kind() const { return m_kind; }
    // The payload of the two cases that carry one; empty otherwise.
    const QString &message() const { return m_message; }
    QString errorDescription() const;
    bool isCancellation() const { return m_kind == Kind::cancelled; }

    const char *what() const noexcept override { return m_what.c_str(); }

    friend bool operator==(const JobError &a, const JobError &b)
    {
        return a.m_kind == b.m_kind && a.m_message == b.m_message;
    }

private:
    JobError(Kind kind, QString message);

    Kind m_kind;
    QString m_message;
    std::string m_what;
};

} // namespace quorel
