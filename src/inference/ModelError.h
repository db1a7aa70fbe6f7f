#pragma once

#include <stdexcept>
#include <string>

namespace quorel::inference {

// A model pair that cannot be loaded or run; the text names the layer or the fault and is what
// the user reads.
class ModelError : public std::runtime_error {
public:
    explicit ModelError(const std::string &message)
        : std::runtime_error(message)
    {
    }
};

} // namespace quorel::inference
