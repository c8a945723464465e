/*
 * Feeds TickHealth made-up start, end and deadline times in nanoseconds, so no real clock is
 * involved. record() adds ticks to a window; once nextReport is reached, report_if_due() prints
 * the window, clears it and moves nextReport on by one interval.
 */
#include "server/tick_health.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qz::server {
namespace {

TEST(TickHealth, CountsLateTicksAndTheWork) {
    TickHealth health;
    health.record(0, 1'000'000, 7'812'500);          // 1 ms of work, on time
    health.record(7'812'500, 7'812'500 + 9'000'000, 15'625'000);  // 9 ms, past the next deadline
    health.record(15'625'000, 15'625'000, 15'625'000);  // ends on the deadline: not late
    EXPECT_EQ(health.ticks, 3u);
    EXPECT_EQ(health.late, 1u);
    EXPECT_EQ(health.workSum, 10'000'000);
    EXPECT_EQ(health.workMax, 9'000'000);
}

TEST(TickHealth, ReportsOncePerIntervalInFixedThreeDecimalsAndClearsTheWindow) {
    TickHealth health;
    health.nextReport = kTickHealthIntervalNs;
    health.record(0, 412'345, 7'812'500);
    health.record(0, 1'930'000, 7'812'500);
    health.record(0, 10'000'000, 7'812'500);
    std::ostringstream out;
    EXPECT_FALSE(health.report_if_due(kTickHealthIntervalNs - 1, out));
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(health.report_if_due(kTickHealthIntervalNs, out));
    // The work adds up to 12,342,345 ns, which over three ticks is 4,114,115 ns or 4.114 ms. Only
    // the 10 ms tick ends after its deadline of 7,812,500 ns.
    EXPECT_EQ(out.str(), "Tick health: average 4.114 ms, max 10.000 ms, late 1 of 3\n");
    EXPECT_EQ(health.ticks, 0u);
    EXPECT_EQ(health.late, 0u);
    EXPECT_EQ(health.workSum, 0);
    EXPECT_EQ(health.workMax, 0);
    EXPECT_EQ(health.nextReport, 2 * kTickHealthIntervalNs);
    // The stream keeps the format for later numbers.
    out.str("");
    out << 2.5;
    EXPECT_EQ(out.str(), "2.500");
}

TEST(TickHealth, AfterAStallReportsFollowTickByTickUntilCaughtUp) {
    TickHealth health;
    health.nextReport = kTickHealthIntervalNs;
    std::ostringstream out;
    const std::int64_t stalled = 3 * kTickHealthIntervalNs + 5;
    int reports = 0;
    for (int tick = 0; tick < 5; ++tick) {
        health.record(stalled, stalled + 100, stalled);
        reports += health.report_if_due(stalled + 100, out) ? 1 : 0;
    }
    // The time stays just past three intervals. The first three ticks report while nextReport
    // moves from one interval to four, and the last two find it not yet due.
    EXPECT_EQ(reports, 3);
    EXPECT_EQ(health.nextReport, 4 * kTickHealthIntervalNs);
}

}  // namespace
}  // namespace qz::server
