#pragma once

#include "engine/SourceMetadata.h"

#include <QString>

namespace quorel {

// The queue's view of a source read through the image codec: file size and upright pixel size
// from the header (no pixels are decoded). Never throws; what cannot be read is left empty. Installed with
// ResizerItem::setMetadataReader where the application is put together.
SourceMetadata readSourceMetadata(const QString &path);

} // namespace quorel
