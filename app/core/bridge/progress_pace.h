#pragma once

#include <chrono>

namespace zelvo {

// How a long backend run's progress message in the chat keeps pace: posted once the run has taken
// `threshold`, edited at most every `spacing`, never more than `maxEdits` times, the last edit (the
// run's outcome) included.
struct ProgressPace {
    std::chrono::milliseconds threshold{5000};
    std::chrono::milliseconds spacing{5000};
    int maxEdits = 60;
};

// What the message says while nothing has been reported: an agent works, an HTTP service is waited for.
enum class ProgressKind { agent, request };

} // namespace zelvo
