/*
 * Defines the compiled-in upscaling models as constants and hands them out as one list in a fixed
 * order. The list holds copies of the constants, and models are compared and hashed by value, so a
 * copy serves as well as the constant itself.
 */
#include "engine/UpscaleModel.h"

namespace quorel {

// Fields are filled by position: id, name, shortDescription, baseScale, iconName. Four of them are
// strings, so swapping two would still compile and put the wrong text in each.
const UpscaleModel UpscaleModel::standard{QStringLiteral("upscayl-standard-4x"), QStringLiteral("Standard 4x"),
                                          QStringLiteral("Balanced super-resolution for general photography"), 4,
                                          QStringLiteral("sparkles")};
const UpscaleModel UpscaleModel::ultraSharp{QStringLiteral("ultrasharp-4x"), QStringLiteral("UltraSharp 4x"),
                                            QStringLiteral("Ultra-crisp edges & high-frequency detail synthesis"), 4,
                                            QStringLiteral("bolt.fill")};
const UpscaleModel UpscaleModel::digitalArt{QStringLiteral("digital-art-4x"), QStringLiteral("Digital Art 4x"),
                                            QStringLiteral("Optimized for anime, cartoons, comics & vector drawings"),
                                            4, QStringLiteral("paintbrush.pointed.fill")};
const UpscaleModel UpscaleModel::remacri{QStringLiteral("remacri-4x"), QStringLiteral("Remacri 4x"),
                                         QStringLiteral("Maximum photorealism and fine textural restoration"), 4,
                                         QStringLiteral("camera.macro")};
const UpscaleModel UpscaleModel::ultramixBalanced{
    QStringLiteral("ultramix-balanced-4x"), QStringLiteral("UltraMix Balanced 4x"),
    QStringLiteral("Hybrid balance between contrast and smooth gradients"), 4,
    QStringLiteral("slider.horizontal.2.square")};
const UpscaleModel UpscaleModel::highFidelity{QStringLiteral("high-fidelity-4x"), QStringLiteral("High Fidelity 4x"),
                                              QStringLiteral("Subtle enhancement without hallucinatory artifacts"), 4,
                                              QStringLiteral("shield.checkerboard")};
const UpscaleModel UpscaleModel::upscaylLite{QStringLiteral("upscayl-lite-4x"), QStringLiteral("Lite Fast 4x"),
                                             QStringLiteral("Ultra-fast low-latency processing"), 4,
                                             QStringLiteral("hare.fill")};
// The three video entries are separate models with ids of their own, and baseScale must agree with
// the suffix: 2 for x2, 3 for x3 and 4 for x4.
const UpscaleModel UpscaleModel::animeVideoX2{QStringLiteral("realesr-animevideov3-x2"),
                                              QStringLiteral("Anime Video V3 (2x)"),
                                              QStringLiteral("2x anime frame super-resolution"), 2,
                                              QStringLiteral("film.stack")};
const UpscaleModel UpscaleModel::animeVideoX3{QStringLiteral("realesr-animevideov3-x3"),
                                              QStringLiteral("Anime Video V3 (3x)"),
                                              QStringLiteral("3x anime frame super-resolution"), 3,
                                              QStringLiteral("film.stack")};
const UpscaleModel UpscaleModel::animeVideoX4{QStringLiteral("realesr-animevideov3-x4"),
                                              QStringLiteral("Anime Video V3 (4x)"),
                                              QStringLiteral("4x anime frame super-resolution"), 4,
                                              QStringLiteral("film.stack")};

// A new constant is not offered until it is added to this list too. Calling this from a static
// initializer in another source file could copy constants that are not built yet, and the list
// would keep those copies.
const QList<UpscaleModel> &UpscaleModel::allModels()
{
    // Built on first use, after the constants above exist.
    static const QList<UpscaleModel> models{standard,     ultraSharp,  digitalArt,   remacri,      ultramixBalanced,
                                            highFidelity, upscaylLite, animeVideoX2, animeVideoX3, animeVideoX4};
    return models;
}

// Covers the same five fields as the defaulted operator==, so equal models hash alike. A field
// dropped from the comparison must be dropped here as well; one added only to the struct would
// merely cause more collisions.
size_t qHash(const UpscaleModel &model, size_t seed) noexcept
{
    return qHashMulti(seed, model.id, model.name, model.shortDescription, model.baseScale, model.iconName);
}

} // namespace quorel
