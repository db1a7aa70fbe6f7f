#include "engine/SourceMetadataReader.h"

#include "codec/ImageHeader.h"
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
    } catch (...) {
        // Out of memory: the item keeps the file size.
    }
    return metadata;
}

} // namespace quorel
