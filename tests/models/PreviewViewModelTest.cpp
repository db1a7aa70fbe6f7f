/*
 * Checks the state behind the before and after preview: first the zoom, pan and divider arithmetic
 * on a bare PreviewViewModel, then loading from real image files. loadImages only begins the work,
 * so tests wait until isLoading turns false before they read images or the error message. The
 * decode functions can be passed to the constructor, which the last two tests use to hold decodes
 * back, shrink the display copies and count region decodes.
 */
#include "models/PreviewViewModel.h"
#include "codec/DisplayDecoder.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <vips/vips8>

#include <atomic>

using namespace quorel;

using quorel::test::waitUntil;
using quorel::test::writeTestImage;
using Mode = PreviewViewModel::DragInteractionMode;

namespace {

// An item as a finished batch leaves it: the source, and the output when there is one.
ResizerItemPtr itemFor(const QString &source, const std::optional<QString> &output)
{
    ResizerItemPtr item = ResizerItem::create(QUrl::fromLocalFile(source));
    if (output)
        item->setOutputURL(QUrl::fromLocalFile(*output));
    return item;
}

// A flat colour image, cheap to write even at 12000 × 8000.
bool writeFlat(const QString &path, int width, int height)
{
    try {
        // The black image is zero in each band, so linear leaves just the offsets 30, 120 and 200.
        // linear yields floating point, hence the cast back to 8 bits. libvips computes pixels as
        // the file is written, so the 288 MB of a 12000 × 8000 image need not be held at once.
        vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
                .linear({1, 1, 1}, {30, 120, 200})
                .cast(VIPS_FORMAT_UCHAR)
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                .write_to_file(QFile::encodeName(path).constData(), vips::VImage::option()->set("compression", 1));
        return true;
    } catch (const vips::VError &) {
        return false;
    }
}

// The bound is only against a hang: a 96-megapixel decode under a sanitizer takes tens of seconds.
bool loadAndWait(PreviewViewModel &model, const ResizerItemPtr &item)
{
    // A new model already reports that it is loading, so waiting without this call would run into
    // the time limit. False means the limit was reached.
    model.loadImages(item);
    return waitUntil([&] { return !model.isLoading(); }, std::chrono::minutes(3));
}

} // namespace

TEST(PreviewMode, RawValuesInPickerOrder)
{
    ASSERT_EQ(allCases<PreviewMode>().size(), 2u);
    EXPECT_EQ(title(allCases<PreviewMode>()[0]), "Split Curtain");
    EXPECT_EQ(title(allCases<PreviewMode>()[1]), "Side by Side");
}

TEST(PreviewViewModel, StartsAtTheInitialValues)
{
    PreviewViewModel model;
    EXPECT_EQ(model.previewMode(), PreviewMode::splitCurtain);
    EXPECT_EQ(model.splitRatio(), 0.5);
    EXPECT_EQ(model.zoomScale(), 1.0);
    EXPECT_EQ(model.panOffset(), QPointF(0, 0));
    EXPECT_TRUE(model.isLoading());
    EXPECT_FALSE(model.errorMessage().has_value());
    EXPECT_EQ(model.dragMode(), Mode::none);
}

