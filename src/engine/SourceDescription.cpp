/*
 * Gathers what a source tells without decoding pixels: its header, then a one-line capture summary
 * from its metadata blocks. The two are independent, so a refused header still lets the summary be
 * read, and a file that cannot be opened or mapped keeps what the header read gave.
 */
#include "engine/SourceDescription.h"

#include "codec/MetadataBlocks.h"
#include "engine/PathNames.h"

#include <QFile>

namespace quorel {

namespace {

QString captureSummaryOf(QByteArrayView file)
{
    const codec::SourceMetadataBlocks source = codec::readMetadataBlocks(file);
    return codec::captureSummary(codec::captureDetails(source.blocks));
}

} // namespace

SourceDescription describeSource(const QString &path)
{
    SourceDescription description;
    description.header = codec::readImageHeader(path, &description.headerRefusal);
    if (description.header)
        description.headerRefusal.clear();
    // A confined worker has the source mapped already.
    if (const std::optional<QByteArrayView> bytes = PathNames::confinedBytes(path)) {
        description.captureSummary = captureSummaryOf(*bytes);
        return description;
    }
    QFile file;
    // An empty file stops here, because a mapping of zero bytes fails.
    if (!PathNames::openForReading(file, path) || file.size() <= 0)
        return description;
    // Mapped: only the pages that hold the metadata are read.
    if (uchar *mapped = file.map(0, file.size())) {
        description.captureSummary = captureSummaryOf(QByteArrayView(reinterpret_cast<const char *>(mapped), file.size()));
        file.unmap(mapped);
    }
    return description;
}

} // namespace quorel
