#pragma once

#include "models/ResizerOptions.h"

#include <QString>

// One run of the upscaler over one image.
struct AIPassRequest {
    QString binaryPath;
    QString modelsPath;
    // What the upscaler reads: the source itself or its normalised copy.
    QString inputPath;
    // The user's file; the hybrid target size is computed from its upright size.
    QString originalSourcePath;
    QString outputPath;
    ResizerOptionValues options;
    // An intermediate result is always lossless PNG, whatever the final format.
    bool isIntermediatePass = false;
    // Let the upscaler resize to the final target itself instead of scaling by a factor.
    bool applyHybridResize = false;
    // This pass's share of the job's progress bar, and the label its reports carry.
    double progressBase = 0.0;
    double progressSpan = 1.0;
    QString progressPrefix;
};
