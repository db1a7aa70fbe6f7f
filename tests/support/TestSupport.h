#pragma once

#include <QImage>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

namespace quorel::test {

// Whether this tree's set-up copy of upscayl-bin (scripts/setup) is there, and whether its absence
// is a failure: scripts/test installs it and says so (QUOREL_REQUIRE_UPSCALER), so only a test
// binary run by hand without the upscaler skips the tests of the real one.
bool realUpscalerInstalled();
bool realUpscalerRequired();

// Whether the components scripts/setup installs (the Vulkan loader, the desktop-file validators,
// Slurm) must be there: scripts/test sets QUOREL_REQUIRE_COMPONENTS, so only a test binary run by
// hand on a machine without them skips the tests that need them.
bool componentsRequired();

// Spins the Qt event loop until `done` holds or the timeout passes; returns `done()`.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Writes a small RGB test image with libvips; the format follows the extension.
// The pixels are a gradient: red grows left to right and green top to bottom as
// stored, blue is 64. `orientation` > 0 records that EXIF orientation the way the
// format carries it: an EXIF tag for JPEG, WebP and PNG, the TIFF tag for TIFF, and
// for HEIF the container's irot/imir transform plus a matching EXIF tag, as cameras
// write it. Returns false on failure.
bool writeTestImage(const QString &path, int widthPx, int heightPx, int orientation = 0);

// Writes `stored` (any format; converted to 8-bit RGB) as HEIF through libheif.
// `orientation` 1..8 becomes the irot/imir transform and an EXIF tag. A non-null
// `thumbnailItem` is stored as the file's thumbnail item, scaled to fit
// `thumbnailSidePx`, so a reader that uses it shows different pixels.
bool writeHeif(const QString &path, const QImage &stored, int orientation = 1,
               const QImage &thumbnailItem = {}, int thumbnailSidePx = 320);

// Like writeTestImage, also for names whose extension picks no saver (such as "b.jpg[shrink=2]"):
// those get JPEG data.
bool writeTestImageNamed(const QString &path, int widthPx, int heightPx);

// Writes `bytes` to `path`, creating parent folders.
bool writeFile(const QString &path, const QByteArray &bytes);

} // namespace quorel::test

// At the top of a test (or SetUp) that runs the real upscaler.
#define QUOREL_NEED_REAL_UPSCALER()                                                                              \
    do {                                                                                                         \
        if (!quorel::test::realUpscalerInstalled()) {                                                            \
            if (quorel::test::realUpscalerRequired())                                                            \
                FAIL() << "upscayl-bin is missing from Resources/, though scripts/test installed it";            \
            GTEST_SKIP() << "upscayl-bin is not set up in this tree (scripts/setup)";                            \
        }                                                                                                        \
    } while (false)

// At the top of a test that needs a component scripts/setup installs, once it is known missing:
// a failure under scripts/test, a skip elsewhere.
#define QUOREL_MISSING_COMPONENT(what)                                                                                 \
    do {                                                                                                               \
        if (quorel::test::componentsRequired())                                                                        \
            FAIL() << what << " is missing, though scripts/test installed it (scripts/setup)";                         \
        GTEST_SKIP() << what << " is missing (scripts/setup installs it)";                                             \
    } while (false)
