#include "engine/SourceMetadataReader.h"

#include "codec/ImageHeader.h"
#include "codec/MetadataBlocks.h"
#include "codec/Thumbnail.h"
#include "engine/PathNames.h"

#include <QFile>
#include <QFileInfo>

namespace quorel {

namespace {

QString captureSummaryOf(const QString &path)
{
    QFile file;
    if (!PathNames::openForReading(file, path) || file.size() <= 0)
        return {};
    // Mapped: only the pages that hold the metadata are read.
    uchar *mapped = file.map(0, file.size());
    if (!mapped)
        return {};
    const quorel::codec::SourceMetadataBlocks source =
            quorel::codec::readMetadataBlocks(QByteArrayView(reinterpret_cast<const char *>(mapped), file.size()));
    file.unmap(mapped);
    return quorel::codec::captureSummary(quorel::codec::captureDetails(source.blocks));
}

} // namespace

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
        metadata.captureSummary = captureSummaryOf(path);
    } catch (...) {
        // Out of memory on a huge source: the item keeps what was read and shows no thumbnail.
    }
    return metadata;
}

} // namespace quorel
