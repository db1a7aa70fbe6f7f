/*
 * Confines the calling process in three steps that cannot be undone: it gives up new privileges,
 * then file-system rights through Landlock, then system calls through a seccomp filter. The order
 * matters: an unprivileged process needs the first step for the other two, and the filter does not
 * list the Landlock calls, so they would fail after it. A missing Landlock is only reported, while
 * a failure of the first or last step yields no value and a reason.
 */
#include "worker/Sandbox.h"

#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>

namespace quorel::worker {

namespace {

// No file-system right at all: a ruleset that handles every right the kernel knows and grants none.
bool restrictFileSystem()
{
#ifdef SYS_landlock_create_ruleset
    // With the version flag, a null pointer and size 0, this call creates nothing and returns the
    // kernel's Landlock version, or -1 where Landlock is absent or switched off.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return false;
    // A handled right is refused unless a rule grants it, and no rule is added below. Descriptors
    // opened earlier stay readable and writable.
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE
                                   | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR
                                   | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE
                                   | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR
                                   | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK
                                   | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK
                                   | LANDLOCK_ACCESS_FS_MAKE_SYM;
#ifdef LANDLOCK_ACCESS_FS_REFER
    // The kernel rejects a ruleset that names a right it does not know, so newer rights depend on
    // its version: version 1 gets the list above, version 2 adds REFER, version 3 adds TRUNCATE as
    // well. The #ifdef does the same for older build headers.
    if (abi >= 2)
        attributes.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
    if (abi >= 3)
        attributes.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
    if (ruleset < 0)
        return false;
    // The restriction outlasts the descriptor, which is therefore closed whether or not this
    // succeeds.
    const bool restricted = ::syscall(SYS_landlock_restrict_self, int(ruleset), 0) == 0;
    ::close(int(ruleset));
    return restricted;
#else
    // Built without the system call's number, the answer is the same as on a kernel without
    // Landlock.
    return false;
#endif
}

// Memory, threads, time, signals to itself, and input and output on descriptors it holds.
constexpr int kAllowed[] = {
        SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(pread64), SCMP_SYS(pwrite64), SCMP_SYS(readv),
        SCMP_SYS(writev), SCMP_SYS(preadv), SCMP_SYS(pwritev), SCMP_SYS(lseek), SCMP_SYS(fstat),
        SCMP_SYS(close), SCMP_SYS(dup), SCMP_SYS(dup3), SCMP_SYS(fcntl), SCMP_SYS(ftruncate),
        SCMP_SYS(fsync), SCMP_SYS(fdatasync), SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(recvfrom),
        SCMP_SYS(sendto), SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(eventfd2), SCMP_SYS(pipe2),
        SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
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

// Collects the rules in memory and hands them to the kernel in one step, so a failure before
// seccomp_load() leaves the process unfiltered.
bool installFilter(QString *error)
{
    // Anything not listed fails with EPERM rather than killing: a library probing for an optional
    // feature goes on without it.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter) {
        *error = QStringLiteral("seccomp_init failed");
        return false;
    }
    // Each call returns 0 or a negative error. OR-ing keeps a failure through later successes (0 |
    // -22 | 0 is -22), so one check after the last rule is enough.
    int failed = 0;
    for (const int call : kAllowed)
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    for (const int call : kFatal)
        failed |= seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, call, 0);
    // fstat() is fstatat(fd, "", AT_EMPTY_PATH) in this C library: only that form, never a name.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                               SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    // The flags are the third argument here but the fourth in newfstatat, hence A2 rather than A3.
    // The mask tests just the one bit, so other flags may accompany it.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(statx), 1,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    // New threads only, never new processes.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                               SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    // Complements the rule above, so a clone call matches exactly one of the two: flags 0x3d0f00
    // contain CLONE_THREAD (0x10000) and pass, while a fork's 0x1200011 do not and end the
    // process.
    failed |= seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), 1,
                               SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
    // clone3 hides its flags in memory the filter cannot read: refused, the C library then uses clone.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    // Thread names, and signals to itself only (abort, a thread's cancellation).
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
    // Rules for the same call are alternatives: either option passes, and other prctl options get
    // EPERM.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME));
    // The process id is fixed in the filter as a number when the rule is built, so this must run
    // in the very process being confined.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, ::getpid()));
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, ::getpid()));
    if (failed != 0) {
        *error = QStringLiteral("a seccomp rule could not be added");
        seccomp_release(filter);
        return false;
    }
    // The error comes back as a negative return value, so the message is made from -loaded and not
    // from errno.
    const int loaded = seccomp_load(filter);
    // Frees the library's copy only; a loaded filter stays in the kernel until the process ends.
    seccomp_release(filter);
    if (loaded != 0) {
        *error = QStringLiteral("seccomp_load failed: %1").arg(QString::fromLocal8Bit(std::strerror(-loaded)));
        return false;
    }
    return true;
}

} // namespace

// `error` is written without a null check, so the caller must pass a valid string. After a failure
// the earlier steps remain in force, so the process cannot simply carry on as before.
std::optional<Lockdown> lockDown(QString *error)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *error = QStringLiteral("PR_SET_NO_NEW_PRIVS failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    Lockdown lockdown;
    // A false result does not stop the lock-down: the filter below does not depend on Landlock,
    // and the caller can read the outcome from the returned value.
    lockdown.landlock = restrictFileSystem();
    // The reason is already in `error` when this fails.
    if (!installFilter(error))
        return std::nullopt;
    return lockdown;
}

} // namespace quorel::worker
