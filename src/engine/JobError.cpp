/*
 * Turns each kind of engine error into the sentence the user reads: validation and process
 * failures show their stored message, the other kinds a fixed text.
 */
#include "engine/JobError.h"

#include <QFileInfo>

namespace quorel {

JobError::JobError(Kind kind, QString message)
    : m_kind(kind)
    , m_message(std::move(message))
{
    // Built once here because what() is noexcept and hands out a pointer into this string.
    m_what = errorDescription().toStdString();
}

QString JobError::errorDescription() const
{
    switch (m_kind) {
    case Kind::validationFailed:
    case Kind::processFailed: return m_message;
    case Kind::cancelled: return QStringLiteral("Cancelled by user");
    case Kind::binaryNotFound: return QStringLiteral("upscayl-bin binary not found in app bundle");
    case Kind::modelsNotFound: return QStringLiteral("AI models folder not found in app bundle");
    }
    return m_message;
}

JobError JobError::unreadableImage(const QString &path)
{
    return processFailed(QStringLiteral("Could not read image '%1'.").arg(QFileInfo(path).fileName()));
}

} // namespace quorel
