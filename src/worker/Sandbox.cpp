#include "worker/Sandbox.h"
#include "platform/LandlockAbi.h"

#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>

#include <QByteArray>
#include <QList>

#include <future>
#include <thread>
#include <vector>

namespace quorel::worker {

namespace {

// Restricts every thread of the process at once (Landlock ABI 8); older kernels know only the
// calling thread.
constexpr unsigned kLandlockRestrictThreads = 1U << 3;

QString systemError(const char *what, int error = errno)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

// No file-system right at all: a ruleset that handles every right the kernel knows and grants none.
int makeRuleset(long abi)
{
#ifdef SYS_landlock_create_ruleset
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE
                                   | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR
                                   | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE
                                   | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR
                                   | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK
                                   | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK
                                   | LANDLOCK_ACCESS_FS_MAKE_SYM;
#ifdef LANDLOCK_ACCESS_FS_REFER
    if (abi >= 2)
        attributes.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
    if (abi >= 3)
        attributes.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
    return int(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
#else
    (void)abi;
    return -1;
#endif
}

bool restrictSelf(int ruleset, unsigned flags)
{
#ifdef SYS_landlock_restrict_self
    return ::syscall(SYS_landlock_restrict_self, ruleset, flags) == 0;
#else
    (void)ruleset;
    (void)flags;
    return false;
#endif
}

// A thread of this process and its status file, opened before lock-down so it can be read after.
struct ThreadStatus {
    pid_t tid = 0;
    int fd = -1;
};

struct Threads {
    std::vector<ThreadStatus> threads;
    int processStatus = -1; // /proc/self/status: how many threads there are

    Threads() = default;
    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;
    ~Threads()
    {
        for (const ThreadStatus &thread : threads)
            ::close(thread.fd);
        if (processStatus >= 0)
            ::close(processStatus);
    }
};

bool listThreads(Threads &list, QString *error)
{
    DIR *const tasks = ::opendir("/proc/self/task");
    if (!tasks) {
        *error = systemError("/proc/self/task cannot be read");
        return false;
    }
    while (const dirent *entry = ::readdir(tasks)) {
        char *end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            list.threads.push_back({pid_t(tid), fd});
    }
    ::closedir(tasks);
    list.processStatus = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (list.processStatus < 0) {
        *error = systemError("/proc/self/status cannot be read");
        return false;
    }
    return true;
}

// The value after `key` in a status file, read through its open descriptor; empty when the
// thread is gone.
QByteArray statusField(int fd, const char *key)
{
    char text[4096];
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return {};
    const QByteArray status(text, got);
    const QByteArray wanted = QByteArray(key) + ':';
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(wanted))
            return line.mid(wanted.size()).trimmed();
    }
    return {};
}

// The signal that carries Landlock to each other thread on a kernel that restricts only the
// calling one: its handler runs on the thread it is sent to, as the C library does for setuid().
std::atomic<int> perThreadRuleset{-1};
std::atomic<int> perThreadConfined{0};
std::atomic<int> perThreadFailed{0};

void confineThisThread(int)
{
    const int saved = errno;
    const bool confined = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && restrictSelf(perThreadRuleset.load(), 0);
    (confined ? perThreadConfined : perThreadFailed).fetch_add(1);
    errno = saved;
}

bool restrictEachThread(int ruleset, const Threads &list, QString *error)
{
    const int signal = SIGRTMIN + 2;
    struct sigaction action {};
    action.sa_handler = confineThisThread;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) {
        *error = systemError("the confining signal cannot be set up");
        return false;
    }
    perThreadRuleset = ruleset;
    perThreadConfined = 0;
    perThreadFailed = 0;
    int sent = 0;
    for (const ThreadStatus &thread : list.threads) {
        if (thread.tid != ::gettid() && ::syscall(SYS_tgkill, ::getpid(), thread.tid, signal) == 0)
            ++sent;
    }
    // Every thread that exists handles a signal within a scheduling slice, unless it blocks it.
    for (int waited = 0; perThreadConfined + perThreadFailed < sent && waited < 2000; ++waited) {
        const timespec millisecond{0, 1'000'000};
        ::nanosleep(&millisecond, nullptr);
    }
    action.sa_handler = SIG_IGN;
    ::sigaction(signal, &action, nullptr);
    if (perThreadConfined != sent) {
        *error = QStringLiteral("%1 of %2 other threads could not be put under Landlock")
                         .arg(sent - perThreadConfined)
                         .arg(sent);
        return false;
    }
    return true;
}

