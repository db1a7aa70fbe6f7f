#pragma once

#include "engine/UpscaleModel.h"

#include <QHash>
#include <QString>

namespace quorel {

// What --list-models prints: one line per catalog model, in menu order, its fields separated by
// tabs (names hold spaces): id, name, scale ("4x"), installed ("yes" or "no") and the folder that
// holds it ("-" when none does). `installedFolders` maps an installed model's id to its folder.
QString modelListText(const QHash<QString, QString> &installedFolders);

// Why a batch with `model` is refused, and where its files would go.
QString missingModelText(const UpscaleModel &model, const QString &userModelsFolder);

} // namespace quorel
