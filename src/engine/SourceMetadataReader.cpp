#include "engine/SourceMetadataReader.h"

#include "codec/ImageHeader.h"
#include "codec/MetadataBlocks.h"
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
        metadata.captureSummary = captureSummaryOf(path);
    } catch (...) {
        // Out of memory: the item keeps the file size.
    }
    return metadata;
}

} // namespace quorel
