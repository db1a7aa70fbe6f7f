#pragma once

#include <QByteArray>

#include <cstdint>

namespace quorel::codec {

// A decoder of one file format that hands out the rows of a file in order, from the first, as
// packed RGBA straight into the caller's memory: 8 bits a sample, or 16 (in the machine's byte
// order) from a decoder opened for them on a 16-bit file.
class RowDecoder {
public:
    virtual ~RowDecoder() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual bool hasAlpha() const = 0;
    virtual QByteArray iccProfile() const = 0;
    virtual int nextRow() const = 0;
    virtual int bitDepth() const { return 8; }
    // Decodes the next `count` rows into `rows` (alpha 255 without an alpha channel). False on
    // damaged image data, which includes a file that ends early.
    virtual bool readRows(int count, std::uint8_t *rows) = 0;
    // After the last row: false when the rest of the file shows it damaged after all.
    virtual bool finish() = 0;
};

} // namespace quorel::codec
