/*
 * Checks the clock samples, the peak memory reading and the running totals that make up the room
 * tick profile. A sample taken before a step is handed to add() with the number of rooms stepped,
 * and add() puts the elapsed wall and CPU time on the totals that print() later turns into means.
 * Real clocks are used where time only has to move; where exact text matters, the tests set the
 * totals directly.
 */
#include "server/room_tick_profile.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace qz::server {
namespace {

// Keeps the thread busy so that its CPU time moves.
void burn(std::chrono::microseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    // Volatile keeps the compiler from removing the counting as work without effect.
    volatile std::uint64_t sink = 0;
    while (std::chrono::steady_clock::now() < end) sink = sink + 1;
}

TEST(ProfileSample, BothClocksMoveForward) {
    const ProfileSample first = profile_sample();
    burn(std::chrono::microseconds(2000));
    ProfileSample second = profile_sample();
    EXPECT_GT(second.monotonicNs, first.monotonicNs);
    EXPECT_GT(second.cycles, first.cycles);
    // The thread's CPU time counts only while it runs: on a loaded machine it
    // may lag the wall clock, but busy work keeps moving it.
    for (int i = 0; i < 1000 && second.cycles - first.cycles <= 1'000'000u; ++i) {
        // Up to 1000 further bursts of 2 ms, so the test gives up only after at least two seconds
        // of trying.
        burn(std::chrono::microseconds(2000));
        second = profile_sample();
    }
    EXPECT_GT(second.cycles - first.cycles, 1'000'000u);
}

TEST(PeakRss, ReportsTheProcesssPeakInKib) {
    const std::uint64_t before = peak_rss_kib();
    EXPECT_GT(before, 100u);
    // Filling the block with ones writes to every page; memory that is reserved but untouched
    // would not count as resident.
    std::vector<char> block(64 << 20, 1);  // touch 64 MiB
    EXPECT_GE(peak_rss_kib(), before);
    // The bound is 60 MiB for a block of 64 MiB, which leaves some room in the accounting.
    EXPECT_GE(peak_rss_kib(), 60u * 1024u);
    EXPECT_EQ(block[12345], 1);
}

TEST(RoomTickProfile, AStepOfNoRoomsChangesNothingAndPrintsNothing) {
    RoomTickProfile profile;
    profile.add(profile_sample(), 0);
    EXPECT_EQ(profile.roomTicks, 0u);
    EXPECT_EQ(profile.wall, 0);
    EXPECT_EQ(profile.cycles, 0u);
    std::ostringstream out;
    profile.print(out);
    EXPECT_EQ(out.str(), "");
}

TEST(RoomTickProfile, AddsRoomsWallAndCpuTime) {
    RoomTickProfile profile;
    const ProfileSample before = profile_sample();
    burn(std::chrono::microseconds(500));
    profile.add(before, 3);
    EXPECT_EQ(profile.roomTicks, 3u);
    // Wall time is kept in nanoseconds: the 500 us burn is 500'000.
    EXPECT_GE(profile.wall, 500'000);
    EXPECT_GT(profile.cycles, 0u);
    profile.add(profile_sample(), 2);
    EXPECT_EQ(profile.roomTicks, 5u);
}

TEST(RoomTickProfile, CpuTimeThatWentBackwardsAddsZero) {
    RoomTickProfile profile;
    ProfileSample future = profile_sample();
    // The start now lies far ahead of the present. A plain unsigned subtraction would wrap round
    // to a huge number, so add() has to count zero instead, while the room itself still counts.
    future.cycles += 1'000'000'000'000ull;
    profile.add(future, 1);
    EXPECT_EQ(profile.cycles, 0u);
    EXPECT_EQ(profile.roomTicks, 1u);
}

TEST(RoomTickProfile, KeepsTheLargestRoomFootprints) {
    RoomTickProfile profile;
    profile.note_room_bytes({100, 0});
    // The two maxima are kept apart: 900 stays from this call, although the next one raises the
    // first value to 120.
    profile.note_room_bytes({50, 900});
    profile.note_room_bytes({120, 800});
    EXPECT_EQ(profile.maxPvpRoomBytes, 120u);
    EXPECT_EQ(profile.maxSoloRoomBytes, 900u);
}

TEST(RoomTickProfile, PrintsTheMeansInTheStreamsCurrentFormat) {
    RoomTickProfile profile;
    profile.roomTicks = 4;
    profile.wall = 10'000;  // 2.5 us per room tick
    profile.cycles = 10;
    std::ostringstream out;
    out << std::fixed << std::setprecision(3);  // as the tick-health line leaves it
    profile.print(out);
    const std::string text = out.str();
    const std::string head = "Room tick profile: 4 room ticks, mean wall 2.500 us, mean thread CPU cycles 2.500, process peak RSS ";
    ASSERT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with(" KiB\n")) << text;
    // The 5 is the length of " KiB\n", which leaves just the digits.
    const std::string kib = text.substr(head.size(), text.size() - head.size() - 5);
    EXPECT_GT(std::stoull(kib), 0u);

    // Once room sizes are noted, print() adds a second line for them. The fresh stream has no
    // fixed precision, so the same mean reads 2.5 and not 2.500: print() leaves the number format
    // to the stream.
    profile.note_room_bytes({2048, 4096});
    std::ostringstream plain;
    profile.print(plain);
    EXPECT_NE(plain.str().find("mean wall 2.5 us, mean thread CPU cycles 2.5,"), std::string::npos) << plain.str();
    EXPECT_TRUE(plain.str().ends_with("Duel room object bytes: PvP 2048, solo 4096\n")) << plain.str();
}

}  // namespace
}  // namespace qz::server
