#pragma once

#include "codec/ImageHeader.h"

#include <QString>

#include <optional>

namespace quorel {

// What reading a source's header and EXIF tells before any pixel is decoded.
struct SourceDescription {
    std::optional<codec::ImageHeader> header;
    QString headerRefusal;  // with no header: libvips' reason, when it gave a more precise one
    QString captureSummary; // codec::captureSummary of the source's EXIF; empty when it says nothing

    friend bool operator==(const SourceDescription &, const SourceDescription &) = default;
};

// Reads the source in this process, through libvips' loaders and Exiv2 where our own header probe
// does not know it: for a sandboxed worker, or for a program that has none. Never throws but for
// running out of memory.
SourceDescription describeSource(const QString &path);

} // namespace quorel
