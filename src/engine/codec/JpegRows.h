#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace quorel::codec {

// A colour JPEG (YCbCr or RGB) decoded by libjpeg straight into the caller's RGBA rows, band by
// band. libvips gives the same pixels, but through its region pipeline, which zeroes and copies
// every band and adds the alpha band in a pass of its own; reading the file this way costs about
// the decode alone. Other JPEGs (grey, CMYK) are left to libvips.
class JpegRows {
public:
    // No value when the file is not a colour JPEG this reader takes, or is damaged in its header.
    static std::unique_ptr<JpegRows> open(const QString &path);
    ~JpegRows();

    int width() const;
    int height() const;
    QByteArray iccProfile() const;
    int nextRow() const;
    // Decodes the next `count` rows into packed RGBA8 `rows` (alpha 255); rows come in order
    // from the first. False on damaged image data, which includes a file that ends early.
    bool readRows(int count, std::uint8_t *rows);
    // After the last row: reads on to the end of the image; false when the file ends before it.
    bool finish();

private:
    struct State;
    explicit JpegRows(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quorel::codec
