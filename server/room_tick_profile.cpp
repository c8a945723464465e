/*
 * Measures what a tick step costs: the caller takes profile_sample() before the step, and add()
 * takes a second sample after it and accumulates the differences. The totals are divided by the
 * number of rooms stepped, not the number of steps, and only when print() runs. Clock and memory
 * readings that fail become 0 rather than errors.
 */
#include "server/room_tick_profile.h"

#include <sys/resource.h>

#include <ctime>
#include <iostream>

namespace qz::server {
namespace {

std::int64_t clock_ns(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

ProfileSample profile_sample() {
    ProfileSample sample;
    sample.cycles = static_cast<std::uint64_t>(clock_ns(CLOCK_THREAD_CPUTIME_ID));
    sample.monotonicNs = clock_ns(CLOCK_MONOTONIC);
    return sample;
}

std::uint64_t peak_rss_kib() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
    // Linux reports ru_maxrss in KiB already.
    return static_cast<std::uint64_t>(usage.ru_maxrss);
}

void RoomTickProfile::add(const ProfileSample& before, std::uint64_t rooms) {
    if (rooms == 0) return;
    const ProfileSample now = profile_sample();
    roomTicks += rooms;
    wall += now.monotonicNs - before.monotonicNs;
    // The difference is unsigned, so a reading below the earlier one would wrap to a huge count
    // without this test.
    cycles += now.cycles >= before.cycles ? now.cycles - before.cycles : 0;
}

void RoomTickProfile::note_room_bytes(std::pair<std::uint64_t, std::uint64_t> bytes) {
    if (bytes.first > maxPvpRoomBytes) maxPvpRoomBytes = bytes.first;
    if (bytes.second > maxSoloRoomBytes) maxSoloRoomBytes = bytes.second;
}

void RoomTickProfile::print(std::ostream& out) const {
    if (roomTicks == 0) return;
    const double ticks = static_cast<double>(roomTicks);
    // Wall time is summed in nanoseconds, hence the 1000: 3,000,000 ns over 150 room ticks prints
    // as a mean of 20 us.
    out << "Room tick profile: " << roomTicks << " room ticks, mean wall "
        << static_cast<double>(wall) / (ticks * 1000.0) << " us, mean thread CPU cycles "
        << static_cast<double>(cycles) / ticks << ", process peak RSS " << peak_rss_kib() << " KiB\n";
    if (maxPvpRoomBytes != 0 || maxSoloRoomBytes != 0) {
        out << "Duel room object bytes: PvP " << maxPvpRoomBytes << ", solo " << maxSoloRoomBytes << '\n';
    }
    out << std::flush;
}

void RoomTickProfile::print() const { print(std::cout); }

}  // namespace qz::server
