#pragma once

#include "upscaler/AIPassRequest.h"

#include <QString>
#include <QStringList>

namespace quorel {

// The upscaler's argument vector (program name excluded), one item per argument.
QStringList aiPassArguments(const AIPassRequest &request);

// Throws UpscalerError naming the model and folder when `<id>.param` or
// `<id>.bin` is missing: the upscaler itself would then run an empty network, write a garbage
// image and still exit 0.
void requireModelFiles(const QString &modelsPath, const QString &modelId);

} // namespace quorel
