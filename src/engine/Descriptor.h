#pragma once

#include <unistd.h>

#include <utility>

namespace quorel {

// Descriptors the caller owns until they are handed over.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value = -1)
        : fd(value)
    {
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept
        : fd(std::exchange(other.fd, -1))
    {
    }
};

} // namespace quorel
