/*
 * Pins the random side of a shot: the seed, the generator's sequence, the sampling of a cone and
 * the choice among draws for each pellet. spread_pellets advances the caller's seed and records in
 * the pellets the azimuth and radius draws it kept, so a test can rebuild a direction with
 * cone_sample or replay the generator by hand. Several tests also check the final seed as a count
 * of generator steps, which catches a changed number of draws even when the directions still look
 * right.
 */
#include "sim/weapons/pellet_spread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sim/weapons/mulberry32.h"
#include "sim/weapons/weapon_state.h"

namespace qz::sim {
namespace {

constexpr double kPi = std::numbers::pi;

// atan2 of the cross and dot products stays accurate near zero, where acos of the dot product
// loses digits, and it needs no unit vectors.
double angle_between(const Vec3& a, const Vec3& b) {
    return std::atan2(length(cross(a, b)), dot(a, b)) * 180 / kPi;
}

TEST(SpreadSeedTest, GivesTheRoomSeeds) {
    EXPECT_EQ(spread_seed(1), 0xFD0B808Eu);
    EXPECT_EQ(spread_seed(2), 0x1B4206DDu);
    // Also requires spread_seed to be usable in constant expressions.
    static_assert(spread_seed(1) == 0xFD0B808Eu);
}

TEST(Mulberry32Test, ExactSequenceFromFirstRoomSeed) {
    std::uint32_t state = spread_seed(1);
    EXPECT_EQ(mulberry32_next(state), 0.8871206697076559);
    EXPECT_EQ(mulberry32_next(state), 0.35723572387360036);
    EXPECT_EQ(mulberry32_next(state), 0.6238875633571297);
    // Each draw adds the same constant to the state, modulo 2^32, so the number of draws can be
    // read off the seed.
    EXPECT_EQ(state, spread_seed(1) + 3u * 0x6D2B79F5u);
}

TEST(ConeSampleTest, AngleAndEdges) {
    const Vec3 d = view_forward(0.3, 0.2);
    EXPECT_EQ(cone_sample(d, 0, 0.5, 0.3, 0.7), d);
    EXPECT_EQ(cone_sample(d, -1, 0.5, 0.3, 0.7), d);
    EXPECT_NEAR(angle_between(d, cone_sample(d, 4, 0.5, 0.37, 1)), 4, 1e-9);   // b = 1: the full angle
    EXPECT_NEAR(angle_between(d, cone_sample(d, 4, 0.5, 0.37, 0)), 0, 1e-9);   // b = 0: none
    EXPECT_NEAR(angle_between(d, cone_sample(d, 4, 0.5, 0.1, 0.25)), 2, 1e-9); // sqrt(0.25) x 4
    for (double a : {0.0, 0.25, 0.5, 0.8}) {
        // The angle is the spread times b raised to the exponent: here 3 x 0.5^1 = 1.5 degrees,
        // whatever the azimuth draw a.
        const Vec3 r = cone_sample(d, 3, 1, a, 0.5);
        EXPECT_NEAR(length(r), 1, 1e-12);
        EXPECT_NEAR(angle_between(d, r), 1.5, 1e-9);
    }
    // A vertical aim uses another reference and still gives unit directions.
    for (const Vec3& up : {Vec3{0, 1, 0}, Vec3{0, -1, 0}, view_forward(1, 1.5)}) {
        const Vec3 r = cone_sample(up, 5, 0.5, 0.6, 1);
        EXPECT_NEAR(length(r), 1, 1e-12);
        EXPECT_NEAR(angle_between(up, r), 5, 1e-9);
    }
}

ShotRequest request_with(std::uint64_t pellets, double spread) {
    ShotRequest q{};
    q.pellet_count = pellets;
    q.spread_degrees = spread;
    return q;
}

TEST(SpreadPelletsTest, SameSeedSamePellets) {
    const Vec3 d = view_forward(2, -0.1);
    ShotRequest a = request_with(16, 6);
    ShotRequest b = request_with(16, 6);
    std::uint32_t seed_a = spread_seed(77);
    std::uint32_t seed_b = spread_seed(77);
    spread_pellets(a, d, 0.5, 3, seed_a);
    spread_pellets(b, d, 0.5, 3, seed_b);
    EXPECT_EQ(seed_a, seed_b);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(a.pellets[i].direction, b.pellets[i].direction);
        EXPECT_LE(angle_between(d, a.pellets[i].direction), 6 + 1e-9);
        // The recorded draws are enough to reproduce the direction exactly.
        EXPECT_EQ(a.pellets[i].direction, cone_sample(d, 6, 0.5, a.pellets[i].azimuth_draw, a.pellets[i].radius_draw));
    }
    // Each pellet spends (retries + 1) pairs of draws.
    std::uint32_t expected = spread_seed(77) + 16u * 4u * 2u * 0x6D2B79F5u;
    // 16 pellets x 4 pairs x 2 draws = 128 steps, with unsigned wraparound on both sides.
    EXPECT_EQ(seed_a, expected);
}

TEST(SpreadPelletsTest, FirstPelletTakesFirstDrawAndLaterOnesTheFarthest) {
    const Vec3 d{0, 0, -1};
    ShotRequest q = request_with(2, 5);
    std::uint32_t seed = 1234;
    spread_pellets(q, d, 0.5, 2, seed);

    // Replay the draws by hand.
    std::uint32_t replay = 1234;
    double draws[6][2];
    for (auto& pair : draws) {
        pair[0] = mulberry32_next(replay);
        pair[1] = mulberry32_next(replay);
    }
    // Two retries give three pairs per pellet. The first pellet keeps pair 0 but still uses up
    // pairs 1 and 2, so the second chooses among pairs 3 to 5.
    EXPECT_EQ(q.pellets[0].azimuth_draw, draws[0][0]);
    EXPECT_EQ(q.pellets[0].radius_draw, draws[0][1]);
    // Places a pair of draws on the unit sphere around the x axis, in a cone of one degree instead
    // of the request's five; only the order of the distances matters here.
    auto point = [](double a, double b) {
        const double rho = std::pow(b, 0.5) * kPi / 180;
        const double phi = 2 * kPi * a;
        return Vec3{std::cos(rho), std::cos(phi) * std::sin(rho), std::sin(phi) * std::sin(rho)};
    };
    const Vec3 first = point(draws[0][0], draws[0][1]);
    int best = 3;
    double best_m = -1;
    for (int k = 3; k < 6; ++k) {
        const double m = length_squared(point(draws[k][0], draws[k][1]) - first);
        // Starting from -1 lets the first candidate in, and the strict comparison keeps the
        // earlier one on a tie.
        if (m > best_m) {
            best_m = m;
            best = k;
        }
    }
    EXPECT_EQ(q.pellets[1].azimuth_draw, draws[best][0]);
    EXPECT_EQ(q.pellets[1].radius_draw, draws[best][1]);
}

TEST(SpreadPelletsTest, NegativeRetriesAndNoSpreadDrawNothing) {
    const Vec3 d = view_forward(0.5, 0.1);
    ShotRequest q = request_with(4, 3);
    std::uint32_t seed = 99;
    // Retries of -1 mean zero pairs per pellet, so the seed stands still and the pellets follow
    // the aim despite the spread of 3 degrees.
    spread_pellets(q, d, 0.5, -1, seed);
    EXPECT_EQ(seed, 99u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(q.pellets[i].radius_draw, 0);
        EXPECT_NEAR(angle_between(d, q.pellets[i].direction), 0, 1e-9);
    }
    ShotRequest none = request_with(3, 0);
    spread_pellets(none, d, 0.5, 4, seed);
    EXPECT_EQ(seed, 99u);
    EXPECT_EQ(none.pellets[2].direction, d);
}

TEST(SpreadPelletsTest, NeverWritesPastSixteen) {
    ShotRequest q = request_with(1000, 3);
    std::uint32_t seed = 5;
    spread_pellets(q, Vec3{0, 0, -1}, 0.5, 0, seed);
    // The cap applies to the draws too: 16 pellets x 1 pair = 32 steps, where 1000 pellets would
    // have taken 2000.
    EXPECT_EQ(seed, 5u + 32u * 0x6D2B79F5u);
}

}  // namespace
}  // namespace qz::sim
