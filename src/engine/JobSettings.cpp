#include "engine/JobSettings.h"

#include <algorithm>

namespace quorel {

UpscaleModel selectedModel(const JobSettings &settings)
{
    const QList<UpscaleModel> &models = UpscaleModel::allModels();
    const auto it = std::find_if(models.begin(), models.end(),
                                 [&](const UpscaleModel &model) { return model.id == settings.selectedModelId; });
    return it != models.end() ? *it : UpscaleModel::standard;
}

void sanitizeNumericInputs(JobSettings &settings)
{
    settings.targetWidth =
            std::clamp(settings.targetWidth, JobSettings::kMinTargetSidePx, JobSettings::kMaxTargetSidePx);
    settings.targetHeight =
            std::clamp(settings.targetHeight, JobSettings::kMinTargetSidePx, JobSettings::kMaxTargetSidePx);
    settings.percentageScale =
            std::clamp(settings.percentageScale, JobSettings::kMinPercentage, JobSettings::kMaxPercentage);
}

} // namespace quorel
