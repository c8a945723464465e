#pragma once
// The tick loop's health window: how long the ticks' work took and how many
// ran past the next tick's deadline, reported on standard output once a
// minute of the loop's schedule:
//
//   Tick health: average 0.412 ms, max 1.930 ms, late 0 of 7680
//
// The numbers are written in fixed notation with three decimals, and the
// stream keeps that format for whatever it prints later (the room-tick
// profile's means rely on it). Tick thread only; nothing here throws.

#include <cstdint>
#include <iosfwd>

namespace qz::server {

inline constexpr std::int64_t kTickHealthIntervalNs = 60'000'000'000;

struct TickHealth {
    std::uint64_t ticks = 0;    // ticks in the window
    std::uint64_t late = 0;     // of them, ended after the next tick's deadline
    std::int64_t workSum = 0;   // ns
    std::int64_t workMax = 0;   // ns
    std::int64_t nextReport = 0;  // monotonic ns at which the window is reported

    // One finished tick: its work began at tick_start and ended at now.
    void record(std::int64_t tick_start, std::int64_t now, std::int64_t next_deadline);

    // When now has reached nextReport: writes the line, clears the window and
    // moves nextReport on by one interval (not to now + interval: after a
    // stall the reports follow tick by tick until the schedule is caught up).
    // True when it reported.
    bool report_if_due(std::int64_t now, std::ostream& out);
};

}  // namespace qz::server
