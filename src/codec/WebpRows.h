#pragma once

#include "codec/RowDecoder.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace quorel::codec {

// A still WebP decoded by libwebp's incremental decoder, the rows handed out as they come. libvips
// decodes the whole picture into a frame and copies it into an image of its own, about three
// times the decoded size at once; here the decoder writes into address space whose pages are
// given back as soon as their rows are handed out, so memory follows the rows in flight.
// Animations are left to libvips.
class WebpRows final : public RowDecoder {
public:
    // No value when the file is not a still WebP, or is damaged in its header.
    static std::unique_ptr<WebpRows> open(const QString &path);
    ~WebpRows() override;

    int width() const override;
    int height() const override;
    bool hasAlpha() const override;
    QByteArray iccProfile() const override;
    int nextRow() const override;
    bool readRows(int count, std::uint8_t *rows) override;
    // False unless the decoder took the whole picture.
    bool finish() override;

private:
    struct State;
    explicit WebpRows(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quorel::codec
