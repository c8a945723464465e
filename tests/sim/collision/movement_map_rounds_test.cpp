// The step-down's rounds against the search as plainly written, every
// round a full overlap query by the tree walk kept in the tests, on level
// floors and ceilings at heights that put the capsule's ends on, beside and
// between the rounds' touching bounds: the same results, bit for bit.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sim/collision/movement_map.h"
#include "sim/movement/movement_rules.h"
#include "tests/sim/collision/collision_bvh_walk_reference.h"
#include "tests/sim/collision_shapes.h"

namespace qz::net {
namespace {

using qz::sim::CollisionTriangle;
using qz::sim::Vec3;

// The step-down as plainly written, on the trees without columns.
CapsuleMoveResult plain_step_down(const MovementMap& walked, const Vec3& center,
                                  const qz::sim::CapsuleParams& capsule, double drop) {
    const double r = capsule.radius;
    const double half_segment = capsule.half_height - r;
    const auto lowered = [&](double d) { return Vec3{center.x, center.y - d, center.z}; };
    const auto overlaps = [&](const Vec3& c) {
        std::uint64_t count = 0;
        return qz::sim::test::reference_capsule_contacts(walked, c, r, half_segment, nullptr, count);
    };
    if (!overlaps(lowered(drop))) return walked.depenetrate(lowered(drop), capsule);
    double low = 0.0;
    double high = drop;
    for (int round = 0; round < 10; ++round) {
        const double mid = (low + high) * 0.5;
        if (overlaps(lowered(mid))) {
            high = mid;
        } else {
            low = mid;
        }
    }
    return walked.depenetrate(lowered(high), capsule);
}

std::array<std::uint64_t, 3> bits(const Vec3& v) {
    return {std::bit_cast<std::uint64_t>(v.x), std::bit_cast<std::uint64_t>(v.y), std::bit_cast<std::uint64_t>(v.z)};
}

TEST(StepDownRounds, LevelFloorsAndCeilingsAtTheRoundsBoundsMatchThePlainSearchBitForBit) {
    const qz::sim::MovementRules rules = qz::sim::embedded_movement_rules();
    const qz::sim::CapsuleParams& capsule = rules.capsule;
    const double r = capsule.radius;
    const double half_segment = capsule.half_height - r;
    // Level cells at three heights, a level ceiling over part of them low
    // enough for the capsule's upper end to reach in some rounds, a ramp
    // and a slope (fronts that are not level), and a level triangle of one
    // point.
    std::vector<CollisionTriangle> walk;
    qz::sim::test::add_floor(walk, 3.0f, 0.0f, 0.5f);
    qz::sim::test::add_floor(walk, 0.75f, 0.125f, 0.25f);
    qz::sim::test::add_floor(walk, 0.25f, 0.3f, 0.25f);
    const float ceiling = static_cast<float>(2.0 * half_segment + 2.0 * r - 0.2);
    walk.push_back({{-3.0f, ceiling, 1.0f}, {3.0f, ceiling, 1.0f}, {3.0f, ceiling, 3.0f}});
    walk.push_back({{-3.0f, ceiling, 1.0f}, {3.0f, ceiling, 3.0f}, {-3.0f, ceiling, 3.0f}});
    walk.push_back({{1.5f, 0.0f, -3.0f}, {1.5f, 0.0f, -1.5f}, {3.0f, 0.6f, -1.5f}});
    walk.push_back({{-3.0f, 0.0f, -3.0f}, {-1.5f, 0.0f, -3.0f}, {-3.0f, 0.0001f, -1.5f}});
    walk.push_back({{0.6f, 0.2f, 0.6f}, {0.6f, 0.2f, 0.6f}, {0.6f, 0.2f, 0.6f}});
    // A thin platform high over the floor, stepped off with drops deep
    // enough for the first rounds' capsules to hang clear between the two.
    walk.push_back({{-3.0f, 6.0f, -1.0f}, {-1.0f, 6.0f, -1.0f}, {-1.0f, 6.0f, 1.0f}});
    walk.push_back({{-3.0f, 6.0f, -1.0f}, {-1.0f, 6.0f, 1.0f}, {-3.0f, 6.0f, 1.0f}});
    MovementMap map;
    init_movement_collision(map, {});
    map.walk_bvh = qz::sim::build_collision_bvh(std::move(walk));
    const MovementMap walked = qz::sim::test::without_columns(map);
    std::mt19937 rng(101);
    std::uniform_int_distribution<int> grid(-12, 12);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double floors[] = {0.0, 0.125, 0.3, 6.0};
    int grounded = 0;
    for (int i = 0; i < 12000; ++i) {
        double x = grid(rng) * 0.25;
        double z = grid(rng) * 0.25;
        if (i % 3 != 0) x += unit(rng) * 0.25;
        if (i % 3 == 2) z += unit(rng) * 0.25;
        double drop = capsule.step_height;
        if (i % 11 == 0) drop = unit(rng) * 0.8;
        if (i % 5 == 1) drop = unit(rng) * 9.0;
        if (i % 97 == 0) drop = 0.0;
        if (i % 89 == 0) drop = 1e-310;  // halvings that round
        // Feet on a floor's height plus a lift of a round's drop, beside
        // it, around where the lower end stops touching (r past the plane,
        // less the early outs' margin), or anywhere.
        double feet = floors[rng() % 4];
        if (i % 7 == 3) {
            // On the platform, dropped to about the floor below it.
            x = -2.9 + 1.8 * unit(rng);
            z = -0.9 + 1.8 * unit(rng);
            feet = 6.0;
            drop = 6.0 + (unit(rng) - 0.5) * 0.8;
        }
        double lift = drop / static_cast<double>(1 << (rng() % 11));
        switch (rng() % 6) {
            case 0: lift = std::nextafter(lift, 1.0); break;
            case 1: lift = std::nextafter(lift, -1.0); break;
            case 2: lift = unit(rng) * drop * 1.1; break;
            case 3: lift = drop / 1024.0 - r * 1e-9 * unit(rng); break;
            case 4: lift = 1e-4; break;
            default: break;
        }
        const Vec3 c{x, feet + lift + capsule.half_height, z};
        const CapsuleMoveResult fast = map.step_down(c, capsule, drop);
        const CapsuleMoveResult slow = plain_step_down(walked, c, capsule, drop);
        ASSERT_EQ(bits(fast.center), bits(slow.center)) << i;
        ASSERT_EQ(bits(fast.normal), bits(slow.normal)) << i;
        ASSERT_EQ(fast.on_ground, slow.on_ground) << i;
        ASSERT_EQ(fast.contact, slow.contact) << i;
        grounded += fast.on_ground;
    }
    EXPECT_GT(grounded, 6000);
}

}  // namespace
}  // namespace qz::net
