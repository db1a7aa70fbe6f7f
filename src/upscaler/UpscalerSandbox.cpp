/*
 * Prepares what a child needs to start confined: a Landlock ruleset, a seccomp program and an
 * environment that preloads the guard library. Nothing here restricts the calling process; the
 * constructor only gathers the pieces in m_confinement for whoever starts the child. The guard is
 * located first, because both its read grant and the LD_PRELOAD entry need its path; the path
 * grants are then collected in one list and added as rules one by one. A missing guard, a ruleset
 * that cannot be created or a rule that cannot be added throws, while a kernel without Landlock
 * only causes a warning. The extra writable folder is shared by all runs and has its own lock.
 */
#include "upscaler/UpscalerSandbox.h"
#include "platform/LandlockAbi.h"

#include "engine/PathNames.h"
#include "upscaler/UpscalerError.h"
#include "upscaler/UpscalerGuardLine.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

extern char **environ;

namespace quorel {

namespace {

Q_LOGGING_CATEGORY(sandboxLog, "quorel.upscaler", QtWarningMsg)

// Rights by the ABI that introduced them; the headers may be older than the kernel.
constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kAbi1Rights = (1ULL << 13) - 1; // execute … make_sym
constexpr std::uint64_t kRefer = 1ULL << 13;            // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;         // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;         // ABI 5
// The rights that apply to a single file. The kernel refuses a rule that gives a non-folder any
// other right, so allow() cuts down to these: kReadFile | kReadDir on /etc/ld.so.cache becomes
// kReadFile alone.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
constexpr std::uint64_t kNetTcp = (1ULL << 0) | (1ULL << 1); // bind, connect (ABI 4)
constexpr std::uint64_t kScopes = (1ULL << 0) | (1ULL << 1); // abstract sockets, signals (ABI 6)

// The kernel's structure as of ABI 6; a smaller size is given to older kernels.
struct RulesetAttributes {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet;
    std::uint64_t scoped;
};

struct PathBeneath {
    std::uint64_t allowedAccess;
    std::int32_t parentFd;
} __attribute__((packed));

QString systemError(const QString &what, int error)
{
    // Both values go into one arg() call, so a "%2" inside a path given as `what` is not taken for
    // a placeholder.
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error)));
}

// Called from the constructor only, so a throw leaves the caller without an object, and thus
// without a confinement to start a child with.
[[noreturn]] void fail(const QString &reason)
{
    throw UpscalerError::failed(QStringLiteral("The AI engine could not be confined (%1).").arg(reason));
}

