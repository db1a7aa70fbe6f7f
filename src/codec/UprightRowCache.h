#pragma once

#include "codec/ImageHeader.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace quorel::codec {

// The rows of an upright source on request, for readers that ask for overlapping ranges that
// mostly move forward, from several threads (a band resampler feeding an encoder's workers). Only
// a window of decoded rows around the latest requests is held; a range that starts before the
// window reads the file again from the top, so any order works and forward order is cheap.
class UprightRowCache {
public:
    // `header` is the file's, already read. No value when UprightRowReader cannot read the file as rows.
    static std::unique_ptr<UprightRowCache> open(const QString &path, const ImageHeader &header);
    ~UprightRowCache();

    int width() const;
    int height() const;
    QByteArray iccProfile() const;
    bool hasAlpha() const;

    // Copies `count` packed RGBA8 rows from `firstRow` on into `rows`; false for rows outside the
    // image, or once the file turned out damaged. Safe to call from several threads.
    bool readRows(int firstRow, int count, std::uint8_t *rows);
    // Whether a read has failed: the file is damaged (or memory ran out).
    bool failed() const;
    // Whether every pixel's alpha is 255, from a read of its own through the whole file; no value
    // when the file turns out damaged.
    std::optional<bool> opaque() const;
    // After the last request: reads whatever is left and tells whether the whole file was intact.
    bool finish();

private:
    struct State;
    explicit UprightRowCache(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quorel::codec
