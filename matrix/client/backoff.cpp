/*
 * Computes the next retry delay from the number of failures since the last reset.
 */
#include "matrix/client/backoff.h"

#include <QRandomGenerator>

#include <algorithm>

namespace matrix::detail {

std::chrono::milliseconds Backoff::next()
{
    // The limit of 20 keeps the shift small however long the failures last. With a first delay of
    // 1 s and a cap of 30 s, the fourth call shifts by 3: 8 s, drawn between 6 and 10 s.
    const int doublings = std::min(failures_++, 20);
    const auto base = std::min(cap_, std::chrono::milliseconds(first_.count() << doublings));
    const double factor = 0.75 + 0.5 * QRandomGenerator::global()->generateDouble();
    // Capped again, since the jitter could lift 30 s to 37.5 s.
    return std::min(cap_, std::chrono::milliseconds(qint64(double(base.count()) * factor)));
}

} // namespace matrix::detail
