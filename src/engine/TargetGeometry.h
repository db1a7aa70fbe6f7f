#pragma once

#include "engine/JobSettings.h"

#include <QString>
#include <QtGlobal>

namespace quorel {

struct TargetDimensions {
    qint64 width = 1;
    qint64 height = 1;

    friend bool operator==(const TargetDimensions &, const TargetDimensions &) = default;
};

// The largest target the resizer accepts: 16384 × 16384 pixels.
inline constexpr qint64 kMaxTargetPixelCount = qint64(1) << 28;

// Exact pixel size of a resize result for an upright source size; every side at least 1.
TargetDimensions computeTargetDimensions(double originalWidth, double originalHeight,
                                         const JobSettings &options);

// Throws JobError::validationFailed when width × height is beyond the safe limit.
void checkSafeMemory(const TargetDimensions &target);

// "W×H", as messages and progress stages show a size.
QString sizeText(const TargetDimensions &size);

} // namespace quorel
