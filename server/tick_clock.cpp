#include "server/tick_clock.h"

#include <cerrno>
#include <ctime>

namespace qz::server {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

std::int64_t wait_until(std::int64_t deadline_ns) {
    std::int64_t now = monotonic_ns();
    const std::int64_t wake = deadline_ns - kSpinNs;
    if (now < wake) {
        const timespec at{static_cast<time_t>(wake / kNsPerSecond), static_cast<long>(wake % kNsPerSecond)};
        // An absolute wake-up time makes a sleep cut short by a signal simply
        // resumable; the stop flag is read at the top of the next tick.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        now = monotonic_ns();
    }
    while (now < deadline_ns) {
        cpu_relax();
        now = monotonic_ns();
    }
    return now;
}

}  // namespace qz::server
