#pragma once

#include <QString>

#include <optional>

namespace quorel::worker {

// What lockDown() managed; the kernel may lack Landlock, the rest is required.
struct Lockdown {
    bool landlock = false;
};

// Takes away, for good, everything an image decoder does not need: new privileges, the file
// system (Landlock, where the kernel has it), and every system call beyond memory, threads and
// reading and writing the descriptors already open. Opening a file, making a socket, connecting,
// starting a program or tracing one kills the process. Limits on memory and processor time are
// set by the parent (prlimit), which this process can then no longer raise. No value, with the
// reason in `error`, when the filter could not be installed.
std::optional<Lockdown> lockDown(QString *error);

} // namespace quorel::worker
