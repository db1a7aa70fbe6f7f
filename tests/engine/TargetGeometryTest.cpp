/*
 * Checks the arithmetic that turns a source size and the job settings into a target size, and the
 * limit on how many pixels a target may have. Both tests walk a table and touch no image files, so
 * a new rule or edge case is one more row.
 */
#include "engine/TargetGeometry.h"
#include "engine/JobError.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorel;

TEST(TargetGeometry, ComputeTargetDimensions)
{
    struct Case {
        const char *name;
        double width, height;
        ResizeDimensionMode mode;
        qint64 targetWidth, targetHeight, percentage;
        bool keepAspect;
        TargetDimensions expected;
    };
    using M = ResizeDimensionMode;
    // NaN compares false with everything, so a plain "less than one" test would let it through;
    // the row using it expects a 1x1 source.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fitting takes the smaller of the two factors: 1920/4000 = 0.48 and 1080/3000 = 0.36 give
    // 1440x1080. Half of 1001 is 500.5 and becomes 501, and a third of a pixel rounds to 0 and is
    // raised to 1.
    const Case cases[] = {
        {"fit, aspect kept", 4000, 3000, M::fitDimensions, 1920, 1080, 200, true, {1440, 1080}},
        {"fit, stretched", 4000, 3000, M::fitDimensions, 1920, 1080, 200, false, {1920, 1080}},
        {"width only", 4000, 3000, M::targetWidth, 1920, 1080, 200, true, {1920, 1440}},
        {"width only ignores aspect switch", 4000, 3000, M::targetWidth, 1920, 1080, 200, false, {1920, 1440}},
        {"200 percent", 4000, 3000, M::percentage, 1920, 1080, 200, true, {8000, 6000}},
        {"5 percent acts as 10", 4000, 3000, M::percentage, 1920, 1080, 5, true, {400, 300}},
        {"half rounds away from zero", 1001, 1001, M::percentage, 1920, 1080, 50, true, {501, 501}},
        {"rounds to zero, raised to one", 3, 1, M::targetWidth, 1, 1080, 200, true, {1, 1}},
        {"zero source is 1x1", 0, 0, M::percentage, 1920, 1080, 300, true, {3, 3}},
        {"NaN source is 1x1", nan, nan, M::targetWidth, 7, 1080, 200, true, {7, 7}},
        {"zero target width is 1", 4000, 3000, M::targetWidth, 0, 1080, 200, true, {1, 1}},
        {"negative target is 1", 4000, 3000, M::fitDimensions, -5, -5, 200, false, {1, 1}},
        {"small image enlarged into box", 100, 50, M::fitDimensions, 1000, 1000, 200, true, {1000, 500}},
        {"portrait into landscape box", 3000, 4000, M::fitDimensions, 1920, 1080, 200, true, {810, 1080}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JobSettings options;
        options.resizeDimensionMode = c.mode;
        options.targetWidth = c.targetWidth;
        options.targetHeight = c.targetHeight;
        options.percentageScale = c.percentage;
        options.maintainAspectRatio = c.keepAspect;
        const TargetDimensions result = computeTargetDimensions(c.width, c.height, options);
        EXPECT_EQ(result.width, c.expected.width);
        EXPECT_EQ(result.height, c.expected.height);
    }
}

TEST(TargetGeometry, SafeMemoryLimit)
{
    // 16384 x 16384 is 268435456, exactly the limit, which is itself allowed; one more row is
    // refused.
    EXPECT_NO_THROW(checkSafeMemory({16384, 16384}));
    EXPECT_NO_THROW(checkSafeMemory({268435456, 1}));
    // Wrapped to 64 bits, the last product would be -2 and look small. Its message is null, so
    // only the kind of error is checked.
    const std::pair<TargetDimensions, const char *> refused[] = {
        {{16384, 16385}, "Target dimensions (16384\u00D716385) exceed safe memory limits (max ~268 MP)."},
        {{20000, 15000}, "Target dimensions (20000\u00D715000) exceed safe memory limits (max ~268 MP)."},
        {{std::numeric_limits<qint64>::max(), 2}, nullptr}, // the product overflows
    };
    for (const auto &[target, message] : refused) {
        try {
            // Has to throw; getting past it records a failure and the loop goes on to the next
            // row.
            checkSafeMemory(target);
            ADD_FAILURE() << target.width << "x" << target.height << " passed";
        } catch (const JobError &error) {
            EXPECT_EQ(error.kind(), JobError::Kind::validationFailed);
            if (message) {
                EXPECT_EQ(error.errorDescription(), QString::fromUtf8(message));
            }
        }
    }
}
