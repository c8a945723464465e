#pragma once
// RoomTickProfile: what Rooms::step costs per simulated room, collected when
// the command line asks for it (--profile-room-ticks) and printed once at
// shutdown.
//
// The "cycles" figure is the tick thread's CPU time in nanoseconds
// (clock_gettime with CLOCK_THREAD_CPUTIME_ID): Linux's per-thread stand-in
// for a cycle counter, immune to other threads and to time spent asleep. The
// peak memory is the process's peak resident set (getrusage).
//
// Tick thread only; nothing here throws.

#include <cstdint>
#include <iosfwd>
#include <utility>

namespace qz::server {

struct ProfileSample {
    std::int64_t monotonicNs = 0;  // the monotonic clock
    std::uint64_t cycles = 0;      // the calling thread's CPU time in ns
};

// The thread's CPU time first, then the monotonic clock.
ProfileSample profile_sample();

// The process's peak resident set in KiB; 0 when it cannot be read.
std::uint64_t peak_rss_kib();

struct RoomTickProfile {
    std::uint64_t roomTicks = 0;        // rooms stepped, summed over the profiled ticks
    std::int64_t wall = 0;              // ns spent in the profiled steps
    std::uint64_t cycles = 0;           // tick thread CPU ns spent in them
    std::uint64_t maxPvpRoomBytes = 0;  // largest footprint of a room without a bot
    std::uint64_t maxSoloRoomBytes = 0; // largest footprint of a room with a bot

    // Adds one step that began at the sample and stepped the given number of
    // rooms; a step of 0 rooms changes nothing. CPU time that went backwards
    // adds 0.
    void add(const ProfileSample& before, std::uint64_t rooms);
    // Folds in Rooms::room_bytes(): {room without a bot, room with a bot}.
    void note_room_bytes(std::pair<std::uint64_t, std::uint64_t> bytes);

    // Nothing when no room tick was profiled. Otherwise "Room tick profile: N
    // room ticks, mean wall W us, mean thread CPU cycles C, process peak RSS
    // K KiB", the means in the stream's current format, and, when a room size
    // was noted, "Duel room object bytes: PvP P, solo S".
    void print(std::ostream& out) const;
    void print() const;
};

}  // namespace qz::server
