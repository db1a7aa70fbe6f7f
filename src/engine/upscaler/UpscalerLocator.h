#pragma once

#include <QString>

#include <optional>

// The folders the upscaler and its models are looked for under.
struct UpscalerSearchBases {
    QString executableDir; // folder of the running executable
    QString workingDir;
    QString sourceDir; // the source tree the program was built from
};

// Path relative to a resource root: "bin/upscayl-bin" or "models".
inline constexpr const char *kUpscalerBinaryRelativePath = "bin/upscayl-bin";
inline constexpr const char *kUpscalerModelsRelativePath = "models";

// First existing path (file or folder), in this order:
//   1. <executableDir>/../share/quorel-resizer/<relative>  (an installed copy; only when that folder exists)
//   2. <executableDir>/../Resources/<relative>            (two levels above the executable, bundle style)
//   3. <workingDir>/Resources/<relative>
//   4. <sourceDir>/Resources/<relative>
// Empty bases are skipped. The result is a clean absolute path.
std::optional<QString> resolveUpscalerResource(const UpscalerSearchBases &bases, const QString &relativePath);

// The running program's bases: its executable folder, the current folder and QUOREL_SOURCE_DIR.
UpscalerSearchBases currentUpscalerSearchBases();

// Local paths (not file:// URLs) of the upscaler binary and the models folder.
std::optional<QString> resolveBinaryURL();
std::optional<QString> resolveModelsURL();
