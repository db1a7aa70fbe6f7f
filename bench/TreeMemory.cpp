// The memory of a whole job, every process of it together: runs a command, and every 10 ms sums
// over the command and all its descendants (workers, the upscaler, a shell loop's children) their
// proportional share of resident memory (Pss, from /proc/PID/smaps_rollup: a page shared by n
// processes counts 1/n in each, so the sum counts it once) and their resident memory (VmRSS, which
// counts a shared library once per process). A kernel's maximum RSS (GNU time's %M, getrusage)
// names only the largest single process, which for a job of several processes says too little.
// Not a benchmark itself; the shell benchmarks run it.
//
//   tree_memory REPORT CMD [ARG...]
//
// Writes "peakPssKiB peakRssKiB largestPssKiB largestRssKiB processes samples" to REPORT (the peaks
// of the sums, then the largest single process by each measure) and exits as CMD did.
// Orphans of the command stay below it (a child subreaper), so none escapes the sum or outlives it.

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The parent of every process now alive.
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> result;
    DIR *proc = opendir("/proc");
    if (!proc)
        return result;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        std::getline(stat, text);
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ')'.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z')
            result[pid] = pid_t(ppid);
    }
    closedir(proc);
    return result;
}

// `root` and everything below it.
std::vector<pid_t> tree(pid_t root)
{
    const std::map<pid_t, pid_t> parent = parents();
    std::set<pid_t> inside{root};
    // Parents may have larger ids than their children after a wrap, so repeat until nothing moves.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &[pid, ppid] : parent) {
            if (!inside.count(pid) && inside.count(ppid)) {
                inside.insert(pid);
                grew = true;
            }
        }
    }
    inside.erase(root); // this program itself
    return {inside.begin(), inside.end()};
}

long fieldKiB(const std::string &path, const char *name)
{
    std::ifstream file(path);
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(file, line)) {
        if (line.compare(0, length, name) == 0)
            return std::atol(line.c_str() + length);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s REPORT CMD [ARG...]\n", argv[0]);
        return 2;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t child = fork();
    if (child < 0)
        return 125;
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }

    long peakPss = 0;
    long peakRss = 0;
    long largestPss = 0;
    long largestRss = 0;
    std::set<pid_t> seen;
    long samples = 0;
    int status = 0;
    bool commandDone = false;
    for (;;) {
        long pss = 0;
        long rss = 0;
        for (const pid_t pid : tree(getpid())) {
            const std::string base = "/proc/" + std::to_string(pid);
            const long share = fieldKiB(base + "/smaps_rollup", "Pss:");
            pss += share;
            largestPss = std::max(largestPss, share);
            const long resident = fieldKiB(base + "/status", "VmRSS:");
            rss += resident;
            largestRss = std::max(largestRss, resident);
            seen.insert(pid);
        }
        ++samples;
        peakPss = std::max(peakPss, pss);
        peakRss = std::max(peakRss, rss);

        // Reap the command and any orphan handed to us; stop once none is left.
        int childStatus = 0;
        pid_t reaped;
        while ((reaped = waitpid(-1, &childStatus, WNOHANG)) > 0) {
            if (reaped == child) {
                status = childStatus;
                commandDone = true;
            }
        }
        if (reaped < 0 && errno == ECHILD)
            break;
        usleep(10000);
    }
    if (!commandDone)
        return 125;

    if (FILE *report = std::fopen(argv[1], "w")) {
        std::fprintf(report, "%ld %ld %ld %ld %zu %ld\n", peakPss, peakRss, largestPss, largestRss, seen.size(),
                     samples);
        std::fclose(report);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
