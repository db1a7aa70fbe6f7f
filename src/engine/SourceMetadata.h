#pragma once

#include <QImage>
#include <QSizeF>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace quorel {

// What the queue shows of a source before it is processed.
struct SourceMetadata {
    qint64 fileSize = 0;
    std::optional<QSizeF> dimensions; // upright pixel size; none when the header cannot be read
    // Null when none could be made. Shared rather than held, so the command line, which makes
    // none, handles no QImage and loads no Qt Gui.
    std::shared_ptr<const QImage> thumbnail;
    // When and with what the picture was taken, one line ("Taken 2024-05-03 14:21 · Canon EOS R6");
    // empty when its EXIF does not say.
    QString captureSummary;

    static constexpr int kThumbnailMaxSidePx = 128;
};

} // namespace quorel
