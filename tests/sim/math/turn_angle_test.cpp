/*
 * Holds short_turn to the exact bits of std::remainder by 2 pi, first on hand-picked edges and
 * then on a seeded random sweep. Each input goes through both functions, and the results are
 * compared as integers from bits(), because == would accept 0.0 for -0.0. Where the reference is
 * NaN, the result need only be NaN too.
 */
#include "sim/math/turn_angle.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace qz::sim {
namespace {

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The plain remainder it stands for, kept as the reference.
double reference(double x) { return std::remainder(x, 2.0 * std::numbers::pi); }

// The movement code wrote the turn as std::remainder(x, 6.283185307179586):
// the same double.
static_assert(6.283185307179586 == 2.0 * std::numbers::pi);

TEST(ShortTurnTest, MatchesTheRemainderAtTheEdges) {
    constexpr double kPi = std::numbers::pi;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<double> cases = {0.0, -0.0, kPi, -kPi, 2.0 * kPi, -2.0 * kPi, 3.0 * kPi, -3.0 * kPi,
                                 std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::min(),
                                 1e300, -1e300, kInf, -kInf, std::numeric_limits<double>::quiet_NaN()};
    // The nearest multiple of 2 pi changes at odd multiples of pi. Four neighbouring doubles on
    // each side catch a boundary that is one step off.
    for (const double edge : {kPi, -kPi, 2.0 * kPi, -2.0 * kPi, 3.0 * kPi}) {
        double up = edge;
        double down = edge;
        for (int i = 0; i < 4; ++i) {
            up = std::nextafter(up, kInf);
            down = std::nextafter(down, -kInf);
            cases.push_back(up);
            cases.push_back(down);
        }
    }
    for (const double x : cases) {
        const double want = reference(x);
        const double got = short_turn(x);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << x;
        } else {
            EXPECT_EQ(bits(got), bits(want)) << x;
        }
    }
}

TEST(ShortTurnTest, MatchesTheRemainderOnRandomAngles) {
    std::mt19937_64 rng(2'718);
    std::uniform_real_distribution<double> near(-8.0, 8.0);
    std::uniform_real_distribution<double> far(-1e6, 1e6);
    for (int i = 0; i < 200'000; ++i) {
        // One draw in three reaches up to a million, where many turns come off; the others stay
        // within 8.
        const double x = i % 3 == 0 ? far(rng) : near(rng);
        ASSERT_EQ(bits(short_turn(x)), bits(reference(x))) << x;
    }
}

}  // namespace
}  // namespace qz::sim
