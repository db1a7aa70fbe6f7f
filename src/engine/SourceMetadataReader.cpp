#include "engine/SourceMetadataReader.h"

#include "codec/ImageHeader.h"
#include "codec/Thumbnail.h"
#include "engine/PathNames.h"

#include <QFileInfo>

namespace quorel {

SourceMetadata readSourceMetadata(const QString &path)
{
    SourceMetadata metadata;
    const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(path);
    metadata.fileSize = status ? status->sizeBytes : 0;
    try {
        metadata.dimensions = quorel::codec::orientedPixelSize(path);
        QImage thumbnail = quorel::codec::loadThumbnail(path, SourceMetadata::kThumbnailMaxSidePx);
        if (!thumbnail.isNull())
            metadata.thumbnail = std::make_shared<const QImage>(std::move(thumbnail));
    } catch (...) {
        // Out of memory on a huge source: the item keeps what was read and shows no thumbnail.
    }
    return metadata;
}

} // namespace quorel
