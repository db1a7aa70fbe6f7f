#pragma once

#include <QSizeF>
#include <QtGlobal>

#include <optional>

namespace quorel {

// What the queue shows of a source before it is processed.
struct SourceMetadata {
    qint64 fileSize = 0;
    std::optional<QSizeF> dimensions; // upright pixel size; none when the header cannot be read
};

} // namespace quorel
