#pragma once

#include <QString>

#include <sys/types.h>

#include <optional>
#include <vector>

namespace quorel::worker {

// What lockDown() managed; the kernel may lack Landlock, the rest is required.
struct Lockdown {
    bool landlock = false;
    // The other threads that were alive at lock-down (libvips' and its codecs' pools, kept from
    // the warm-up) and were confined with this one, with their names.
    struct Thread {
        pid_t tid = 0;
        QString name;
    };
    std::vector<Thread> otherThreads;
};

// Before lock-down, for the tests of its failure: a thread that installs a filter of its own, which
// no other thread's filter can then replace.
void startThreadWithForeignFilter();

// Takes away, for good and on every thread of the process, everything an image decoder does not
// need: new privileges, the file system (Landlock, where the kernel has it), and every system call
// beyond memory, threads and reading and writing the descriptors already open. Opening a file,
// making a socket, connecting, starting a program or tracing one kills the process. Limits on
// memory and processor time are set by the parent (prlimit), which this process can then no longer
// raise. No value, with the reason in `error`, when any thread could not be confined: the process
// must then not go on. `perThreadLandlock` confines the other threads one by one, as on a kernel
// whose Landlock cannot restrict a whole process at once (for the tests of that path). Memory is
// never made executable, unless `generatesCode`: then anonymous memory may be, once not writable
// (an engine's code generated at run time), and a file's mapping still never is.
std::optional<Lockdown> lockDown(QString *error, bool perThreadLandlock = false, bool generatesCode = false);

} // namespace quorel::worker
