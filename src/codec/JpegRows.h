#pragma once

#include "codec/RowDecoder.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace quorel::codec {

// A colour JPEG (YCbCr or RGB) decoded by libjpeg straight into the caller's RGBA rows, band by
// band. libvips gives the same pixels, but through its region pipeline, which zeroes and copies
// every band and adds the alpha band in a pass of its own; reading the file this way costs about
// the decode alone. Other JPEGs (grey, CMYK) are left to libvips.
class JpegRows final : public RowDecoder {
public:
    // No value when the file is not a colour JPEG this reader takes, or is damaged in its header.
    static std::unique_ptr<JpegRows> open(const QString &path);
    ~JpegRows() override;

    int width() const override;
    int height() const override;
    bool hasAlpha() const override { return false; }
    QByteArray iccProfile() const override;
    int nextRow() const override;
    bool readRows(int count, std::uint8_t *rows) override;
    // Reads on to the end of the image; false when the file ends before it.
    bool finish() override;

private:
    struct State;
    explicit JpegRows(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quorel::codec