// Steps are 0.25 within 0.5 to 4.0. Twelve steps lead from 1.0 to 4.0 and the thirteenth shows the
// stop; going down, the third command stays at 0.5.
TEST(PreviewViewModel, ZoomCommandsStepWithinTheirBounds)
{
    struct Case {
        const char *name;
        // Holds a pointer to a member function; std::function calls it on the model passed as its
        // argument.
        std::function<void(PreviewViewModel &)> command;
        int times;
        std::vector<double> expected; // zoom after each command
    };
    const Case cases[] = {
            {"zoom in to the top",
             &PreviewViewModel::zoomIn,
             13,
             {1.25, 1.5, 1.75, 2.0, 2.25, 2.5, 2.75, 3.0, 3.25, 3.5, 3.75, 4.0, 4.0}},
            {"zoom out to the bottom", &PreviewViewModel::zoomOut, 3, {0.75, 0.5, 0.5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PreviewViewModel model;
        for (int i = 0; i < c.times; ++i) {
            c.command(model);
            EXPECT_DOUBLE_EQ(model.zoomScale(), c.expected[size_t(i)]) << "after command " << i + 1;
        }
    }
}

// Each case starts at zoom 1.25 with a pan of (40, -30). One step out lands exactly on 1.0, which
// already clears the pan, so the limit itself belongs to the reset side; a step in to 1.5 keeps
// it.
TEST(PreviewViewModel, ZoomAtOrBelowFitResetsThePan)
{
    const struct {
        const char *name;
        std::function<void(PreviewViewModel &)> command;
        double zoom;
        QPointF pan;
    } cases[] = {
            {"zoom out to 1", [](PreviewViewModel &m) { m.zoomOut(); }, 1.0, {0, 0}},
            {"set below 1", [](PreviewViewModel &m) { m.setZoomScale(0.75); }, 0.75, {0, 0}},
            {"actual size", [](PreviewViewModel &m) { m.actualSize(); }, 1.0, {0, 0}},
            {"reset", [](PreviewViewModel &m) { m.resetZoomAndPan(); }, 1.0, {0, 0}},
            {"zoom in keeps it", [](PreviewViewModel &m) { m.zoomIn(); }, 1.5, {40, -30}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PreviewViewModel model;
        model.setZoomScale(1.25);
        model.setPanOffset(QPointF(40, -30));
        c.command(model);
        EXPECT_DOUBLE_EQ(model.zoomScale(), c.zoom);
        EXPECT_EQ(model.panOffset(), c.pan);
    }
}

// At or below fit a drag moves the divider wherever it starts. Zoomed in, it does so only when it
// starts within 24 points of the divider, that distance included: 424 still splits, 425 pans.
TEST(PreviewViewModel, DragDecidesOnceBetweenDividerAndPan)
{
    // Canvas 800 × 600, divider at 400. The drag's start decides; its later path never does.
    const QSizeF canvas(800, 600);
    const struct {
        const char *name;
        double zoom;
        double startX;
        Mode expected;
    } cases[] = {
            {"at fit, far from the divider", 1.0, 100, Mode::split},
            {"below fit, far from the divider", 0.5, 700, Mode::split},
            {"zoomed, 20 points left", 2.0, 380, Mode::split},
            {"zoomed, exactly 24 points right", 2.0, 424, Mode::split},
            {"zoomed, 25 points right", 2.0, 425, Mode::pan},
            {"zoomed, 30 points left", 2.0, 370, Mode::pan},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PreviewViewModel model;
        model.setZoomScale(c.zoom);
        EXPECT_EQ(model.dragModeAt(QPointF(c.startX, 300), canvas), c.expected);
        const QPointF start(c.startX, 300);
        // Move 10 points right, then cross the divider by a long way.
        model.dragChanged(start, start + QPointF(10, 5), QPointF(10, 5), canvas);
        EXPECT_EQ(model.dragMode(), c.expected);
        // Lies across the divider from the start: 370 goes to 700, 425 goes to 100. A decision
        // made anew on each move would be tempted to switch here.
        const QPointF far(c.startX < 400 ? 700 : 100, 300);
        model.dragChanged(start, far, far - start, canvas);
        EXPECT_EQ(model.dragMode(), c.expected);
        if (c.expected == Mode::split) {
            EXPECT_DOUBLE_EQ(model.splitRatio(), far.x() / 800);
            EXPECT_EQ(model.panOffset(), QPointF(0, 0));
        } else {
            EXPECT_DOUBLE_EQ(model.splitRatio(), 0.5);
            // The translation counts from the start of the drag, so the second call replaces the
            // first 10 points and does not add to them. From 370 to 700 the pan is 330, inside the
            // limit of 400 at zoom 2.
            EXPECT_DOUBLE_EQ(model.panOffset().x(), far.x() - start.x());
        }
        model.dragEnded();
        EXPECT_EQ(model.dragMode(), Mode::none);
    }
}

// The divider follows the pointer as a share of the canvas width, held to 0 to 1: (400 - 900) /
// 800 is negative and becomes 0. The pan may reach half of what overflows the canvas, 800 × (zoom
// - 1) / 2 across: 400 at zoom 2 and 200 at 1.5. A drag adds to the pan it found, so 350 + 100
// stops at 400.
TEST(PreviewViewModel, DragLimits)
{
    const struct {
        const char *name;
        double zoom;
        QPointF startPan;
        QPointF start;
        QPointF translation;
        double ratio;
        QPointF pan;
    } cases[] = {
            // Divider past either edge.
            {"divider far left", 1.0, {}, {400, 10}, {-900, 0}, 0.0, {}},
            {"divider far right", 1.0, {}, {400, 10}, {900, 0}, 1.0, {}},
            {"divider to a quarter", 1.0, {}, {400, 10}, {-200, 40}, 0.25, {}},
            // At zoom 2 on 800 × 600 the pan stops at ±400 and ±300.
            {"pan beyond bottom right", 2.0, {}, {100, 100}, {1000, 1000}, 0.5, {400, 300}},
            {"pan beyond top left", 2.0, {}, {100, 100}, {-1000, -1000}, 0.5, {-400, -300}},
            {"pan within", 2.0, {}, {100, 100}, {-150, 120}, 0.5, {-150, 120}},
            {"pan continues from where it was", 2.0, {350, 0}, {100, 100}, {100, -10}, 0.5, {400, -10}},
            {"pan at 1.5", 1.5, {}, {100, 100}, {1000, -1000}, 0.5, {200, -150}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PreviewViewModel model;
        model.setZoomScale(c.zoom);
        model.setPanOffset(c.startPan);
        model.dragChanged(c.start, c.start + c.translation, c.translation, QSizeF(800, 600));
        EXPECT_DOUBLE_EQ(model.splitRatio(), c.ratio);
        EXPECT_EQ(model.panOffset(), c.pan);
    }
    // The same formula would give -200 and -150 below fit; the limit is held at zero.
    EXPECT_EQ(PreviewViewModel::maximumPan(0.5, QSizeF(800, 600)), QPointF(0, 0));
}

// Picture and canvas are both 4:3, so at zoom 1 the picture fills the canvas and the pointer is at
// (0.75, 0.25) of it. Doubling the zoom about that point takes a pan of (-200, 150) from the
// centre.
TEST(PreviewViewModel, ZoomAroundKeepsThePointUnderThePointer)
{
    const QSizeF canvas(800, 600);
    const QSizeF image(4000, 3000);
    PreviewViewModel model;
    const QPointF pointer(600, 150);
    // Gives the share of the picture's width and height under a canvas point. It reads the model's
    // zoom and pan at the time of the call, so the same point can be compared before and after a
    // zoom.
    auto pictureAt = [&](QPointF p) {
        const QRectF r = PreviewViewModel::imageRect(image, canvas, model.zoomScale(), model.panOffset());
        return QPointF((p.x() - r.x()) / r.width(), (p.y() - r.y()) / r.height());
    };
    const QPointF before = pictureAt(pointer);
    model.zoomAround(2.0, pointer, canvas);
    EXPECT_DOUBLE_EQ(model.zoomScale(), 2.0);
    EXPECT_NEAR(pictureAt(pointer).x(), before.x(), 1e-9);
    EXPECT_NEAR(pictureAt(pointer).y(), before.y(), 1e-9);
    // Zooming on past the top stops at 400 %, still around the pointer.
    const QPointF corner(790, 10);
    const QPointF atCorner = pictureAt(corner);
    model.zoomAround(9.0, corner, canvas);
    EXPECT_DOUBLE_EQ(model.zoomScale(), 4.0);
    EXPECT_NEAR(pictureAt(corner).x(), atCorner.x(), 1e-9);
    EXPECT_NEAR(pictureAt(corner).y(), atCorner.y(), 1e-9);
    // Held at the lower bound of 0.5. Below fit the reset of the pan takes precedence over keeping
    // the point under the pointer.
    model.zoomAround(0.1, pointer, canvas);
    EXPECT_DOUBLE_EQ(model.zoomScale(), 0.5);
    EXPECT_EQ(model.panOffset(), QPointF(0, 0));
}

TEST(PreviewViewModel, LoadingDecodesBothFilesAndExplainsWhatIsMissing)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("photo.jpg");
    const QString output = dir.filePath("photo_upscaled.png");
    const QString deleted = dir.filePath("deleted.png");
    ASSERT_TRUE(writeTestImage(source, 120, 80));
    ASSERT_TRUE(writeTestImage(output, 480, 320));
    const struct {
        const char *name;
        std::optional<QString> output;
        bool afterDecoded;
        std::optional<QString> message;
    } cases[] = {
            {"both decoded", output, true, std::nullopt},
            {"never processed", std::nullopt, false, PreviewViewModel::noOutputMessage()},
            {"output deleted", deleted, false, PreviewViewModel::undecodableMessage()},
    };
    EXPECT_EQ(PreviewViewModel::noOutputMessage(), "No output file available to compare yet.");
    EXPECT_EQ(PreviewViewModel::undecodableMessage(), "Could not decode original or output image for preview.");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PreviewViewModel model;
        ASSERT_TRUE(loadAndWait(model, itemFor(source, c.output)));
        // The original is decoded in each of the three cases, so a missing or unreadable output
        // still leaves the left side to show.
        EXPECT_EQ(model.beforeImage().size(), QSize(120, 80));
        EXPECT_EQ(model.afterImage().isNull(), !c.afterDecoded);
        if (c.afterDecoded) {
            EXPECT_EQ(model.afterImage().size(), QSize(480, 320));
        }
        EXPECT_EQ(model.errorMessage(), c.message);
    }
}

// The longer side is limited to 4096: 12000 becomes 4096 and 8000 × 4096 / 12000 = 2730.67 rounds
// to 2731. The 3000-pixel source is under the limit and keeps its size. The full size is kept
// apart, as the copy no longer tells it.
TEST(PreviewViewModel, ALargeResultIsComparedFromABoundedCopy)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("photo.jpg");
    const QString output = dir.filePath("photo_upscaled.png");
    ASSERT_TRUE(writeTestImage(source, 3000, 2000));
    ASSERT_TRUE(writeFlat(output, 12000, 8000));
    PreviewViewModel model;
    ASSERT_TRUE(loadAndWait(model, itemFor(source, output)));
    EXPECT_EQ(model.beforeImage().size(), QSize(3000, 2000));
    EXPECT_EQ(model.afterImage().size(), QSize(4096, 2731));
    EXPECT_EQ(model.afterFullSize(), QSize(12000, 8000));
    EXPECT_FALSE(model.errorMessage().has_value());
}

TEST(PreviewViewModel, ALateDecodeDoesNothing)
{
    // Starts with no permits, so both decodes stand still until the test has cleared or destroyed
    // the model.
    QSemaphore release;
    std::atomic<int> decodes{0};
    // Refers to the test's local variables, so no decode may outlive them; waitForDecodes below
    // sees to that.
    auto blockingDecode = [&](const QString &path) {
        release.acquire();
        ++decodes;
        quorel::codec::DisplayImage decoded = quorel::codec::decodeForDisplay(path);
        return PreviewViewModel::DisplayImage{decoded.image, decoded.fullSizePx};
    };
    QTemporaryDir dir;
    const QString source = dir.filePath("a.png");
    const QString output = dir.filePath("b.png");
    ASSERT_TRUE(writeTestImage(source, 20, 10));
    ASSERT_TRUE(writeTestImage(output, 40, 20));

    const struct {
        const char *name;
        bool destroy;
    } cases[] = {{"sheet closed: images cleared", false}, {"model gone", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_unique<PreviewViewModel>(blockingDecode, PreviewViewModel::RegionDecode{});
        QSignalSpy changes(model.get(), &PreviewViewModel::changed);
        model->loadImages(itemFor(source, output));
        // The counter runs on across the two cases, 0 and then 2. It cannot move here, since the
        // decodes are still held.
        const int before = decodes;
        if (c.destroy)
            model.reset();
        else
            model->clearImages();
        // Clearing may itself signal a change, so the count is taken after it and only later
        // signals would show. With the model gone there is nothing to compare.
        const int changesAfterClear = model ? int(changes.count()) : 0;
        release.release(2);
        // The counter rises before the decoding itself, so this only proves that both decodes got
        // their permit. waitForDecodes then waits for them to end, and processEvents delivers
        // results queued for this thread, which is where a late one could still touch the model.
        ASSERT_TRUE(waitUntil([&] { return decodes == before + 2; }));
        PreviewViewModel::waitForDecodes();
        QCoreApplication::processEvents();
        if (model) {
            EXPECT_EQ(changes.count(), changesAfterClear);
            EXPECT_TRUE(model->beforeImage().isNull());
            EXPECT_TRUE(model->afterImage().isNull());
        }
    }
}

TEST(PreviewViewModel, SharpRegionsComeFromTheFullFilesAndAreCached)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("photo.png");
    const QString output = dir.filePath("photo_upscaled.png");
    ASSERT_TRUE(writeTestImage(source, 600, 400));
    ASSERT_TRUE(writeTestImage(output, 3000, 2000));
    // Atomic because region decodes may run on other threads than the test's.
    std::atomic<int> regionDecodes{0};
    // Display copies of at most 500 pixels, so a 3000-pixel result has detail to add.
    PreviewViewModel model(
            [](const QString &path) {
                quorel::codec::DisplayImage decoded = quorel::codec::decodeForDisplay(path, 500);
                return PreviewViewModel::DisplayImage{decoded.image, decoded.fullSizePx};
            },
                           [&](const QString &path, const QRectF &region, const QSize &maxPx) {
                               ++regionDecodes;
                               return quorel::codec::decodeRegion(path, region, maxPx);
                           });
    ASSERT_TRUE(loadAndWait(model, itemFor(source, output)));
    ASSERT_EQ(model.afterImage().width(), 500);

    // Regions are shares of the picture, not pixels, so one rectangle fits both files despite
    // their sizes. This one is the last quarter across and the middle half down.
    const QRectF right(0.75, 0.25, 0.25, 0.5);
    const QRectF left(0.0, 0.25, 0.25, 0.5);
    QSignalSpy sharp(&model, &PreviewViewModel::sharpRegionChanged);
    model.requestSharpRegion(right, QSize(800, 800));
    ASSERT_TRUE(waitUntil([&] { return model.sharpRegion() == right; }));
    // Same part of the picture on both sides: the source at its own (lower) resolution, the result
    // at full detail up to the size asked for.
    EXPECT_EQ(model.sharpBefore().size(), QSize(150, 200));
    // The region is 750 × 1000 pixels of the result, scaled by 0.8 to fit 800 × 800. The source
    // has only 150 × 200 pixels there and is not enlarged.
    EXPECT_EQ(model.sharpAfter().size(), QSize(600, 800));
    // 191 is three quarters of 255, in line with a region that begins at 0.75 of the width; the
    // tolerance leaves room for resampling.
    EXPECT_NEAR(QColor::fromRgba(model.sharpAfter().pixel(0, 0)).red(), 191, 8);

    model.requestSharpRegion(left, QSize(800, 800));
    ASSERT_TRUE(waitUntil([&] { return model.sharpRegion() == left; }));
    // Two regions, each decoded once from the source and once from the result.
    EXPECT_EQ(regionDecodes, 4);
    // Back to a region seen before: shown at once from the cache.
    model.requestSharpRegion(right, QSize(800, 800));
    // Checked without waiting: a cached region has to be in place when requestSharpRegion returns.
    EXPECT_EQ(model.sharpRegion(), right);
    EXPECT_EQ(regionDecodes, 4);

    model.clearSharpRegion();
    // A null rectangle means that no sharp region is shown.
    EXPECT_TRUE(model.sharpRegion().isNull());
    EXPECT_TRUE(model.sharpAfter().isNull());
}
