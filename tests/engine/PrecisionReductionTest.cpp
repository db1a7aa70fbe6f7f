#include "engine/PrecisionReduction.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace quorel;

using quorel::codec::RgbaImage;
using quorel::test::writeTestImage;

namespace {

// The plan of a precision resize of `path` to fit a box; only what a reduction reads of it.
JobPlan fitInto(const QString &path, int width, int height)
{
    JobSettings options;
    options.mode = ProcessingMode::precisionResize;
    options.resizeDimensionMode = ResizeDimensionMode::fitDimensions;
    options.targetWidth = width;
    options.targetHeight = height;
    return planJob(path, options, path + ".out.png", QString(), std::nullopt);
}

bool samePixels(const RgbaImage &a, const RgbaImage &b)
{
    return a.width == b.width && a.height == b.height
           && std::memcmp(a.pixels.get(), b.pixels.get(), a.byteCount()) == 0;
}

} // namespace

// A reduction made ahead of time is handed out only to a job for the same file, unchanged since,
// with the same options, and never after it was stopped; it is the very image the job would make.
TEST(PreparedReduction, HandsOutOnlyWhatTheJobWouldHaveMade)
{
    QTemporaryDir dir;
    const QString photo = dir.filePath("photo.jpg");
    const QString other = dir.filePath("other.jpg");
    ASSERT_TRUE(writeTestImage(photo, 1200, 800));
    ASSERT_TRUE(writeTestImage(other, 1200, 800));
    const JobPlan plan = fitInto(photo, 500, 500);
    const JobToken token;
    const std::optional<RgbaImage> direct = reduceWhileDecoding(plan, token, {});
    ASSERT_TRUE(direct.has_value());
    ASSERT_EQ(QSize(direct->width, direct->height), QSize(500, 333));

    PreparedReduction prepared;
    prepared.prepare(plan);
    const std::optional<RgbaImage> taken = prepared.take(plan, token);
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(samePixels(*taken, *direct));
    EXPECT_FALSE(prepared.take(plan, token).has_value()) << "handed out twice";

    JobPlan otherFilter = plan;
    otherFilter.filter = ResizeFilter::mitchell;
    struct Case {
        const char *name;
        JobPlan taken;
        std::function<void()> between;
    };
    const Case refused[] = {
            {"another file", fitInto(other, 500, 500), {}},
            {"another target", fitInto(photo, 400, 400), {}},
            {"another filter", otherFilter, {}},
            {"stopped", plan, [&] { prepared.cancel(); }},
            {"file replaced", plan, [&] { ASSERT_TRUE(writeTestImage(photo, 1100, 800)); }},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeTestImage(photo, 1200, 800));
        prepared.prepare(plan);
        if (c.between)
            c.between();
        EXPECT_FALSE(prepared.take(c.taken, token).has_value());
    }
}

// The job waits for a reduction still being made; a stopped job gets nothing.
TEST(PreparedReduction, TheJobWaitsForItUnlessStopped)
{
    QTemporaryDir dir;
    const QString large = dir.filePath("large.jpg");
    ASSERT_TRUE(writeTestImage(large, 4000, 3000));
    const JobPlan plan = fitInto(large, 800, 800);

    PreparedReduction prepared;
    prepared.prepare(plan);
    const JobToken token;
    const std::optional<RgbaImage> taken = prepared.take(plan, token);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(QSize(taken->width, taken->height), QSize(800, 600));

    prepared.prepare(plan);
    JobToken stopped;
    stopped.cancel();
    EXPECT_FALSE(prepared.take(plan, stopped).has_value());
    prepared.discard();
}