// Every thread under Landlock, where the kernel has it. `available` says whether it has.
bool restrictFileSystem(const Threads &list, bool perThread, bool *available, QString *error)
{
    const long abi = platform::landlockAbi();
    *available = abi >= 1;
    if (!*available)
        return true;
    const int ruleset = makeRuleset(abi);
    if (ruleset < 0) {
        *error = systemError("the Landlock ruleset cannot be made");
        return false;
    }
    bool restricted = false;
    if (abi >= 8 && !perThread) {
        restricted = restrictSelf(ruleset, kLandlockRestrictThreads);
        if (!restricted)
            *error = systemError("Landlock cannot restrict the process");
    } else {
        restricted = restrictEachThread(ruleset, list, error);
        if (restricted && !restrictSelf(ruleset, 0)) {
            *error = systemError("Landlock cannot restrict this thread");
            restricted = false;
        }
    }
    ::close(ruleset);
    return restricted;
}

// After the filter is in: every thread alive, and no other, has it and no new privileges.
bool everyThreadConfined(const Threads &list, QString *error)
{
    int alive = 0;
    for (const ThreadStatus &thread : list.threads) {
        const QByteArray seccomp = statusField(thread.fd, "Seccomp");
        const QByteArray noNewPrivileges = statusField(thread.fd, "NoNewPrivs");
        if (seccomp.isEmpty() && noNewPrivileges.isEmpty())
            continue; // ended since
        ++alive;
        if (seccomp != "2" || noNewPrivileges != "1") {
            *error = QStringLiteral("thread %1 is not confined (Seccomp %2, NoNewPrivs %3)")
                             .arg(thread.tid)
                             .arg(QString::fromLatin1(seccomp), QString::fromLatin1(noNewPrivileges));
            return false;
        }
    }
    const QByteArray count = statusField(list.processStatus, "Threads");
    if (count.toInt() != alive) {
        *error = QStringLiteral("%1 threads run, %2 were confined").arg(QString::fromLatin1(count)).arg(alive);
        return false;
    }
    return true;
}

// Memory, threads, time, signals to itself, and input and output on descriptors it holds.
constexpr int kAllowed[] = {
        SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(pread64), SCMP_SYS(pwrite64), SCMP_SYS(readv),
        SCMP_SYS(writev), SCMP_SYS(preadv), SCMP_SYS(pwritev), SCMP_SYS(lseek), SCMP_SYS(fstat),
        SCMP_SYS(close), SCMP_SYS(dup), SCMP_SYS(dup3), SCMP_SYS(fcntl), SCMP_SYS(ftruncate),
        SCMP_SYS(fsync), SCMP_SYS(fdatasync), SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(recvfrom),
        SCMP_SYS(sendto), SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(eventfd2), SCMP_SYS(pipe2),
        SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
        SCMP_SYS(brk), SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list),
        SCMP_SYS(rseq), SCMP_SYS(set_tid_address), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
        SCMP_SYS(sched_getparam), SCMP_SYS(sched_getscheduler), SCMP_SYS(getpriority),
        SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(clock_nanosleep),
        SCMP_SYS(nanosleep), SCMP_SYS(getrusage), SCMP_SYS(times), SCMP_SYS(sysinfo), SCMP_SYS(uname),
        SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
        SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getrandom), SCMP_SYS(rt_sigaction),
        SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(restart_syscall),
        SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(membarrier), SCMP_SYS(getcwd),
};

