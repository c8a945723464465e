/*
 * Drives many seats from a few threads, each owning one group of consecutive seats. Seats are
 * added first; start() then cuts them into groups and gives each a thread that, once per server
 * tick, takes in the datagrams of its seats and lets them act. The group's mutex is held for that
 * whole pass, and with_seat, for_each and timing take the same mutex, so they see a seat between
 * passes only. The groups outlive stop(), so results can still be read afterwards.
 */
#include "tests/support/seat_fleet.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace qz::test {
namespace {

constexpr std::size_t kStartsPerTick = 32;

// Splits nanoseconds into whole seconds and the rest: 1,500,000,000 becomes 1 s and 500,000,000
// ns.
timespec span_of(std::int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

// At least one seat per group, because a step of zero would keep the loop in start() from ending.
SeatFleet::SeatFleet(CollisionLookup collision, std::size_t seats_per_group)
    : collision_(std::move(collision)), seats_per_group_(std::max<std::size_t>(seats_per_group, 1)) {}

SeatFleet::~SeatFleet() { stop(); }

std::size_t SeatFleet::add(std::unique_ptr<UdpSeat> seat) {
    if (running()) throw std::logic_error("SeatFleet::add after start");
    seats_.push_back(std::move(seat));
    return seats_.size() - 1;
}

void SeatFleet::start() {
    if (running()) return;
    groups_.clear();
    for (std::size_t first = 0; first < seats_.size(); first += seats_per_group_) {
        auto group = std::make_unique<Group>();
        group->first = first;
        for (std::size_t i = first; i < std::min(seats_.size(), first + seats_per_group_); ++i) {
            group->seats.push_back(seats_[i].get());
        }
        groups_.push_back(std::move(group));
    }
    for (const std::unique_ptr<Group>& group : groups_) {
        Group* g = group.get();
        g->thread = std::jthread([this, g](std::stop_token stop) { run_group(*g, stop); });
    }
}

void SeatFleet::stop() {
    // All threads are asked to stop before the first join, so they finish their last ticks side by
    // side and not one after another.
    for (const std::unique_ptr<Group>& group : groups_) group->thread.request_stop();
    for (const std::unique_ptr<Group>& group : groups_) {
        if (group->thread.joinable()) group->thread.join();
    }
}

void SeatFleet::run_group(Group& group, std::stop_token stop) const {
    const std::int64_t start = monotonic_ns();
    for (std::uint64_t n = 0; !stop.stop_requested(); ++n) {
        // Counted from the start and not from the last pass, so delays do not add up; after a slow
        // pass the sleep returns at once until the thread has caught up.
        const std::int64_t deadline = start + static_cast<std::int64_t>(n) * kServerTickNs;
        // Sleeps to the deadline rather than waking for each datagram: a
        // waiting reader makes the server's every send pay for waking it,
        // and the kernel's arrival stamps keep the timing exact anyway.
        const timespec until = span_of(deadline);
        // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        // Taken before the lock, so time spent waiting for a reader counts towards the pass.
        const std::int64_t pass_start = monotonic_ns();
        const std::lock_guard lock(group.mutex);
        for (UdpSeat* seat : group.seats) seat->take_datagrams(n, pass_start);
        // The seats start a few at a time (their hellos would otherwise
        // arrive all in one tick), 32 a tick across the fleet.
        for (std::size_t i = 0; i < group.seats.size(); ++i) {
            // Uses the fleet-wide index: seat 5 of a group that begins at 64 is seat 69, and 69 /
            // 32 = 2, so it first acts on tick 2.
            if ((group.first + i) / kStartsPerTick <= n) group.seats[i]->act(n, collision_);
        }
        const std::int64_t pass_end = monotonic_ns();
        ++group.timing.ticks;
        // Late means that the pass ran beyond the next tick's deadline.
        if (pass_end > deadline + kServerTickNs) ++group.timing.late_ticks;
        group.timing.max_pass_ns = std::max(group.timing.max_pass_ns, pass_end - pass_start);
    }
}

void SeatFleet::with_seat(std::size_t index, const std::function<void(UdpSeat&)>& read) {
    UdpSeat& seat = *seats_.at(index);
    for (const std::unique_ptr<Group>& group : groups_) {
        if (index >= group->first && index < group->first + group->seats.size()) {
            const std::lock_guard lock(group->mutex);
            read(seat);
            return;
        }
    }
    read(seat);  // not started: nothing else runs
}

void SeatFleet::for_each(const std::function<void(std::size_t, UdpSeat&)>& read) {
    if (groups_.empty()) {
        for (std::size_t i = 0; i < seats_.size(); ++i) read(i, *seats_[i]);
        return;
    }
    for (const std::unique_ptr<Group>& group : groups_) {
        // Locks one group at a time, so the seats of different groups may be seen at different
        // ticks.
        const std::lock_guard lock(group->mutex);
        for (std::size_t i = 0; i < group->seats.size(); ++i) read(group->first + i, *group->seats[i]);
    }
}

FleetTiming SeatFleet::timing() const {
    FleetTiming total;
    for (const std::unique_ptr<Group>& group : groups_) {
        const std::lock_guard lock(group->mutex);
        // Ticks add up over the groups: three groups after 100 ticks each give 300.
        total.ticks += group->timing.ticks;
        total.late_ticks += group->timing.late_ticks;
        total.max_pass_ns = std::max(total.max_pass_ns, group->timing.max_pass_ns);
    }
    return total;
}

}  // namespace qz::test
