/*
 * Checks the conversions that squeeze weapon timers, shot ages, fractional values and magazine
 * counts into unsigned fields of 8 or 16 bits. The common rule is that a value outside a field's
 * range stops at the nearest end and never wraps or spills into a neighbour. The first tests pin
 * single values at and around those ends. The last one runs the two floating-point conversions
 * against slower reference versions over a large set of inputs and demands identical results.
 */
#include "net/weapon_wire_state.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace qz::net {
namespace {

// Minus 2 to the power 62 is far below any tick used here, yet taking it away from a small tick
// still fits in 64 bits: 0 minus this is 2 to the power 62.
constexpr std::int64_t kFarPast = -(std::int64_t{1} << 62);

TEST(WeaponWireState, TimersInThePastAreZeroNotWrappedAround) {
    EXPECT_EQ(wire_ticks_until(100, 100), 0);
    EXPECT_EQ(wire_ticks_until(99, 100), 0);
    EXPECT_EQ(wire_ticks_until(0, 5'000), 0) << "a reload end of 0 means not reloading";
    EXPECT_EQ(wire_ticks_until(kFarPast, 1), 0);
    EXPECT_EQ(wire_ticks_until(101, 100), 1);
    // 65,535 ticks ahead is the last distance that is sent exactly; one more tick gives the same
    // value.
    EXPECT_EQ(wire_ticks_until(100 + 65'535, 100), 65'535);
    EXPECT_EQ(wire_ticks_until(100 + 65'536, 100), 65'535);
    // The true difference does not fit in a signed 64-bit integer, so a plain subtraction would
    // overflow before any clamp could act.
    EXPECT_EQ(wire_ticks_until(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()),
              65'535);
}

TEST(WeaponWireState, ShotAgeCountsFromOneTickAfterTheShotPlus128) {
    EXPECT_EQ(wire_shot_age(1'000, 1'000), 128);
    // Ten ticks since the shot plus 128 gives 138.
    EXPECT_EQ(wire_shot_age(1'000, 990), 138);
    EXPECT_EQ(wire_shot_age(0, kFarPast), 65'535) << "never shot";
    // 10 - 500 + 128 is -362, which must become 0 and not a large unsigned number.
    EXPECT_EQ(wire_shot_age(10, 500), 0) << "a shot tick ahead of now gives 0";
    // Adding 128 to this age would overflow, so the upper limit has to apply before the sum goes
    // out of range.
    EXPECT_EQ(wire_shot_age(std::numeric_limits<std::int64_t>::max(), 0), 65'535);
}

TEST(WeaponWireState, HundredthsRoundAndClamp) {
    // 250.004 scales to 25,000.4 and rounds down.
    EXPECT_EQ(wire_hundredths(250.004), 25'000);
    EXPECT_EQ(wire_hundredths(-3.0), 0);
    EXPECT_EQ(wire_hundredths(700.0), 65'535);
    EXPECT_EQ(wire_hundredths(655.35), 65'535);
    // 0.005 scales to one half, which rounds up to 1.
    EXPECT_EQ(wire_hundredths(0.005), 1);
    // Comparisons with NaN are false, so range checks alone would not catch it; it has its own
    // defined result of 0.
    EXPECT_EQ(wire_hundredths(std::nan("")), 0);
    EXPECT_EQ(wire_hundredths(std::numeric_limits<double>::infinity()), 65'535);
}

TEST(WeaponWireState, ZoomBlendClampsFirst) {
    // Half of 65,535 is 32,767.5, and the half rounds up.
    EXPECT_EQ(wire_zoom_blend(0.5), 32'768);
    EXPECT_EQ(wire_zoom_blend(1.5), 65'535);
    EXPECT_EQ(wire_zoom_blend(-0.1), 0);
    EXPECT_EQ(wire_zoom_blend(std::nan("")), 0);
}

TEST(WeaponWireState, MagazinesStayInTheirOwnSlotBits) {
    // The first magazine takes bits 0 to 7, the second bits 8 to 15 and the third bits 16 to 31,
    // so the last one has room for 65,535 where the others stop at 255.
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

// The two roundings as they were before they did without the library call,
// kept as the reference.
namespace reference {

std::uint16_t wire_hundredths(double value) {
    // NaN has to go first: it would pass both range checks below and reach lround, whose result
    // for it is unspecified.
    if (std::isnan(value)) {
        return 0;
    }
    const double scaled = value * 100.0;
    if (scaled <= 0.0) {
        return 0;
    }
    // Past this point the scaled value is below 65,535, so rounding gives at most 65,535 and the
    // cast cannot lose bits.
    if (scaled >= 65'535.0) {
        return 65'535;
    }
    return static_cast<std::uint16_t>(std::lround(scaled));
}

std::uint16_t wire_zoom_blend(double transition) {
    if (std::isnan(transition) || transition <= 0.0) {
        return 0;
    }
    if (transition >= 1.0) {
        return 65'535;
    }
    // lround takes halves away from zero, and that is the tie rule the real functions must
    // reproduce.
    return static_cast<std::uint16_t>(std::lround(transition * 65'535.0));
}

}  // namespace reference

// Halves of the scaled value and their neighbours one ulp either side (where
// a rounding of x + 0.5 would go wrong), the ends of the ranges, zeros,
// subnormals, infinities and NaNs, random values in and around the ranges
// and random bit patterns.
TEST(WeaponWireState, RoundingsMatchTheReferenceBitForBit) {
    std::vector<double> inputs = {0.0, -0.0, 0.5, 0.49999999999999994, 1.0, 655.35, 655.345, 655.34, 0.005,
                                  std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::nan(""), -std::nan("")};
    // Every seventh step is taken to keep the run short. Each step adds twelve inputs: two scales,
    // a half and a whole value for each, and three neighbours of both.
    for (int k = 0; k < 65'536; k += 7) {
        for (const double scale : {100.0, 65'535.0}) {
            const double half = (k + 0.5) / scale;
            const double whole = k / scale;
            for (const double at : {half, whole}) {
                inputs.push_back(at);
                inputs.push_back(std::nextafter(at, 0.0));
                inputs.push_back(std::nextafter(at, 1e9));
            }
        }
    }
    // The fixed seed repeats the same sequence on each run, so a failing input can be reproduced.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> hundredths(-1.0, 700.0);
    std::uniform_real_distribution<double> blend(-0.1, 1.1);
    for (int i = 0; i < 200'000; ++i) {
        inputs.push_back(hundredths(rng));
        inputs.push_back(blend(rng));
        inputs.push_back(std::bit_cast<double>(rng()));
    }
    for (const double x : inputs) {
        // Hexadecimal output shows the failing input exactly, where a rounded decimal could name a
        // different double.
        ASSERT_EQ(wire_hundredths(x), reference::wire_hundredths(x)) << std::hexfloat << x;
        ASSERT_EQ(wire_zoom_blend(x), reference::wire_zoom_blend(x)) << std::hexfloat << x;
    }
}

}  // namespace
}  // namespace qz::net
