#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace quorel::codec {

// A still WebP decoded by libwebp's incremental decoder, the rows handed out as they come. libvips
// decodes the whole picture into a frame and copies it into an image of its own, about three
// times the decoded size at once; here the decoder writes into address space whose pages are
// given back as soon as their rows are handed out, so memory follows the rows in flight.
// Animations are left to libvips.
class WebpRows {
public:
    // No value when the file is not a still WebP, or is damaged in its header.
    static std::unique_ptr<WebpRows> open(const QString &path);
    ~WebpRows();

    int width() const;
    int height() const;
    bool hasAlpha() const;
    QByteArray iccProfile() const;
    int nextRow() const;
    // Decodes on to the next `count` rows and copies them into packed RGBA8 `rows` (alpha 255
    // without an alpha channel); rows come in order from the first. False on damaged image data,
    // which includes a file that ends early.
    bool readRows(int count, std::uint8_t *rows);
    // After the last row: false unless the decoder took the whole picture.
    bool finish();

private:
    struct State;
    explicit WebpRows(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quorel::codec
