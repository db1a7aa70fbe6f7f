// quorel-resizer-cli: answers a lone --help itself and hands every other command line
// to quorel-resizer-cli-job (the queue and the engine) by exec, in the same process. Loading what a
// job needs (libvips with its image libraries, Qt) costs a process about 100 ms before main(),
// which a question about usage should not pay. Links nothing but the C and C++ runtimes.

#include "cli/CommandLineUsage.h" // generated from quorel-resizer-cli-job --help

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kCommandLineUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The job binary lies beside this one, in the build tree and once installed.
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "quorel-resizer-cli: cannot find its own location: %s\n", std::strerror(errno));
        return 127;
    }
    std::string job(self, std::size_t(length));
    job.erase(job.rfind('/') + 1);
    job += "quorel-resizer-cli-job";
    ::execv(job.c_str(), argv);
    std::fprintf(stderr, "quorel-resizer-cli: cannot run %s: %s\n", job.c_str(), std::strerror(errno));
    return 127;
}
