#pragma once

#include <chrono>

namespace matrix::detail {

// Delays between failed attempts: doubling from `first` up to `cap`, each drawn with ±25 % jitter so
// that many clients do not retry in step.
class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap) : first_(first), cap_(cap) {}

    std::chrono::milliseconds next();
    void reset() { failures_ = 0; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds cap_;
    int failures_ = 0;
};

} // namespace matrix::detail
