#pragma once

#include "codec/RowDecoder.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace quorel::codec {

// An 8-bit RGB or RGBA PNG decoded by libpng straight into the caller's RGBA rows. libvips gives
// the same pixels, but its sequential reader keeps a cache of several hundred decoded rows per
// reading thread; this holds one. Other PNGs (grey, palette, 16-bit, interlaced, with a
// transparent colour) are left to libvips.
class PngRows final : public RowDecoder {
public:
    // No value when the file is not a PNG this reader takes, or is damaged in its header.
    static std::unique_ptr<PngRows> open(const QString &path);
    ~PngRows() override;

    int width() const override;
    int height() const override;
    bool hasAlpha() const override;
    QByteArray iccProfile() const override;
    int nextRow() const override;
    bool readRows(int count, std::uint8_t *rows) override;
    // Nothing more is read: the checksums of the whole image data are checked on their own
    // (imageDataIntact), as for every PNG.
    bool finish() override { return true; }

private:
    struct State;
    explicit PngRows(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quorel::codec
