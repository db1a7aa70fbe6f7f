/*
 * Describes the processor for display: allowed cores, vector extension and bfloat16 support are
 * each probed by a helper, gathered once by thisProcess, and turned into text by label.
 */
#include "gpu/ProcessorInfo.h"

#include <sched.h>

namespace quorel::gpu {

namespace {

int affinityCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts only the CPUs the scheduler lets us use; a failed call gives 0, which becomes 1
    // below.
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    return cores > 0 ? cores : 1;
}

QString widestVectorExtension()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return QStringLiteral("AVX-512");
    if (__builtin_cpu_supports("avx2"))
        return QStringLiteral("AVX2");
    if (__builtin_cpu_supports("avx"))
        return QStringLiteral("AVX");
    if (__builtin_cpu_supports("sse4.2"))
        return QStringLiteral("SSE4.2");
#endif
    return {};
}

bool hasBfloat16()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bf16");
#else
    return false;
#endif
}

} // namespace

const ProcessorInfo &ProcessorInfo::thisProcess()
{
    // Initialised on the first call, thread-safely, so later affinity changes are not seen.
    static const ProcessorInfo info{affinityCores(), widestVectorExtension(), hasBfloat16()};
    return info;
}

QString ProcessorInfo::label() const
{
    QString text = cores == 1 ? QStringLiteral("Processor, 1 core") : QStringLiteral("Processor, %1 cores").arg(cores);
    if (!vectorExtension.isEmpty())
        text += QStringLiteral(", ") + vectorExtension;
    return text;
}

} // namespace quorel::gpu
