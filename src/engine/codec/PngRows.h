#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace quorel::codec {

// An 8-bit RGB or RGBA PNG decoded by libpng straight into the caller's RGBA rows. libvips gives
// the same pixels, but its sequential reader keeps a cache of several hundred decoded rows per
// reading thread; this holds one. Other PNGs (grey, palette, 16-bit, interlaced, with a
// transparent colour) are left to libvips.
class PngRows {
public:
    // No value when the file is not a PNG this reader takes, or is damaged in its header.
    static std::unique_ptr<PngRows> open(const QString &path);
    ~PngRows();

    int width() const;
    int height() const;
    bool hasAlpha() const;
    QByteArray iccProfile() const;
    int nextRow() const;
    // Decodes the next `count` rows into packed RGBA8 `rows` (alpha 255 without an alpha band);
    // rows come in order from the first. False on damaged image data, which includes a file that
    // ends early.
    bool readRows(int count, std::uint8_t *rows);

private:
    struct State;
    explicit PngRows(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quorel::codec
