/*
 * Maps the state of a queue item to what the user sees: a title, an icon name and a named colour.
 * The three methods are separate switches over m_kind, so a new Kind needs a case in each.
 */
#include "models/ItemProcessingStatus.h"

namespace quorel {

QString ItemProcessingStatus::title() const
{
    switch (m_kind) {
    case Kind::idle: return QStringLiteral("Ready");
    case Kind::queued: return QStringLiteral("Queued");
    case Kind::processing: return QStringLiteral("Processing");
    case Kind::completed: return QStringLiteral("Done");
    // The one case that reads m_message: failed("disk full") gives "Error: disk full".
    case Kind::failed: return QStringLiteral("Error: ") + m_message;
    case Kind::cancelled: return QStringLiteral("Cancelled");
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // about a Kind left out.
    return {};
}

QString ItemProcessingStatus::iconName() const
{
    switch (m_kind) {
    case Kind::idle: return QStringLiteral("circle");
    case Kind::queued: return QStringLiteral("clock");
    case Kind::processing: return QStringLiteral("hourglass.bottomhalf.filled");
    case Kind::completed: return QStringLiteral("checkmark.circle.fill");
    case Kind::failed: return QStringLiteral("exclamationmark.triangle.fill");
    case Kind::cancelled: return QStringLiteral("xmark.circle");
    }
    return {};
}

StatusColor ItemProcessingStatus::color() const
{
    switch (m_kind) {
    case Kind::idle: return StatusColor::secondary;
    case Kind::queued: return StatusColor::orange;
    case Kind::processing: return StatusColor::blue;
    case Kind::completed: return StatusColor::green;
    case Kind::failed: return StatusColor::red;
    case Kind::cancelled: return StatusColor::gray;
    }
    return StatusColor::secondary;
}

} // namespace quorel
