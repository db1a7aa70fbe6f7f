#pragma once

#include "cli/Batch.h"
#include "models/ResizerOptions.h"

#include <QStringList>

#include <optional>

namespace quorel {

// What the command line asks for: the options to run with and the files and folders to add.
struct CommandLineRequest {
    QStringList paths;
    BatchRequest batch; // its paths are left empty; `paths` holds them
    bool showHelp = false;
    bool showVersion = false;
    bool listModels = false;
};

// Applies the arguments (without the program name) to `options`. On a usage error returns no
// value and sets `error` to a message that names the offending argument.
std::optional<CommandLineRequest> parseCommandLine(const QStringList &arguments, ResizerOptions &options,
                                                   QString &error);

QString commandLineUsage();

} // namespace quorel
