#pragma once

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace quorel::test {

// One kind of source a user meets, made small by libvips at test time. Every kind stores the same
// picture: four flat quadrants of different colours, so a first pixel says which corner ended up
// on top and no resampling kernel changes it.
struct SourceKind {
    const char *fileName;     // unique base name; the extension picks the saver
    int orientation;          // the EXIF orientation written, 1 when none
    bool readByLibvipsModule; // HEIC and BMP: libvips loads them from a module of its own
    void (*write)(const QString &path); // throws vips::VError
};

inline constexpr int kSourceKindWidthPx = 64;
inline constexpr int kSourceKindHeightPx = 48;

const std::vector<SourceKind> &sourceKinds();

// Writes `kind` into `folder`; false when libvips could not.
bool writeSourceKind(const SourceKind &kind, const QString &folder);

// What libvips itself makes of a file: the first page, upright, as 8-bit sRGB, resized to
// `widthPx` × `heightPx` with Lanczos 3. Its top-left pixel as RGBA (alpha 255 without an alpha
// band), or no value when libvips cannot read the file.
std::optional<std::array<int, 4>> referenceFirstPixel(const QString &path, int widthPx, int heightPx);

// The top-left pixel of a file as stored (no orientation applied), as 8-bit sRGB RGBA, and its size.
struct StoredFirstPixel {
    int widthPx = 0;
    int heightPx = 0;
    std::array<int, 4> rgba{};
};
std::optional<StoredFirstPixel> storedFirstPixel(const QString &path);

} // namespace quorel::test
