/*
 * Checks that tick deadlines are exact in nanoseconds and that waiting never ends early.
 */
#include "server/tick_clock.h"

#include <gtest/gtest.h>

namespace qz::server {
namespace {

TEST(TickClock, DeadlinesAreTheStartPlusWholeTicksInNanoseconds) {
    EXPECT_EQ(tick_deadline(1'000, 0), 1'000);
    EXPECT_EQ(tick_deadline(1'000, 1), 1'000 + 7'812'500);
    // 128 ticks are exactly one second: no drift from a rounded period.
    EXPECT_EQ(tick_deadline(0, 128), 1'000'000'000);
    // A year is 4,036,608,000 ticks, beyond the signed 32-bit range, and must still be exact.
    EXPECT_EQ(tick_deadline(5, 128ull * 3600 * 24 * 365), 5 + 1'000'000'000ll * 3600 * 24 * 365);
}

TEST(TickClock, WaitNeverReturnsBeforeTheDeadline) {
    for (const std::int64_t ahead : {0ll, 20'000ll, 149'000ll, 151'000ll, 2'000'000ll}) {
        const std::int64_t deadline = monotonic_ns() + ahead;
        const std::int64_t passed = wait_until(deadline);
        EXPECT_GE(passed, deadline) << ahead;
        EXPECT_GE(monotonic_ns(), deadline) << ahead;
    }
}

TEST(TickClock, APastDeadlineReturnsAtOnce) {
    const std::int64_t now = monotonic_ns();
    const std::int64_t passed = wait_until(now - 1'000'000'000);
    // The result is a clock reading, not the deadline passed in, which lies a second before now.
    EXPECT_GE(passed, now);
}

}  // namespace
}  // namespace qz::server
