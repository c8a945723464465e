#pragma once
// The tick loop's schedule: 128 ticks per second on absolute deadlines of
// the monotonic clock, in integer nanoseconds. Tick n is due at loop start +
// n x 7,812,500 ns, so lateness never accumulates: a late tick is followed at
// once by the next until the schedule is met again.

#include <cstdint>

namespace qz::server {

inline constexpr std::int64_t kTickNs = 7'812'500;  // 1/128 s
inline constexpr std::int64_t kSpinNs = 150'000;    // the stretch before a deadline spun on the clock

// CLOCK_MONOTONIC in nanoseconds (the clock std::chrono::steady_clock reads).
std::int64_t monotonic_ns();

// loop start + tick x 7,812,500 ns.
constexpr std::int64_t tick_deadline(std::int64_t loop_start, std::uint64_t tick) {
    return loop_start + static_cast<std::int64_t>(tick) * kTickNs;
}

// Returns at the deadline or shortly after, never before: sleeps with
// clock_nanosleep on an absolute time of the monotonic clock until 150 us
// before it (resuming after signals), then spins reading the clock, since a
// sleep's wake-up comes tens of microseconds late. Returns the clock reading
// that passed the deadline; a deadline already past returns at once.
std::int64_t wait_until(std::int64_t deadline_ns);

}  // namespace qz::server
