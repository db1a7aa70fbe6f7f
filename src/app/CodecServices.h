#pragma once

#include "codec/DisplayDecoder.h"
#include "codec/Thumbnail.h"
#include "codec/VipsRuntime.h"
#include "engine/ItemWorkers.h"
#include "engine/SourceMetadataReader.h"
#include "models/PreviewViewModel.h"
#include "models/ResizerItem.h"

namespace quorel {

// The comparison's decoders: in a sandboxed worker where there is one, as the thumbnails.
inline PreviewViewModel::Decoders codecPreviewDecoders()
{
    return {[](const QString &path) {
                ItemWorkers &workers = ItemWorkers::shared();
                quorel::codec::DisplayImage decoded = workers.available() ? workers.decodeDisplayImage(path)
                                                                          : quorel::codec::decodeForDisplay(path);
                return PreviewViewModel::DisplayImage{std::move(decoded.image), decoded.fullSizePx};
            },
            [](const QString &path, const QRectF &region, const QSize &maxPx) {
                ItemWorkers &workers = ItemWorkers::shared();
                return workers.available() ? workers.decodeDisplayRegion(path, region, maxPx)
                                           : quorel::codec::decodeRegion(path, region, maxPx);
            },
            [] {
                // A worker's buffers are its own; only a decode in this process leaves any here.
                if (!ItemWorkers::shared().available())
                    quorel::codec::releaseDecodeMemory();
            }};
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
