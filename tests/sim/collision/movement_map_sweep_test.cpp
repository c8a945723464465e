// The capsule move whose first depenetration, step-down list and last
// depenetration are answered from the step-down's sweep (and whose sweep
// comes from the trees' columns until a query lists the move's leaves)
// against the move as it stood, kept in the tests: walkers stepping tick
// after tick (so they rest a skin above what they stand on, as players do),
// capsules sunk into floors, under ceilings their lift reaches, on edges,
// vertices, slopes, steps and clutter, on the sample maps, far from the
// origin, and on trees without columns or stored boxes: the same results,
// bit for bit.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/collision/movement_map.h"
#include "sim/collision/movement_map_loader.h"
#include "sim/movement/movement_rules.h"
#include "tests/sim/collision/collision_bvh_walk_reference.h"
#include "tests/sim/collision/movement_map_reference.h"
#include "tests/sim/collision_shapes.h"
#include "tests/support/temp_dir.h"
#include "tools/mapgen/sample_maps.h"

namespace qz::net {
namespace {

using qz::sim::CollisionTriangle;
using qz::sim::Vec3;
using qz::sim::test::add_box;
using qz::sim::test::add_floor;

const qz::sim::CapsuleParams& capsule() {
    static const qz::sim::MovementRules rules = qz::sim::embedded_movement_rules();
    return rules.capsule;
}

std::array<std::uint64_t, 3> bits(const Vec3& v) {
    return {std::bit_cast<std::uint64_t>(v.x), std::bit_cast<std::uint64_t>(v.y), std::bit_cast<std::uint64_t>(v.z)};
}

void expect_bits(const CapsuleMoveResult& fast, const CapsuleMoveResult& slow, const std::string& where) {
    ASSERT_EQ(bits(fast.center), bits(slow.center)) << where;
    ASSERT_EQ(bits(fast.normal), bits(slow.normal)) << where;
    ASSERT_EQ(fast.on_ground, slow.on_ground) << where;
    ASSERT_EQ(fast.contact, slow.contact) << where;
}

MovementMap map_of(std::vector<CollisionTriangle> walk, std::vector<CollisionTriangle> statics = {}) {
    MovementMap map;
    init_movement_collision(map, statics);
    map.walk_bvh = qz::sim::build_collision_bvh(std::move(walk));
    return map;
}

// Floors of 1 m and 0.5 m cells, crates, a wall, walkable and steep ramps,
// a step, coplanar faces, a low ceiling that a lifted capsule's upper end
// reaches, a thin platform over the floor, slivers and degenerate triangles.
std::vector<CollisionTriangle> mixed_ground(float ox, float oz) {
    std::vector<CollisionTriangle> walk;
    const auto at = [&](float x, float y, float z) { return qz::sim::Vec3f{ox + x, y, oz + z}; };
    std::vector<CollisionTriangle> floor;
    add_floor(floor, 6.0f, 0.0f, 1.0f);
    for (CollisionTriangle& t : floor) {
        for (qz::sim::Vec3f* v : {&t.a, &t.b, &t.c}) *v = at(v->x, v->y, v->z);
    }
    walk.insert(walk.end(), floor.begin(), floor.end());
    std::mt19937 rng(113);
    std::uniform_real_distribution<float> height(0.05f, 0.7f);
    for (float x = -5.0f; x < -1.0f; x += 0.75f) {
        for (float z = -5.0f; z < -1.0f; z += 0.75f) {
            if (rng() % 2 == 0) add_box(walk, at(x, 0.0f, z), at(x + 0.3f, height(rng), z + 0.3f));
        }
    }
    add_box(walk, at(1.0f, 0.0f, 4.0f), at(4.0f, 2.5f, 4.2f));      // a wall
    add_box(walk, at(-4.0f, 0.0f, 1.0f), at(-2.0f, 0.3f, 3.0f));    // a step
    add_box(walk, at(-4.0f, 0.0f, 1.0f), at(-2.0f, 0.3f, 3.0f));    // the same faces again
    walk.push_back({at(1.0f, 0.0f, -5.0f), at(1.0f, 0.0f, -2.0f), at(4.0f, 1.2f, -2.0f)});  // walkable ramp
    walk.push_back({at(1.0f, 0.0f, -5.0f), at(4.0f, 1.2f, -2.0f), at(4.0f, 1.2f, -5.0f)});
    walk.push_back({at(4.0f, 0.0f, -1.0f), at(5.0f, 2.0f, -1.0f), at(4.0f, 0.0f, 1.0f)});   // steep
    // A ceiling over (0..3, 0..3) low enough for a standing capsule's
    // upper end to come within a skin of it.
    const float ceiling = static_cast<float>(2.0 * capsule().half_height + 2e-4);
    walk.push_back({at(0.0f, ceiling, 0.0f), at(3.0f, ceiling, 0.0f), at(3.0f, ceiling, 3.0f)});
    walk.push_back({at(0.0f, ceiling, 0.0f), at(3.0f, ceiling, 3.0f), at(0.0f, ceiling, 3.0f)});
    // A thin platform at 0.4 m over (-1..1, -1..0).
    walk.push_back({at(-1.0f, 0.4f, -1.0f), at(1.0f, 0.4f, -1.0f), at(1.0f, 0.4f, 0.0f)});
    walk.push_back({at(-1.0f, 0.4f, -1.0f), at(1.0f, 0.4f, 0.0f), at(-1.0f, 0.4f, 0.0f)});
    std::uniform_real_distribution<float> spot(-5.0f, 5.0f);
    std::uniform_real_distribution<float> size(-0.08f, 0.08f);
    for (int i = 0; i < 60; ++i) {
        const float x = spot(rng), y = height(rng) * 0.5f, z = spot(rng);
        walk.push_back({at(x, y, z), at(x + size(rng), y + size(rng), z + size(rng)), at(x + size(rng), y, z)});
    }
    walk.push_back({at(2.5f, 0.1f, 2.5f), at(2.5f, 0.1f, 2.5f), at(2.5f, 0.1f, 2.5f)});  // one point
    walk.push_back({at(-0.5f, 0.0f, 2.5f), at(0.5f, 0.0f, 2.5f), at(1.5f, 0.0f, 2.5f)});  // a line
    return walk;
}

// Walks `ticks` steps on `map` from random spots as a player would (running
// on the ground, falling, jumping now and then, turning, standing still),
// each step's move compared with the reference and the walk going on from
// its result. Returns the steps that ended on the ground.
int walk_and_compare(const MovementMap& map, float x0, float x1, float z0, float z1, double floor_y, int ticks,
                     std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const qz::sim::CapsuleParams& cap = capsule();
    constexpr double kDt = 1.0 / 128.0;
    int grounded = 0;
    Vec3 c;
    Vec3 velocity;
    bool on_ground = false;
    for (int i = 0; i < ticks; ++i) {
        if (i % 400 == 0) {
            // A fresh start: dropped from a little above, or sunk a little.
            c = {x0 + (x1 - x0) * unit(rng), floor_y + cap.half_height + (unit(rng) - 0.3) * 0.2,
                 z0 + (z1 - z0) * unit(rng)};
            velocity = {};
            on_ground = i % 800 == 0;
        }
        const bool outside = c.x < x0 || c.x > x1 || c.z < z0 || c.z > z1;
        if (i % 37 == 0 || (outside && i % 8 == 0)) {
            // A new heading, back toward the area when the walk left it.
            double angle = unit(rng) * 6.283185307179586;
            if (outside) angle = std::atan2((z0 + z1) * 0.5 - c.z, (x0 + x1) * 0.5 - c.x);
            const double speed = i % 5 == 0 && !outside ? 0.0 : (i % 3 == 0 ? 7.0 : 5.4 * unit(rng));
            velocity.x = std::cos(angle) * speed;
            velocity.z = std::sin(angle) * speed;
        }
        if (on_ground && i % 397 == 5) velocity.y = 5.0;  // a jump
        if (!on_ground) velocity.y -= 9.81 * kDt;
        const Vec3 d{velocity.x * kDt, on_ground && velocity.y <= 0.0 ? 0.0 : velocity.y * kDt, velocity.z * kDt};
        const CapsuleMoveResult fast = map.move_capsule(c, d, cap, on_ground);
        const CapsuleMoveResult slow = reference::reference_move_capsule(map, c, d, cap, on_ground);
        expect_bits(fast, slow, "tick " + std::to_string(i));
        if (::testing::Test::HasFatalFailure()) return grounded;
        c = fast.center;
        on_ground = fast.on_ground != 0;
        if (on_ground) velocity.y = 0.0;
        grounded += on_ground;
    }
    return grounded;
}

TEST(MovementMapSweep, WalkersOnMixedGroundMatchTheMoveAsItStoodBitForBit) {
    for (const float far : {0.0f, 3000.0f, -20000.0f, 250000.0f}) {
        const MovementMap map = map_of(mixed_ground(far, far * 0.5f));
        const int grounded = walk_and_compare(map, far - 5.5f, far + 5.5f, far * 0.5f - 5.5f, far * 0.5f + 5.5f,
                                              0.0, 12000, 131);
        if (HasFatalFailure()) return;
        EXPECT_GT(grounded, 6000) << far;
    }
}

TEST(MovementMapSweep, WalkersOnTreesWithoutColumnsOrBoxesMatchBitForBit) {
    // Without columns the step-down's list comes from the move's region;
    // with a static tree as well, from both trees; on a hand-assembled tree
    // (no stored boxes) from the plain queries.
    const MovementMap map = map_of(mixed_ground(0.0f, 0.0f));
    const MovementMap walked = qz::sim::test::without_columns(map);
    EXPECT_GT(walk_and_compare(walked, -5.5f, 5.5f, -5.5f, 5.5f, 0.0, 6000, 137), 3000);
    if (HasFatalFailure()) return;
    std::vector<CollisionTriangle> statics;
    add_box(statics, {-0.5f, 0.0f, -3.0f}, {0.5f, 0.2f, -2.0f});
    statics.push_back({{-6.0f, 0.0f, -6.0f}, {6.0f, 0.0f, -6.0f}, {6.0f, 0.0f, 6.0f}});
    const MovementMap both = map_of(mixed_ground(0.0f, 0.0f), statics);
    EXPECT_GT(walk_and_compare(both, -5.5f, 5.5f, -5.5f, 5.5f, 0.0, 6000, 139), 3000);
    if (HasFatalFailure()) return;
    MovementMap bare = map_of(mixed_ground(0.0f, 0.0f));
    bare.walk_bvh.bounds.clear();
    bare.walk_bvh.columns = {};
    EXPECT_GT(walk_and_compare(bare, -5.5f, 5.5f, -5.5f, 5.5f, 0.0, 3000, 149), 1500);
}

TEST(MovementMapSweep, WalkersInDenseClutterMatchBitForBit) {
    // More triangles within reach than the step-down widens once, more
    // contacts than a gather stores, and (the second yard) more triangles
    // within a sweep's reach than its list holds, which falls back.
    for (const int slivers : {700, 1400, 2500}) {
        std::vector<CollisionTriangle> walk;
        add_floor(walk, 3.0f, 0.0f, 0.5f);
        std::mt19937 rng(151);
        std::uniform_real_distribution<float> spot(-1.0f, 1.0f);
        std::uniform_real_distribution<float> level(0.0f, 0.4f);
        std::uniform_real_distribution<float> size(-0.08f, 0.08f);
        for (int i = 0; i < slivers; ++i) {
            const float x = spot(rng), y = level(rng), z = spot(rng);
            walk.push_back(
                {{x, y, z}, {x + size(rng), y + size(rng), z + size(rng)}, {x + size(rng), y, z + size(rng)}});
        }
        const MovementMap map = map_of(std::move(walk));
        EXPECT_GT(walk_and_compare(map, -1.2f, 1.2f, -1.2f, 1.2f, 0.4, 4000, 157), 1000) << slivers;
        if (HasFatalFailure()) return;
    }
}

TEST(MovementMapSweep, CapsulesAtTheSweepsEndsMatchBitForBit) {
    // Centres lifted over a floor, a step, a slope or a platform, and under
    // the ceiling, by amounts that put the first and the last
    // depenetration's gathers on, one ulp inside and one ulp past the
    // sweep's top, at the skin a rested capsule keeps and where the lower
    // end stops touching; moves of zero, of a few ulps and of a step.
    const MovementMap map = map_of(mixed_ground(0.0f, 0.0f));
    const qz::sim::CapsuleParams& cap = capsule();
    std::mt19937 rng(163);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> grid(-20, 20);
    int grounded = 0;
    for (int i = 0; i < 20000; ++i) {
        double x = grid(rng) * 0.25;
        double z = grid(rng) * 0.25;
        if (i % 3 != 0) x += unit(rng) * 0.25;
        if (i % 3 == 2) z += unit(rng) * 0.25;
        const double feet = 3.0 - map.floor_distance({x, 3.0, z}, 4.0, 0.0);
        double lift = 0.0;
        switch (i % 8) {
            case 0: lift = 1e-4; break;
            case 1: lift = std::nextafter(1e-4, 1.0); break;
            case 2: lift = std::nextafter(1e-4, 0.0); break;
            case 3: lift = -unit(rng) * 0.01; break;
            case 4: lift = cap.step_height / static_cast<double>(1 << (rng() % 11)); break;
            case 5: lift = unit(rng) * 0.6; break;
            case 6: lift = 1e-7 * unit(rng); break;
            default: lift = 1e-4 + (unit(rng) - 0.5) * 1e-9; break;
        }
        Vec3 c{x, feet + lift + cap.half_height, z};
        if (i % 5 == 0) c = map.depenetrate(c, cap).center;  // rested, as between ticks
        Vec3 d{};
        switch (i % 6) {
            case 0: break;
            case 1: d = {std::nextafter(0.0, 1.0), 0.0, -std::nextafter(0.0, 1.0)}; break;
            case 2: d = {(unit(rng) - 0.5) * 0.1, 0.0, (unit(rng) - 0.5) * 0.1}; break;
            case 3: d = {(unit(rng) - 0.5) * 0.1, -unit(rng) * 0.05, (unit(rng) - 0.5) * 0.1}; break;
            case 4: d = {0.0, -0.0, 0.0}; break;
            default: d = {0.0, (unit(rng) - 0.5) * 1e-3, 0.0}; break;
        }
        const bool on_ground = i % 7 != 0;
        const std::string where = "case " + std::to_string(i);
        const CapsuleMoveResult fast = map.move_capsule(c, d, cap, on_ground);
        expect_bits(fast, reference::reference_move_capsule(map, c, d, cap, on_ground), where);
        expect_bits(map.step_down(c, cap, cap.step_height),
                    reference::reference_step_down(map, c, cap, cap.step_height), where);
        expect_bits(map.depenetrate(c, cap), reference::reference_depenetrate(map, c, cap), where);
        if (HasFatalFailure()) return;
        grounded += fast.on_ground;
    }
    EXPECT_GT(grounded, 10000);
}

TEST(MovementMapSweep, MovesWithOddNumbersMatchBitForBit) {
    // Non-finite and huge centres and moves, negative and NaN drops, and a
    // capsule at the very edge of the map: the fast paths must leave them
    // to the plain queries or agree with them.
    const MovementMap map = map_of(mixed_ground(0.0f, 0.0f));
    const qz::sim::CapsuleParams& cap = capsule();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Vec3 centres[] = {{0.3, cap.half_height + 1e-4, 0.3}, {nan, 1.0, 0.0}, {0.0, nan, 0.0},
                            {0.0, inf, 0.0},  {-inf, 1.0, 0.0},  {5.99, cap.half_height + 1e-4, 5.99},
                            {1e300, 1.0, 0.0}, {-0.0, cap.half_height + 1e-4, -0.0}};
    const Vec3 moves[] = {{},           {nan, 0.0, 0.0},    {0.0, -inf, 0.0},
                          {0.01, -1e300, 0.0}, {0.05, 0.0, -0.05}, {-0.0, -0.0, 0.0}};
    for (std::size_t i = 0; i < std::size(centres); ++i) {
        for (std::size_t j = 0; j < std::size(moves); ++j) {
            for (const bool on_ground : {false, true}) {
                const std::string where = std::to_string(i) + "/" + std::to_string(j);
                expect_bits(map.move_capsule(centres[i], moves[j], cap, on_ground),
                            reference::reference_move_capsule(map, centres[i], moves[j], cap, on_ground), where);
            }
            for (const double drop : {0.0, -0.1, nan, inf, cap.step_height}) {
                expect_bits(map.step_down(centres[i], cap, drop),
                            reference::reference_step_down(map, centres[i], cap, drop), std::to_string(i));
            }
        }
    }
}

TEST(MovementMapSweep, WalkersOnTheSampleMapsMatchBitForBit) {
    const qz::test::TempDir dir;
    const auto written = qz::mapgen::write_sample_content(dir.path());
    int maps = 0;
    for (const auto& path : written) {
        if (!path.string().ends_with(".collision.json")) continue;
        MovementMap map;
        qz::sim::load_movement_map_with_art(map, dir.path() / path, {}, true);
        ASSERT_FALSE(map.walk_bvh.nodes.empty()) << path;
        ++maps;
        const qz::sim::CollisionBvhNode& root = map.walk_bvh.nodes[0];
        // Start over the map's floor under each spot, as a spawn does.
        std::mt19937 rng(167);
        std::uniform_real_distribution<float> x(root.min.x, root.max.x);
        std::uniform_real_distribution<float> z(root.min.z, root.max.z);
        int grounded = 0;
        for (int k = 0; k < 20; ++k) {
            const float px = x(rng), pz = z(rng);
            const double top = static_cast<double>(root.max.y) + 1.0;
            const double below = map.floor_distance({px, top, pz}, top - root.min.y + 1.0, capsule().walkable_cos);
            grounded += walk_and_compare(map, px - 0.01f, px + 0.01f, pz - 0.01f, pz + 0.01f, top - below, 400,
                                         171 + static_cast<std::uint32_t>(k));
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(grounded, 3000) << path;
    }
    EXPECT_EQ(maps, 2);
}

}  // namespace
}  // namespace qz::net
