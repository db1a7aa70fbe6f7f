#pragma once

#include "codec/ImageHeader.h"
#include "codec/RgbaImage.h"

#include <QString>

#include <future>
#include <memory>
#include <optional>

namespace quorel::codec {

// Beyond this many pixels a source is refused before any decoding (4 GiB of RGBA).
inline constexpr long long kMaxDecodedPixelCount = 1LL << 30;

// Decodes the first image of a file upright (EXIF orientation applied) as 8-bit RGBA. RGB
// sources keep their colour profile; grey, CMYK, indexed and other models become sRGB; 16-bit
// sources are reduced to 8 bits. No value when the file cannot be decoded or is too large.
std::optional<RgbaImage> decodeUpright(const QString &path);

// Whether the file may hold more than 8 bits a sample: a PNG's header says; TIFF and HEIF files
// may (decodeUprightDeep and the row reader find out as they open them); other formats never do.
bool mayHoldSixteenBits(const QString &path, const ImageHeader &header);

// decodeUpright at 16 bits a sample, for a 16-bit grey or RGB file (with or without alpha); no
// value, found before any pixel is decoded, for any other file.
std::optional<RgbaImage> decodeUprightDeep(const QString &path, const ImageHeader &header);

// The same pixels as decodeUpright, handed out a band of rows at a time, in order, so a caller
// that only needs them once (a reduction) never holds the whole decoded source.
// For a PNG, whether the checksums of its image data hold (the chunks' and the zlib stream's),
// which its decoder does not reliably tell; true for other formats.
bool imageDataIntact(const QString &path);
// imageDataIntact, on a thread of its own for files large enough to be worth one, else when the
// result is asked for.
std::future<bool> checkImageDataAside(const QString &path);

class UprightRowReader {
public:
    // `header` is the file's, as a job's plan read it: it is not read again, and a file that
    // changed since shows as a size that differs or a failed read. No value when the file cannot
    // be opened this way (unreadable, too large, stored turned, or in a format read only whole);
    // decodeUpright may still read it. Without `checkImageData`, finish() leaves a PNG's checksums
    // to the caller (imageDataIntact), which opens the same file more than once and checks it once.
    // With `sixteenBits`, a 16-bit grey or RGB file's rows come at 16 bits (see bitDepth()).
    static std::unique_ptr<UprightRowReader> open(const QString &path, const ImageHeader &header,
                                                  bool checkImageData = true, bool sixteenBits = false);
    ~UprightRowReader();

    int width() const;
    int height() const;
    QByteArray iccProfile() const;
    // Whether the file has an alpha band (the rows always do; without one it is 255 throughout).
    bool hasAlpha() const;
    // 8, or 16 for rows of 16-bit samples in the machine's byte order.
    int bitDepth() const;
    // Fills `count` packed RGBA rows from `firstRow` on; false when the file turns out damaged.
    // Rows come in order: `firstRow` is the row after the last one read. Calls may come from
    // different threads, one at a time.
    bool readRows(int firstRow, int count, std::uint8_t *rows);
    // After the last rows: false when the file's image data was damaged after all.
    bool finish();

private:
    struct State;
    explicit UprightRowReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quorel::codec
