#pragma once

#include <QSizeF>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace quorel {

// What the queue shows of a source before it is processed.
struct SourceMetadata {
    qint64 fileSize = 0;
    std::optional<QSizeF> dimensions; // upright pixel size; none when the header cannot be read
    // When and with what the picture was taken, one line ("Taken 2024-05-03 14:21 · Canon EOS R6");
    // empty when its EXIF does not say.
    QString captureSummary;
    int bitDepth = 8;   // bits of one sample as stored
    int frameCount = 1; // frames of an animation, or pages when `pages`
    bool pages = false;
};

} // namespace quorel
