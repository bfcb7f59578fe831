/*
 * Checks that delays double from one second to a cap of thirty, with a quarter of jitter either
 * way, and start over after a reset.
 */
#include "matrix/client/backoff.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>

namespace matrix::detail {
namespace {

using std::chrono::milliseconds;

TEST(Backoff, DoublesWithJitterUpToTheCapAndStartsOverAfterReset)
{
    Backoff backoff(milliseconds(1000), milliseconds(30000));
    const qint64 bases[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (qint64 base : bases) {
        const qint64 delay = backoff.next().count();
        // For base 4000 this allows 3000 to 5000; for 30000 the upper bound is the cap, not 37500.
        EXPECT_GE(delay, base * 3 / 4) << base;
        EXPECT_LE(delay, std::min<qint64>(base * 5 / 4, 30000)) << base;
    }
    // Long outages must neither overflow nor exceed the cap.
    for (int i = 0; i < 100; ++i) {
        const qint64 delay = backoff.next().count();
        EXPECT_GE(delay, 22500);
        EXPECT_LE(delay, 30000);
    }
    backoff.reset();
    EXPECT_LE(backoff.next().count(), 1250);
}

} // namespace
} // namespace matrix::detail
