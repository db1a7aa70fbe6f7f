#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace quorel {

// The folders the upscaler and its models are looked for under. Only places that belong to the
// running copy itself: never the current folder, never a path compiled into the binary.
struct UpscalerSearchBases {
    QString executableDir; // folder of the running executable
    QString sourceDir;     // the source tree of a binary running from its build tree; empty otherwise
};

// Path relative to a resource root: "bin/upscayl-bin" or "models".
inline constexpr const char *kUpscalerBinaryRelativePath = "bin/upscayl-bin";
inline constexpr const char *kUpscalerModelsRelativePath = "models";

// The build writes this file beside the executables it makes, holding the source tree's path.
// An installed copy has none, so it never looks outside its own prefix.
inline constexpr const char *kBuildTreeMarkerName = "quorel-source-tree";

// First existing path (file or folder), in this order:
//   1. <executableDir>/../share/quorel-resizer/<relative>  (an installed copy; only when that folder exists)
//   2. <executableDir>/../Resources/<relative>            (two levels above the executable, bundle style)
//   3. <sourceDir>/Resources/<relative>                   (a build tree only)
// Empty bases are skipped. The result is a clean absolute path.
std::optional<QString> resolveUpscalerResource(const UpscalerSearchBases &bases, const QString &relativePath);

// The bases of an executable in `executableDir`: the source tree only when the build-tree marker
// lies beside it and names an existing folder.
UpscalerSearchBases upscalerSearchBasesFor(const QString &executableDir);

// The running program's bases; without an application object there is no executable folder.
UpscalerSearchBases currentUpscalerSearchBases();

// Local paths (not file:// URLs) of the upscaler binary and the models folder. They touch the
// file system: call them off the GUI thread.
std::optional<QString> resolveBinaryPath();
std::optional<QString> resolveModelsPath();

// Where models are looked for, in order: the user's models folder, then the bundled one. The
// user's copy of a model wins, as $XDG_DATA_HOME wins over the system's data folders.
QStringList modelSearchFolders();

// The folder the upscaler is given for `modelId`: the first that holds both its files; when none
// does, the bundled folder (or the user's, if there is no bundled one), so that the runner names a
// real place when it reports the files missing. No value when neither folder exists.
std::optional<QString> resolveModelsPathFor(const QString &modelId);

} // namespace quorel
