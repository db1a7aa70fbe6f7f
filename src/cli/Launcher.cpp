// quorel-resizer-cli: answers a lone --help itself and hands every other command line
// to quorel-resizer-cli-job (the queue and the engine) by exec, in the same process. Loading what a
// job needs (libvips with its image libraries, Qt) costs a process about 100 ms before main(),
// which a question about usage should not pay. Links nothing but the C and C++ runtimes.

#include "cli/CommandLineUsage.h" // generated from quorel-resizer-cli-job --help
#include "engine/StartedWorker.h"
#include "upscaler/OwnedChild.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool asksOnly(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        for (const char *question : {"--help", "-h", "--version", "--list-models"}) {
            if (std::strcmp(argv[i], question) == 0)
                return true;
        }
    }
    return false;
}

// The job's first image worker (one without libvips, which the commonest items need), started
// now so that it loads its libraries while the job loads its own: a one-image job would otherwise
// wait for it. The job adopts it as one of its own (ItemWorkers::adoptStarted), or leaves it idle
// when its items need another kind. It dies with this process, which becomes the job.
void startWorker(const std::string &program)
{
    if (::access(program.c_str(), X_OK) != 0)
        return;
    int sockets[2];
    int output[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(sockets[0]);
        ::close(sockets[1]);
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!quorel::becomeOwnedChild(parent))
            ::_exit(127);
        if (::dup2(sockets[1], STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0
            || ::dup2(output[1], STDERR_FILENO) < 0)
            ::_exit(127);
#ifdef SYS_close_range
        ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
#endif
        char *const arguments[] = {const_cast<char *>(program.c_str()), nullptr};
        ::execv(program.c_str(), arguments);
        ::_exit(127);
    }
    ::close(sockets[1]);
    ::close(output[1]);
    if (pid < 0) {
        ::close(sockets[0]);
        ::close(output[0]);
        return;
    }
    // Kept across the exec of the job, which marks them close-on-exec again when it adopts them.
    ::fcntl(sockets[0], F_SETFD, 0);
    ::fcntl(output[0], F_SETFD, 0);
    const std::string value = quorel::worker::startedWorkerValue({pid, sockets[0], output[0]});
    ::setenv(quorel::worker::kStartedWorkerVariable, value.c_str(), 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kCommandLineUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The job binary lies beside this one, in the build tree and once installed; the worker in the
    // library folder beside both.
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "quorel-resizer-cli: cannot find its own location: %s\n", std::strerror(errno));
        return 127;
    }
    std::string folder(self, std::size_t(length));
    folder.erase(folder.rfind('/') + 1);
    const std::string job = folder + "quorel-resizer-cli-job";
    if (argc > 1 && !asksOnly(argc, argv))
        startWorker(folder + "../" QUOREL_INSTALL_LIBDIR "/quorel-resizer-worker");
    ::execv(job.c_str(), argv);
    std::fprintf(stderr, "quorel-resizer-cli: cannot run %s: %s\n", job.c_str(), std::strerror(errno));
    return 127;
}
