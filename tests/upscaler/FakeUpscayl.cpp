// Stand-in for upscayl-bin that follows a script, for the cases the real program cannot be
// made to produce on demand. Takes the same arguments; only "-o" is used (by "write").
//
// FAKE_UPSCAYL_SCRIPT holds steps separated by ";", each "command" or "command:argument".
// Arguments understand \n \r \\ \; and \xHH, so any bytes can be printed.
//   out:TEXT         one write() of TEXT to stdout        err:TEXT   the same to stderr
//   sleep:MS         pause                                write      create the -o file
//   exit:N           exit with status N                   abort      crash with SIGABRT
//   hang             wait for a signal forever            ignoreterm ignore SIGTERM from now on
//   blockterm        hold SIGTERM pending from now on     waitterm   take a (pending) SIGTERM and
//                                                                     go on: a child that outlives a stop
//   flood:N          print N bytes of text lines in one go
//   record           append argv and the open descriptors to $FAKE_UPSCAYL_RECORD
//   log:TEXT         append TEXT and a line break to $FAKE_UPSCAYL_LOG (one write, O_APPEND)
//   logpid           the same with our pid as TEXT
//   grandchild:TEXT  fork a process that keeps stdout open, prints TEXT after 300 ms and then
//                    sleeps a minute; its pid goes to $FAKE_UPSCAYL_GRANDCHILD
//   copy:PATH        write PATH's bytes as the -o file
//   tryopen:PATH     read PATH                  trycreate:PATH  create PATH for writing
//   trysocket        make a TCP socket          tryexec:PATH    run PATH (replacing this process)
//   tryptrace        ask to be traced
//                    each noting "<what> <path>: ok" or the error's text for `report`
//   report           write what the try steps noted to the -o file, a line each
// Without an exit step the script ends with status 0.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

void sleepMs(long ms)
{
    ::usleep(useconds_t(ms) * 1000);
}

std::vector<std::string> parseSteps(const char *script)
{
    std::vector<std::string> steps(1);
    for (const char *p = script; *p; ++p) {
        if (*p == ';') {
            steps.emplace_back();
        } else if (*p == '\\' && p[1]) {
            ++p;
            switch (*p) {
            case 'n':
                steps.back() += '\n';
                break;
            case 'r':
                steps.back() += '\r';
                break;
            case 'x':
                if (p[1] && p[2]) {
                    const char hex[3] = {p[1], p[2], 0};
                    steps.back() += char(std::strtol(hex, nullptr, 16));
                    p += 2;
                }
                break;
            default:
                steps.back() += *p;
                break;
            }
        } else {
            steps.back() += *p;
        }
    }
    return steps;
}

void record(int argc, char **argv)
{
    const char *path = std::getenv("FAKE_UPSCAYL_RECORD");
    if (!path)
        return;
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += std::string("arg\t") + argv[i] + "\n";
    // By probing each number: a confined child may not list /proc/self/fd, though it may read its links.
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0)
            continue;
        char target[512] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        text += "fd\t" + std::to_string(fd) + "\t" + (n > 0 ? target : "") + "\n";
    }
    if (FILE *file = std::fopen(path, "a")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

void startGrandchild(const std::string &text)
{
    const pid_t pid = ::fork();
    if (pid != 0) {
        if (const char *path = std::getenv("FAKE_UPSCAYL_GRANDCHILD")) {
            if (FILE *file = std::fopen(path, "w")) {
                std::fprintf(file, "%d\n", int(pid));
                std::fclose(file);
            }
        }
        return;
    }
    sleepMs(300);
    writeAll(1, text);
    sleepMs(60000);
    ::_exit(0);
}

volatile sig_atomic_t termReceived = 0;

void waitForTerm()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &term, &previous);
    struct sigaction action {};
    action.sa_handler = [](int) { termReceived = 1; };
    ::sigaction(SIGTERM, &action, nullptr);
    // Unblocked only inside sigsuspend, so a SIGTERM cannot slip in between the check and the wait.
    sigset_t waiting = previous;
    sigdelset(&waiting, SIGTERM);
    while (!termReceived)
        ::sigsuspend(&waiting);
    ::signal(SIGTERM, SIG_IGN);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

