#pragma once

#include "codec/DisplayDecoder.h"
#include "codec/Thumbnail.h"
#include "codec/VipsRuntime.h"
#include "engine/ItemWorkers.h"
#include "engine/SourceMetadataReader.h"
#include "models/PreviewViewModel.h"
#include "models/ResizerItem.h"

namespace quorel {

// The comparison's decoders, backed by the image codec.
inline PreviewViewModel::Decoders codecPreviewDecoders()
{
    return {[](const QString &path) {
                quorel::codec::DisplayImage decoded = quorel::codec::decodeForDisplay(path);
                return PreviewViewModel::DisplayImage{std::move(decoded.image), decoded.fullSizePx};
            },
            [](const QString &path, const QRectF &region, const QSize &maxPx) {
                return quorel::codec::decodeRegion(path, region, maxPx);
            },
            [] { quorel::codec::releaseDecodeMemory(); }};
}

// What the models read images with: started once where a program that shows the queue or a
// comparison is put together (the application, its tests and benchmarks), before any item exists.
inline void installCodecServices()
{
    quorel::codec::returnLargeBuffersAtOnce();
    quorel::codec::ensureVipsStarted();
    ResizerItem::setMetadataBatchReader(readSourceMetadataBatch);
    // Files dropped on the window are parsed in a sandboxed worker where there is one, never here.
    ResizerItem::setThumbnailDecoder([](const QString &path, int maxSidePx) {
        ItemWorkers &workers = ItemWorkers::shared();
        return workers.available() ? workers.decodeThumbnail(path, maxSidePx)
                                   : quorel::codec::loadThumbnail(path, maxSidePx);
    });
    PreviewViewModel::setDefaultDecoders(codecPreviewDecoders());
}

} // namespace quorel
