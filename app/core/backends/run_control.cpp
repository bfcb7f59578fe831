/*
 * Records each step and the first stop before signalling it, so slots see the new state.
 */
#include "core/backends/run_control.h"

namespace zelvo {

void RunControl::reportStep(const QString& step)
{
    ++steps_;
    lastStep_ = step;
    Q_EMIT stepTaken(step);
}

void RunControl::stop()
{
    if (std::exchange(stopAsked_, true))
        return;
    Q_EMIT stopRequested();
}

} // namespace zelvo
