#pragma once

#include "codec/RowDecoder.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace quorel::codec {

// An 8-bit RGB or RGBA PNG decoded by libpng straight into the caller's RGBA rows. libvips gives
// the same pixels, but its sequential reader keeps a cache of several hundred decoded rows per
// reading thread; this holds one. Opened for 16 bits, it also takes 16-bit grey, grey and alpha,
// RGB and RGBA PNGs, as 16-bit RGBA in the machine's byte order. Other PNGs (palette, interlaced,
// with a transparent colour, and 8-bit grey or 16-bit ones when not asked for 16 bits) are left
// to libvips.
class PngRows final : public RowDecoder {
public:
    // No value when the file is not a PNG this reader takes, or is damaged in its header.
    static std::unique_ptr<PngRows> open(const QString &path, bool sixteenBits = false);
    ~PngRows() override;

    int width() const override;
    int height() const override;
    bool hasAlpha() const override;
    QByteArray iccProfile() const override;
    int nextRow() const override;
    int bitDepth() const override;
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
