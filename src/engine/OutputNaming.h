#pragma once

#include "engine/JobSettings.h"

#include <QString>
#include <QUrl>

namespace quorel {

// "/" and ":" become "_" so the suffix cannot name another folder; nothing else changes.
QString sanitizedSuffix(const QString &suffix);

// Where the result of a source goes: its folder or the custom one, base name + suffix + the
// resolved extension, numbered "_1", "_2", … past anything (file, folder or link) already there
// unless overwriting is allowed. Only looks; reserves nothing.
QUrl computeDestinationURL(const QString &sourcePath, const JobSettings &options);

// The numbered alternative n (n ≥ 1) of a destination: "photo_enhanced_2.png" for n = 2.
QString numberedDestinationPath(const QString &folder, const QString &stem, const QString &extension, qint64 n);

} // namespace quorel
