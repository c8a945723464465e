#include "net/weapon_wire_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qz::net {
namespace {

constexpr std::int64_t kFarPast = -(std::int64_t{1} << 62);

TEST(WeaponWireState, TimersInThePastAreZeroNotWrappedAround) {
    EXPECT_EQ(wire_ticks_until(100, 100), 0);
    EXPECT_EQ(wire_ticks_until(99, 100), 0);
    EXPECT_EQ(wire_ticks_until(0, 5'000), 0) << "a reload end of 0 means not reloading";
    EXPECT_EQ(wire_ticks_until(kFarPast, 1), 0);
    EXPECT_EQ(wire_ticks_until(101, 100), 1);
    EXPECT_EQ(wire_ticks_until(100 + 65'535, 100), 65'535);
    EXPECT_EQ(wire_ticks_until(100 + 65'536, 100), 65'535);
    EXPECT_EQ(wire_ticks_until(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()),
              65'535);
}

TEST(WeaponWireState, ShotAgeCountsFromOneTickAfterTheShotPlus128) {
    EXPECT_EQ(wire_shot_age(1'000, 1'000), 128);
    EXPECT_EQ(wire_shot_age(1'000, 990), 138);
    EXPECT_EQ(wire_shot_age(0, kFarPast), 65'535) << "never shot";
    EXPECT_EQ(wire_shot_age(10, 500), 0) << "a shot tick ahead of now gives 0";
    EXPECT_EQ(wire_shot_age(std::numeric_limits<std::int64_t>::max(), 0), 65'535);
}

TEST(WeaponWireState, HundredthsRoundAndClamp) {
    EXPECT_EQ(wire_hundredths(250.004), 25'000);
    EXPECT_EQ(wire_hundredths(-3.0), 0);
    EXPECT_EQ(wire_hundredths(700.0), 65'535);
    EXPECT_EQ(wire_hundredths(655.35), 65'535);
    EXPECT_EQ(wire_hundredths(0.005), 1);
    EXPECT_EQ(wire_hundredths(std::nan("")), 0);
    EXPECT_EQ(wire_hundredths(std::numeric_limits<double>::infinity()), 65'535);
}

TEST(WeaponWireState, ZoomBlendClampsFirst) {
    EXPECT_EQ(wire_zoom_blend(0.5), 32'768);
    EXPECT_EQ(wire_zoom_blend(1.5), 65'535);
    EXPECT_EQ(wire_zoom_blend(-0.1), 0);
    EXPECT_EQ(wire_zoom_blend(std::nan("")), 0);
}

TEST(WeaponWireState, MagazinesStayInTheirOwnSlotBits) {
    EXPECT_EQ(pack_slot_ammo(25, 12, 1), 25u | (12u << 8) | (1u << 16));
    EXPECT_EQ(pack_slot_ammo(300, 0, 0), 255u) << "a big primary magazine saturates, it does not spill";
    EXPECT_EQ(pack_slot_ammo(0, 256, 0), 255u << 8);
    EXPECT_EQ(pack_slot_ammo(-1, 5, 0), 5u << 8) << "a negative magazine does not set every bit";
    EXPECT_EQ(pack_slot_ammo(0, 0, 70'000), 0xFFFFu << 16);
    EXPECT_EQ(pack_slot_ammo(0, 0, -7), 0u);
}

TEST(WeaponWireState, CountsSaturate) {
    EXPECT_EQ(wire_u16_count(70'000), 65'535);
    EXPECT_EQ(wire_u16_count(-1), 0);
    EXPECT_EQ(wire_u8_count(300), 255);
    EXPECT_EQ(wire_u8_count(3), 3);
}

}  // namespace
}  // namespace qz::net
