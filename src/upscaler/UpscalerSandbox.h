#pragma once

#include "upscaler/AIPassRequest.h"
#include "upscaler/ChildProcess.h"

#include "upscaler/SyscallFilter.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace quorel {

// The confinement of one run of the upscaler, prepared before its child starts: Landlock lets it
// read only its input, its models, its own folder and what the loader and Vulkan need, and write
// only into its output's folder (no rule where the kernel has no Landlock, which is logged once);
// a seccomp filter refuses sockets and reaching into other processes from the start, and the
// guard library preloaded into it refuses any exec once it runs. Throws UpscalerError when any of
// it cannot be set up: the upscaler never runs unconfined.
class UpscalerSandbox {
public:
    explicit UpscalerSandbox(const AIPassRequest &request);
    ~UpscalerSandbox();
    UpscalerSandbox(const UpscalerSandbox &) = delete;
    UpscalerSandbox &operator=(const UpscalerSandbox &) = delete;

    const ChildConfinement &confinement() const { return m_confinement; }
    bool hasLandlock() const { return m_ruleset >= 0; }

    // The guard library, from the running program's library search path (beside the build's
    // libraries or the installed ones); no value when it is not there.
    static std::optional<QString> guardLibraryPath();

    // A folder every later run may also write into: for tests, whose stand-in for the upscaler
    // reports there what it saw. Empty for none.
    static void setExtraWritableFolder(const QString &folder);

private:
    int m_ruleset = -1;
    sock_filter m_program[syscallfilter::kMaxInstructions];
    sock_fprog m_filter{};
    std::vector<QByteArray> m_environment;
    std::vector<char *> m_environmentPointers;
    ChildConfinement m_confinement;
};

} // namespace quorel
