#include "bridge/seen_events.h"

#include <gtest/gtest.h>

namespace zelvo::detail {
namespace {

// Many distinct IDs of the homeserver's form, each new once, then each a repeat: a hash that folded
// two IDs together would leave a message unanswered.
TEST(SeenEventsTest, EachIdIsNewOnceAndOnlyOnce)
{
    SeenEvents seen;
    const auto id = [](int number) { return QStringLiteral("$%1abcdefghijklmnopqrstuvwxyz012345678:localhost").arg(number); };
    for (int number = 0; number < 20000; ++number)
        ASSERT_TRUE(seen.firstSighting(id(number))) << number;
    for (int number = 0; number < 20000; ++number)
        ASSERT_FALSE(seen.firstSighting(id(number))) << number;
    EXPECT_TRUE(SeenEvents().firstSighting(id(0))); // another run remembers nothing
}

} // namespace
} // namespace zelvo::detail