// The program interpreter a dynamically linked ELF file names; empty for a static one. Exec opens
// it as it opens the program, so it needs the right to execute too.
QByteArray interpreterOf(const QByteArray &program)
{
    const int fd = ::open(program.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray path;
    // ElfW picks the header layout of our own word size, which is why a file of the other ELF
    // class is turned away below. An unreadable or foreign file ends as an empty result, like a
    // static one.
    ElfW(Ehdr) header{};
    if (::pread(fd, &header, sizeof header, 0) == ssize_t(sizeof header)
        && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0
        && header.e_ident[EI_CLASS] == (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32)
        && header.e_phentsize == sizeof(ElfW(Phdr))) {
        // The entry size was checked against our struct, so entry i lies at e_phoff + i * sizeof
        // segment. The limits of 256 entries and 4096 path bytes keep a damaged header from
        // causing a long scan or a large allocation.
        for (unsigned i = 0; i < header.e_phnum && i < 256; ++i) {
            ElfW(Phdr) segment{};
            if (::pread(fd, &segment, sizeof segment, off_t(header.e_phoff + i * sizeof segment))
                != ssize_t(sizeof segment))
                break;
            if (segment.p_type != PT_INTERP || segment.p_filesz == 0 || segment.p_filesz > 4096)
                continue;
            path.resize(qsizetype(segment.p_filesz));
            if (::pread(fd, path.data(), segment.p_filesz, off_t(segment.p_offset)) != ssize_t(segment.p_filesz))
                path.clear();
            // The segment's size counts the terminating zero; building from the C string drops it,
            // so the path can be compared with empty and opened as it is. After a failed read this
            // copies an empty array.
            path = QByteArray(path.constData()); // up to its terminating zero
            break;
        }
    }
    ::close(fd);
    return path;
}

// Adds path rules to a Landlock ruleset and knows which rights the given ABI can handle. The
// descriptor is borrowed: UpscalerSandbox closes it, not this class.
class Ruleset {
public:
    Ruleset(int fd, long abi)
        : m_fd(fd)
    {
        // A right that is handled but granted by no rule is refused. Removing a file, for
        // instance, is among the ABI 1 rights and is never granted, so the child cannot do it even
        // in its output folder.
        m_handled = kAbi1Rights;
        if (abi >= 2)
            m_handled |= kRefer;
        if (abi >= 3)
            m_handled |= kTruncate;
        if (abi >= 5)
            m_handled |= kIoctlDev;
    }
    std::uint64_t handled() const { return m_handled; }

    // Grants `rights` beneath `path` (on the file itself when it is not a folder); a path that does
    // not exist is skipped. False, with errno, when the rule cannot be added.
    bool allow(const QByteArray &path, std::uint64_t rights)
    {
        // O_PATH only names the file, so no read permission on it is needed. EACCES then means a
        // folder on the way is closed to us; the path is skipped like a missing one and the child
        // simply gets no right there.
        const int fd = ::open(path.constData(), O_PATH | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
        struct stat status {};
        bool added = ::fstat(fd, &status) == 0;
        if (added) {
            if (!S_ISDIR(status.st_mode))
                rights &= kFileRights;
            // Masking matters on older kernels, which refuse a rule holding rights the ruleset
            // does not handle: under ABI 2, kTruncate drops out here. If nothing remains there is
            // no rule to add, as an empty one would be refused too.
            PathBeneath rule{rights & m_handled, fd};
            added = rule.allowedAccess == 0
                    || ::syscall(SYS_landlock_add_rule, m_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
        }
        // close() may change errno, and the caller builds its message from it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return added;
    }

private:
    int m_fd;
    std::uint64_t m_handled = 0;
};

QByteArray native(const QString &path)
{
    return PathNames::nativePath(path);
}

std::mutex extraWritableLock;
QString extraWritable;

} // namespace

void UpscalerSandbox::setExtraWritableFolder(const QString &folder)
{
    // Constructors read the folder under the same lock, so a change reaches sandboxes built
    // afterwards and leaves existing ones as they are.
    std::lock_guard guard(extraWritableLock);
    extraWritable = folder;
}

std::optional<QString> UpscalerSandbox::guardLibraryPath()
{
    // A null name gives a handle on the main program itself, whose search path is the one wanted;
    // it is released again below.
    void *program = ::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (!program)
        return std::nullopt;
    Dl_serinfo size{};
    std::optional<QString> found;
    if (::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
        std::vector<char> buffer(size.dls_size);
        auto *info = reinterpret_cast<Dl_serinfo *>(buffer.data());
        // The list has variable length: the first query gave the size to allocate, the second
        // writes size and count into the buffer itself, which RTLD_DI_SERINFO requires before it
        // fills in the entries.
        if (::dlinfo(program, RTLD_DI_SERINFOSIZE, info) == 0 && ::dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
            // Folders are tried in the loader's order and the first hit wins. The canonical path
            // is kept, so links are already resolved when the path is granted and preloaded.
            for (unsigned i = 0; i < info->dls_cnt && !found; ++i) {
                const QFileInfo candidate(QDir(QString::fromLocal8Bit(info->dls_serpath[i].dls_name))
                                                  .filePath(QLatin1String(kUpscalerGuardLibrary)));
                if (candidate.isFile())
                    found = candidate.canonicalFilePath();
            }
        }
    }
    ::dlclose(program);
    return found;
}

UpscalerSandbox::UpscalerSandbox(const AIPassRequest &request)
{
    const std::optional<QString> guard = guardLibraryPath();
    if (!guard)
        fail(QStringLiteral("%1 was not found").arg(QLatin1String(kUpscalerGuardLibrary)));
    // The loader splits its preload list at these.
    if (guard->contains(QLatin1Char(' ')) || guard->contains(QLatin1Char(':')))
        fail(QStringLiteral("the path of %1 has a space or a colon").arg(QLatin1String(kUpscalerGuardLibrary)));

    const long abi = platform::landlockAbi();
    if (abi <= 0) {
        static std::once_flag logged;
        std::call_once(logged, [] {
            qCWarning(sandboxLog, "this kernel has no Landlock: the AI engine runs without file-system confinement");
        });
    } else {
        RulesetAttributes attributes{};
        // Used only to work out the handled rights, which are needed before a ruleset exists; the
        // -1 is never passed to the kernel.
        Ruleset rights(-1, abi);
        attributes.handledAccessFs = rights.handled();
        // The size tells the kernel which fields are present: 8 bytes up to ABI 3, 16 for ABI 4
        // and 5, 24 from ABI 6.
        std::size_t attributesSize = sizeof(std::uint64_t);
        if (abi >= 4) {
            // No rule opens a port, so handling these two rights refuses every TCP bind and
            // connect.
            attributes.handledAccessNet = kNetTcp;
            attributesSize = 2 * sizeof(std::uint64_t);
        }
        if (abi >= 6) {
            attributes.scoped = kScopes;
            attributesSize = sizeof attributes;
        }
        m_ruleset = int(::syscall(SYS_landlock_create_ruleset, &attributes, attributesSize, 0));
        if (m_ruleset < 0)
            fail(systemError(QStringLiteral("Landlock"), errno));
        Ruleset ruleset(m_ruleset, abi);

        const std::uint64_t read = kReadFile | kReadDir;
        const QByteArray program = native(QFileInfo(request.binaryPath).absoluteFilePath());
        struct Grant {
            QByteArray path;
            std::uint64_t rights;
        };
        // Rights from overlapping grants add up, so order does not matter. The output's folder is
        // granted rather than the file, because a rule needs something that exists and creating a
        // file is a right on its folder.
        std::vector<Grant> grants{
                {native(QFileInfo(request.binaryPath).absolutePath()), read | kExecute},
                {native(*guard), kReadFile},
                {native(request.inputPath), kReadFile},
                {native(request.modelsPath), read},
                // Written from its start, and truncated when it is there.
                {native(QFileInfo(request.outputPath).absolutePath()), read | kWriteFile | kMakeReg | kTruncate},
        };
        {
            std::lock_guard lock(extraWritableLock);
            if (!extraWritable.isEmpty())
                grants.push_back({native(extraWritable), read | kWriteFile | kMakeReg | kTruncate});
        }
        // An installed copy starts the upscaler through a link into its library folder: exec
        // needs the right where the file really is.
        if (const QString real = QFileInfo(request.binaryPath).canonicalPath();
            !real.isEmpty() && real != QFileInfo(request.binaryPath).absolutePath())
            grants.push_back({native(real), read | kExecute});
        // The interpreter is often a link; opening it in allow() follows the link, so the right
        // lands on the real file.
        if (const QByteArray interpreter = interpreterOf(program); !interpreter.isEmpty())
            grants.push_back({interpreter, kReadFile | kExecute});
        // The loader's cache and libraries, the Vulkan loader's manifests, Mesa's driver settings
        // and device data, and what the drivers and the thread pool read of the processors and
        // the GPUs.
        for (const char *path : {"/etc/ld.so.cache", "/usr/lib", "/lib", "/lib64", "/usr/lib64", "/usr/local/lib",
                                 "/usr/share/vulkan", "/etc/vulkan", "/usr/local/share/vulkan", "/usr/share/drirc.d",
                                 "/etc/drirc", "/usr/share/libdrm", "/usr/share/locale/locale.alias", "/proc/cpuinfo",
                                 "/sys/devices/system/cpu", "/sys/class/drm", "/sys/dev/char"})
            grants.push_back({path, read});
        // Entries under /sys/class/drm are links into these trees, and Landlock judges a file by
        // where it really lies.
        for (const QString &bus : QDir(QStringLiteral("/sys/devices")).entryList({QStringLiteral("pci*")}, QDir::Dirs))
            grants.push_back({native(QStringLiteral("/sys/devices/") + bus), read});
        // The GPUs themselves.
        grants.push_back({"/dev/dri", read | kWriteFile | kIoctlDev});
        // QDir::System lists device nodes, which are not regular files; without it the list would
        // miss them.
        for (const QString &device : QDir(QStringLiteral("/dev")).entryList({QStringLiteral("nvidia*")}, QDir::System))
            grants.push_back({native(QStringLiteral("/dev/") + device), kReadFile | kWriteFile | kIoctlDev});

        for (const Grant &grant : grants) {
            if (!ruleset.allow(grant.path, grant.rights))
                fail(systemError(QString::fromLocal8Bit(grant.path), errno));
        }
    }

    // The seven denials make 21 instructions on x86-64 (4 + 2 + 14 + 1) and 19 on aarch64, which
    // has no range check.
    m_filter.len = static_cast<unsigned short>(syscallfilter::build(syscallfilter::kBeforeStart, m_program));
    m_filter.filter = m_program;

    // Ours preloaded, and no shader cache: Mesa would keep it in the user's home.
    for (char **entry = environ; *entry; ++entry) {
        // The Mesa prefixes have no "=", so every variable that starts with them goes, including
        // an inherited MESA_SHADER_CACHE_DISABLE that could contradict the one added below.
        const QByteArray variable(*entry);
        if (!variable.startsWith("LD_PRELOAD=") && !variable.startsWith("MESA_SHADER_CACHE")
            && !variable.startsWith("MESA_DISK_CACHE"))
            m_environment.push_back(variable);
    }
    m_environment.push_back("LD_PRELOAD=" + native(*guard));
    m_environment.push_back("MESA_SHADER_CACHE_DISABLE=true");
    // Pointers are taken only after the last push_back, since a growing vector could move its
    // elements. The closing null marks the end of the list, as exec expects.
    for (QByteArray &variable : m_environment)
        m_environmentPointers.push_back(variable.data());
    m_environmentPointers.push_back(nullptr);

    // These point into this object, so it has to stay alive until the child has started. The
    // ruleset is -1 without Landlock.
    m_confinement.landlockRuleset = m_ruleset;
    m_confinement.filter = &m_filter;
    m_confinement.environment = m_environmentPointers.data();
}

UpscalerSandbox::~UpscalerSandbox()
{
    if (m_ruleset >= 0)
        ::close(m_ruleset);
}

} // namespace quorel
