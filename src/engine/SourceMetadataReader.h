#pragma once

#include "codec/ImageHeader.h"
#include "engine/SourceMetadata.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quorel {

// The queue's view of a source read through the image codec: file size and upright pixel size
// from the header (no pixels are decoded). Never throws; what cannot be read is left empty. Installed with
// ResizerItem::setMetadataReader where the application is put together.
SourceMetadata readSourceMetadata(const QString &path);

// The same for many sources at once. Our own header probe reads the commonest files here; every
// other header and every EXIF block is parsed in sandboxed workers (ItemWorkers::describeSources),
// many files to a request, or here when there is no worker program.
std::vector<SourceMetadata> readSourceMetadataBatch(const QStringList &paths);

// A source's header as the engine plans with it (codec::readImageHeader), read where
// readSourceMetadataBatch reads it: a file our probe does not know goes to a worker.
std::optional<codec::ImageHeader> readSourceHeader(const QString &path, QString *refusal = nullptr);

} // namespace quorel
