#pragma once

#include <sys/types.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::worker {

// A worker started before the engine's process had loaded its libraries (by quorel-resizer-cli,
// which then becomes the job), handed over in the environment: its pid and the descriptors of its
// socket and of its output. Plain C++, for the launcher links nothing else.
inline constexpr char kStartedWorkerVariable[] = "QUOREL_STARTED_WORKER";

struct StartedWorker {
    pid_t pid = -1;
    int socket = -1;
    int output = -1;
};

inline std::string startedWorkerValue(const StartedWorker &worker)
{
    return std::to_string(worker.pid) + ',' + std::to_string(worker.socket) + ',' + std::to_string(worker.output);
}

// No value unless `value` is three numbers as startedWorkerValue() writes them, none of them a
// standard stream or below.
inline std::optional<StartedWorker> parseStartedWorker(std::string_view value)
{
    long numbers[3] = {};
    const char *next = value.data();
    const char *const end = value.data() + value.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (next == end || *next != ',')
                return std::nullopt;
            ++next;
        }
        const auto [stop, error] = std::from_chars(next, end, numbers[i]);
        if (error != std::errc() || stop == next)
            return std::nullopt;
        next = stop;
    }
    if (next != end || numbers[0] <= 1 || numbers[1] <= 2 || numbers[2] <= 2 || numbers[1] > 1 << 20
        || numbers[2] > 1 << 20 || numbers[0] > 1 << 30)
        return std::nullopt;
    return StartedWorker{pid_t(numbers[0]), int(numbers[1]), int(numbers[2])};
}

} // namespace quorel::worker
