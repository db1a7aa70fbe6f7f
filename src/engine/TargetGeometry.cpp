/*
 * Computes the pixel size of a resize in floating point and rounds each derived side once, at the
 * end, to a whole number of at least 1. computeTargetDimensions sets no upper bound; that is
 * checkSafeMemory's part, which throws, so a caller must pass the result on to it.
 */
#include "engine/TargetGeometry.h"

#include "engine/JobError.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorel {

namespace {

// Nearest integer with halves away from zero, then at least 1; saturates instead of overflowing.
qint64 roundedSide(double value)
{
    if (std::isnan(value))
        return 1;
    const double rounded = std::round(value);
    // A cast of a double beyond the qint64 range is undefined; 9.2e18 lies just below 2^63, and
    // infinity is caught here too.
    if (rounded >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    return std::max<qint64>(1, static_cast<qint64>(rounded));
}

double sourceSide(double value)
{
    return value >= 1.0 ? value : 1.0; // NaN compares false and becomes 1 too
}

} // namespace

TargetDimensions computeTargetDimensions(double originalWidth, double originalHeight,
                                         const JobSettings &options)
{
    const double ow = sourceSide(originalWidth);
    const double oh = sourceSide(originalHeight);
    const qint64 tw = std::max<qint64>(options.targetWidth, 1);
    const qint64 th = std::max<qint64>(options.targetHeight, 1);

    switch (options.resizeDimensionMode) {
    case ResizeDimensionMode::fitDimensions:
        if (!options.maintainAspectRatio)
            return {tw, th};
        {
            // The smaller ratio keeps both sides inside the box: 4000×3000 into 1000×1000 takes
            // min(0.25, 0.333) and gives 1000×750.
            const double scale = std::min(double(tw) / ow, double(th) / oh);
            return {roundedSide(ow * scale), roundedSide(oh * scale)};
        }
    case ResizeDimensionMode::targetWidth: return {tw, roundedSide(oh * double(tw) / ow)};
    case ResizeDimensionMode::percentage: {
        // Percentages under 10 count as 10.
        const double factor = double(std::max<qint64>(options.percentageScale, 10)) / 100.0;
        return {roundedSide(ow * factor), roundedSide(oh * factor)};
    }
    }
    return {tw, th};
}

void checkSafeMemory(const TargetDimensions &target)
{
    qint64 pixels = 0;
    // Sides may be saturated, so the product itself can overflow.
    const bool overflow = __builtin_mul_overflow(target.width, target.height, &pixels);
    if (overflow || pixels > kMaxTargetPixelCount) {
        throw JobError::validationFailed(
            QStringLiteral("Target dimensions (%1\u00D7%2) exceed safe memory limits (max ~268 MP).")
                .arg(target.width)
                .arg(target.height));
    }
}

QString sizeText(const TargetDimensions &size)
{
    return QStringLiteral("%1\u00D7%2").arg(size.width).arg(size.height);
}

} // namespace quorel