// What an attacker in a decoder would reach for first: these end the process at once.
constexpr int kFatal[] = {
        SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat), SCMP_SYS(open_by_handle_at),
        SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect),
        SCMP_SYS(bind), SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(ptrace),
        SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(fork), SCMP_SYS(vfork),
        SCMP_SYS(setrlimit), SCMP_SYS(prlimit64),
};

bool installFilter(bool generatesCode, QString *error)
{
    // Anything not listed fails with EPERM rather than killing: a library probing for an optional
    // feature goes on without it.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter) {
        *error = QStringLiteral("seccomp_init failed");
        return false;
    }
    int failed = 0;
    for (const int call : kAllowed)
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    for (const int call : kFatal)
        failed |= seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, call, 0);
    // fstat() is fstatat(fd, "", AT_EMPTY_PATH) in this C library: only that form, never a name.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                               SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(statx), 1,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    // Memory that is never executable: nothing but the loader, done before lock-down, maps code.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    failed |=
            seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    if (generatesCode) {
        // An engine that generates code maps memory with no file behind it (the kernel ignores the
        // descriptor of an anonymous mapping) and makes it writable and executable, as oneDNN's
        // code generator does. A file's mapping is never mapped executable; mprotect() cannot tell
        // whose memory it changes, but the only files this process holds are those it was handed.
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                                   SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS));
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 0);
    }
    // New threads only, never new processes.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                               SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    failed |= seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), 1,
                               SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
    // clone3 hides its flags in memory the filter cannot read: refused, the C library then uses clone.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    // Thread names, and signals to itself only (abort, a thread's cancellation).
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME));
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                               SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(::getpid())));
    failed |=
            seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(::getpid())));
    // Loaded on every thread at once, or on none.
    failed |= seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
    if (failed != 0) {
        *error = QStringLiteral("a seccomp rule could not be added");
        seccomp_release(filter);
        return false;
    }
    const int loaded = seccomp_load(filter);
    seccomp_release(filter);
    if (loaded != 0) {
        // The library reports a thread that could not take the filter as a cancelled load.
        *error =
                loaded == -ECANCELED
                        ? QStringLiteral("seccomp_load failed: a thread holds a filter of its own")
                        : QStringLiteral("seccomp_load failed: %1").arg(QString::fromLocal8Bit(std::strerror(-loaded)));
        return false;
    }
    return true;
}

} // namespace

void startThreadWithForeignFilter()
{
    // Returns once the thread has its filter, so that lock-down cannot come first.
    std::promise<void> filtered;
    std::future<void> ready = filtered.get_future();
    std::thread([filtered = std::move(filtered)]() mutable {
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW)) {
            (void)seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(acct), 0);
            (void)seccomp_load(filter);
            seccomp_release(filter);
        }
        filtered.set_value();
        for (;;)
            ::pause();
    }).detach();
    ready.wait();
}

std::optional<Lockdown> lockDown(QString *error, bool perThreadLandlock, bool generatesCode)
{
    Threads threads;
    if (!listThreads(threads, error))
        return std::nullopt;
    Lockdown lockdown;
    for (const ThreadStatus &thread : threads.threads) {
        if (thread.tid != ::gettid())
            lockdown.otherThreads.push_back({thread.tid, QString::fromUtf8(statusField(thread.fd, "Name"))});
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *error = systemError("PR_SET_NO_NEW_PRIVS failed");
        return std::nullopt;
    }
    if (!restrictFileSystem(threads, perThreadLandlock, &lockdown.landlock, error))
        return std::nullopt;
    if (!installFilter(generatesCode, error) || !everyThreadConfined(threads, error))
        return std::nullopt;
    return lockdown;
}

} // namespace quorel::worker
