#pragma once

#include "engine/OptionEnums.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <optional>

namespace quorel::codec {

// Everything here works on bytes in memory and never opens a file, so it runs wherever the codec
// runs, a process that may open no files included.

struct Resolution {
    double xDpi = 0;
    double yDpi = 0;

    friend bool operator==(const Resolution &, const Resolution &) = default;
};

// A picture's metadata as blocks ready to go into another file.
struct MetadataBlocks {
    QByteArray exif; // a TIFF structure, as an APP1 "Exif" segment or a PNG eXIf chunk holds it
    QByteArray xmp;  // the XMP packet, UTF-8
    QByteArray iptc; // IPTC-IIM datasets
    // Written only into a file that carries no profile of its own: the upscaler's results.
    QByteArray iccProfile;
    std::optional<Resolution> resolution;

    bool isEmpty() const
    {
        return exif.isEmpty() && xmp.isEmpty() && iptc.isEmpty() && iccProfile.isEmpty() && !resolution;
    }

    friend bool operator==(const MetadataBlocks &, const MetadataBlocks &) = default;
};

struct SourceMetadataBlocks {
    MetadataBlocks blocks;
    // Says what was left out because it could not be read; empty when nothing was.
    QString note;
};

// The metadata of a whole image file of any format Exiv2 knows (JPEG, PNG, WebP, TIFF, HEIF...).
// Damaged metadata is left out with a note; never throws.
SourceMetadataBlocks readMetadataBlocks(QByteArrayView wholeSourceFile);

// What `policy` lets into an output of the given size, corrected for it: Orientation 1, the pixel
// dimensions of the output, no embedded thumbnail, Software naming this program. `strip` keeps the
// resolution alone. The ICC profile passes unchanged.
MetadataBlocks filterMetadata(const MetadataBlocks &source, MetadataPolicy policy, int outputWidth, int outputHeight);

// eXIf, iTXt XMP and pHYs chunks, whole, for a PNG writer to put before the image data; iCCP too
// when `withIccProfile`.
QByteArray pngMetadataChunks(const MetadataBlocks &blocks, bool withIccProfile);

// `encodedFile` (the format of `extension`) with its EXIF, XMP and IPTC replaced by the blocks' and
// the blocks' profile added when it has none. On failure returns the file as it was and says why
// in `note`. HEIF is not edited here (its saver takes the blocks).
QByteArray insertMetadata(QByteArray encodedFile, const QString &extension, const MetadataBlocks &blocks,
                          QString *note = nullptr);

// When and with what a picture was taken, as its EXIF says; empty parts when it does not.
struct CaptureDetails {
    QDateTime taken; // local time of the camera, no zone
    QString camera;  // "Canon EOS R6": the model, after the make when the model does not start with it
};
CaptureDetails captureDetails(const MetadataBlocks &blocks);

// "Taken 2024-05-03 14:21 · Canon EOS R6", either part alone, or empty.
QString captureSummary(const CaptureDetails &details);

} // namespace quorel::codec
