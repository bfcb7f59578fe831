#pragma once

#include <exception>

namespace base {

// Work called off by its owner — a client disposed, its requests aborted — rather than failed: there is
// nothing to retry and nothing wrong to report. Whoever shows failures to people words it themselves.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

} // namespace base
