#pragma once

#include <QHashFunctions>
#include <QList>
#include <QString>

namespace quorel {

// One network the upscaler can run. `id` is the model's file name in the models folder.
struct UpscaleModel {
    QString id;
    QString name;
    QString shortDescription;
    qint64 baseScale = 4;
    QString iconName;

    friend bool operator==(const UpscaleModel &, const UpscaleModel &) = default;

    static const UpscaleModel standard;
    static const UpscaleModel ultraSharp;
    static const UpscaleModel digitalArt;
    static const UpscaleModel remacri;
    static const UpscaleModel ultramixBalanced;
    static const UpscaleModel highFidelity;
    static const UpscaleModel upscaylLite;
    static const UpscaleModel animeVideoX2;
    static const UpscaleModel animeVideoX3;
    static const UpscaleModel animeVideoX4;

    // The catalog the application offers, in menu order; compiled in, never read from disk.
    static const QList<UpscaleModel> &allModels();
};

size_t qHash(const UpscaleModel &model, size_t seed = 0) noexcept;

} // namespace quorel
