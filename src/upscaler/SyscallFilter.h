#pragma once

// Seccomp programs for the upscaler, built without allocation so that the child and the guard
// library loaded into it can use them as they are. Shared by ChildProcess's caller and the guard.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace quorel::syscallfilter {

#if defined(__x86_64__)
inline constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
// x32 numbers share the architecture; none of ours is ever one.
inline constexpr std::uint32_t kForeignNumbers = 0x40000000U;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
inline constexpr std::uint32_t kForeignNumbers = 0;
#else
#error "no seccomp architecture for this target"
#endif

struct Denial {
    long number;
    std::uint32_t action; // SECCOMP_RET_ERRNO | errno, or SECCOMP_RET_KILL_PROCESS
};

inline constexpr std::uint32_t refused(int error)
{
    return SECCOMP_RET_ERRNO | (std::uint32_t(error) & SECCOMP_RET_DATA);
}

// What the upscaler never needs, refused before it starts: reaching out (a socket, and io_uring,
// whose operations would open one without the calls below) or into another process.
inline constexpr Denial kBeforeStart[] = {
        {SYS_socket, refused(EPERM)},
        {SYS_connect, refused(EPERM)},
        {SYS_bind, refused(EPERM)},
        {SYS_io_uring_setup, refused(EPERM)},
        {SYS_ptrace, SECCOMP_RET_KILL_PROCESS},
        {SYS_process_vm_readv, SECCOMP_RET_KILL_PROCESS},
        {SYS_process_vm_writev, SECCOMP_RET_KILL_PROCESS},
};

// Once it runs, it starts no other program.
inline constexpr Denial kAfterStart[] = {
        {SYS_execve, refused(EPERM)},
        {SYS_execveat, refused(EPERM)},
};

// Room for the longest program: the arch check (4), the number's load and range check (2), two
// instructions a denial, the final allow.
inline constexpr std::size_t kMaxInstructions = 7 + 2 * (sizeof kBeforeStart / sizeof kBeforeStart[0]);

// Writes the program that kills a process of another architecture, applies `denials` and allows
// everything else; returns its length.
template<std::size_t N>
inline std::size_t build(const Denial (&denials)[N], sock_filter (&program)[kMaxInstructions])
{
    static_assert(7 + 2 * N <= kMaxInstructions);
    std::size_t n = 0;
    program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    if (kForeignNumbers != 0) {
        program[n++] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kForeignNumbers, 0, 1);
        program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    }
    for (const Denial &denial : denials) {
        program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(denial.number), 0, 1);
        program[n++] = BPF_STMT(BPF_RET | BPF_K, denial.action);
    }
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    return n;
}

} // namespace quorel::syscallfilter
