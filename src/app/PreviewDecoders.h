#pragma once

#include "codec/DisplayDecoder.h"
#include "models/PreviewViewModel.h"

// The comparison's decoders, backed by the image codec: what the application (and anything else
// that shows a comparison) installs with PreviewViewModel::setDefaultDecoders.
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