std::string outcome(bool ok)
{
    return ok ? "ok" : std::strerror(errno);
}

} // namespace

int main(int argc, char **argv)
{
    std::string outputPath;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0)
            outputPath = argv[i + 1];
    }
    const char *script = std::getenv("FAKE_UPSCAYL_SCRIPT");
    std::string tried;
    for (const std::string &step : parseSteps(script ? script : "")) {
        const size_t colon = step.find(':');
        const std::string command = step.substr(0, colon);
        const std::string argument = colon == std::string::npos ? std::string() : step.substr(colon + 1);
        if (command == "out") {
            writeAll(1, argument);
        } else if (command == "err") {
            writeAll(2, argument);
        } else if (command == "sleep") {
            sleepMs(std::atol(argument.c_str()));
        } else if (command == "write") {
            if (FILE *file = std::fopen(outputPath.c_str(), "wb")) {
                std::fputs("fake image", file);
                std::fclose(file);
            }
        } else if (command == "exit") {
            ::_exit(std::atoi(argument.c_str()));
        } else if (command == "abort") {
            std::abort();
        } else if (command == "hang") {
            for (;;)
                ::pause();
        } else if (command == "blockterm") {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &term, nullptr);
        } else if (command == "waitterm") {
            waitForTerm();
        } else if (command == "ignoreterm") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (command == "flood") {
            std::string text;
            const long total = std::atol(argument.c_str());
            while (long(text.size()) < total)
                text += "Processing tile of the image, nothing to see here\n";
            writeAll(1, text);
        } else if (command == "log" || command == "logpid") {
            const std::string text = command == "log" ? argument : std::to_string(::getpid());
            if (const char *path = std::getenv("FAKE_UPSCAYL_LOG")) {
                const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    writeAll(fd, text + "\n");
                    ::close(fd);
                }
            }
        } else if (command == "copy") {
            FILE *from = std::fopen(argument.c_str(), "rb");
            FILE *to = from ? std::fopen(outputPath.c_str(), "wb") : nullptr;
            char buffer[4096];
            size_t n = 0;
            while (to && (n = std::fread(buffer, 1, sizeof buffer, from)) > 0)
                std::fwrite(buffer, 1, n, to);
            if (to)
                std::fclose(to);
            if (from)
                std::fclose(from);
        } else if (command == "tryopen") {
            const int fd = ::open(argument.c_str(), O_RDONLY | O_CLOEXEC);
            tried += "open " + argument + ": " + outcome(fd >= 0) + "\n";
            if (fd >= 0)
                ::close(fd);
        } else if (command == "trycreate") {
            const int fd = ::open(argument.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            tried += "create " + argument + ": " + outcome(fd >= 0) + "\n";
            if (fd >= 0)
                ::close(fd);
        } else if (command == "trysocket") {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            tried += "socket: " + outcome(fd >= 0) + "\n";
            if (fd >= 0)
                ::close(fd);
        } else if (command == "tryexec") {
            char *const arguments[] = {const_cast<char *>(argument.c_str()), nullptr};
            ::execv(argument.c_str(), arguments);
            tried += "exec " + argument + ": " + outcome(false) + "\n";
        } else if (command == "tryptrace") {
            tried += std::string("ptrace: ") + outcome(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) + "\n";
        } else if (command == "report") {
            if (FILE *file = std::fopen(outputPath.c_str(), "wb")) {
                std::fputs(tried.c_str(), file);
                std::fclose(file);
            }
        } else if (command == "record") {
            record(argc, argv);
        } else if (command == "grandchild") {
            startGrandchild(argument);
        }
    }
    return 0;
}
