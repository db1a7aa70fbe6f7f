#pragma once

#include <QString>

namespace quorel::gpu {

// The processor our own AI engine computes on, as the side bar names it: the cores this process may
// run on and the widest vector extension the processor has.
struct ProcessorInfo {
    int cores = 1;
    QString vectorExtension; // "AVX-512", "AVX2", "AVX", "SSE4.2"; empty when none of them
    bool bfloat16 = false;   // AVX-512 BF16: our engine then computes in bfloat16, faster

    // Read once: the affinity mask of this process and the processor's own features.
    static const ProcessorInfo &thisProcess();

    // "Processor, 15 cores, AVX-512".
    QString label() const;

    friend bool operator==(const ProcessorInfo &, const ProcessorInfo &) = default;
};

} // namespace quorel::gpu
