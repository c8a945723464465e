// The movement queries through the trees' leaf columns against the same
// queries on copies of the trees without columns, which walk the trees as
// every query did before: the same results, bit for bit.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sim/collision/movement_map.h"
#include "sim/collision/movement_map_loader.h"
#include "sim/movement/movement_rules.h"
#include "tests/sim/collision/collision_bvh_walk_reference.h"
#include "tests/sim/collision_shapes.h"
#include "tests/support/temp_dir.h"
#include "tools/mapgen/sample_maps.h"

namespace qz::net {
namespace {

using qz::sim::CapsuleContact;
using qz::sim::CollisionTriangle;
using qz::sim::Vec3;
using qz::sim::Vec3f;

const qz::sim::MovementRules& rules() {
    static const qz::sim::MovementRules r = qz::sim::embedded_movement_rules();
    return r;
}

std::array<std::uint64_t, 3> bits(const Vec3& v) {
    return {std::bit_cast<std::uint64_t>(v.x), std::bit_cast<std::uint64_t>(v.y), std::bit_cast<std::uint64_t>(v.z)};
}

void expect_same(const CapsuleMoveResult& a, const CapsuleMoveResult& b, int i) {
    ASSERT_EQ(bits(a.center), bits(b.center)) << i;
    ASSERT_EQ(bits(a.normal), bits(b.normal)) << i;
    ASSERT_EQ(a.on_ground, b.on_ground) << i;
    ASSERT_EQ(a.contact, b.contact) << i;
}

// Every query a tick makes of the map, at and around `c`, on `map` and on
// `walked` (the same trees without columns); the gathers also against the
// walk kept in the tests.
void expect_same_queries(const MovementMap& map, const MovementMap& walked, const Vec3& c, const Vec3& d,
                         bool on_ground, double drop, int i) {
    const qz::sim::CapsuleParams& capsule = rules().capsule;
    expect_same(map.move_capsule(c, d, capsule, on_ground), walked.move_capsule(c, d, capsule, on_ground), i);
    expect_same(map.step_down(c, capsule, drop), walked.step_down(c, capsule, drop), i);
    expect_same(map.depenetrate(c + d, capsule), walked.depenetrate(c + d, capsule), i);
    const double half_segment = capsule.half_height - capsule.radius;
    for (const double radius : {capsule.radius, capsule.radius + 0.01}) {
        CapsuleContact fast[qz::sim::kMaxCapsuleContacts];
        CapsuleContact slow[qz::sim::kMaxCapsuleContacts];
        std::uint64_t fast_count = 0;
        std::uint64_t slow_count = 0;
        ASSERT_EQ(map.capsule_contacts(c, radius, half_segment, fast, fast_count),
                  qz::sim::test::reference_capsule_contacts(map, c, radius, half_segment, slow, slow_count))
            << i;
        ASSERT_EQ(fast_count, slow_count) << i;
        for (std::uint64_t k = 0; k < fast_count; ++k) {
            ASSERT_EQ(bits(fast[k].normal), bits(slow[k].normal)) << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(fast[k].depth), std::bit_cast<std::uint64_t>(slow[k].depth)) << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(fast[k].slope), std::bit_cast<std::uint64_t>(slow[k].slope)) << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(fast[k].horizontal_distance),
                      std::bit_cast<std::uint64_t>(slow[k].horizontal_distance))
                << i;
            ASSERT_EQ(fast[k].at_bottom, slow[k].at_bottom) << i;
        }
        ASSERT_EQ(map.capsule_overlaps(c, radius, half_segment),
                  qz::sim::test::reference_capsule_contacts(map, c, radius, half_segment, nullptr, slow_count))
            << i;
    }
}

MovementMap map_of(std::vector<CollisionTriangle> walk) {
    MovementMap map;
    init_movement_collision(map, {});
    map.walk_bvh = qz::sim::build_collision_bvh(std::move(walk));
    return map;
}

TEST(MovementMapColumns, MovesOverFloorsClutterAndSliversMatchTheWalkBitForBit) {
    // A floor of cells with crates of mixed heights, a wall, a ramp, large
    // faces over many cells and a corner of dense slivers (cells left to
    // the walk), walked over from random spots at speeds up to and past
    // what the columns' windows hold.
    std::vector<CollisionTriangle> walk;
    qz::sim::test::add_floor(walk, 10.0f, 0.0f, 1.0f);
    std::mt19937 rng(91);
    std::uniform_real_distribution<float> height(0.05f, 0.6f);
    for (float x = -6.0f; x < 6.0f; x += 0.5f) {
        for (float z = -6.0f; z < 6.0f; z += 0.5f) {
            if (rng() % 3 == 0) qz::sim::test::add_box(walk, {x, 0.0f, z}, {x + 0.3f, height(rng), z + 0.3f});
        }
    }
    qz::sim::test::add_box(walk, {-1.0f, 0.0f, 7.2f}, {1.0f, 2.5f, 7.4f});
    walk.push_back({{6.0f, 0.0f, -2.0f}, {6.0f, 0.0f, 2.0f}, {9.0f, 1.2f, 2.0f}});
    walk.push_back({{6.0f, 0.0f, -2.0f}, {9.0f, 1.2f, 2.0f}, {9.0f, 1.2f, -2.0f}});
    walk.push_back({{-10.0f, 2.4f, -10.0f}, {10.0f, 2.4f, -10.0f}, {10.0f, 2.4f, 10.0f}});
    std::uniform_real_distribution<float> spot(-9.5f, -8.5f);
    std::uniform_real_distribution<float> level(0.0f, 0.4f);
    std::uniform_real_distribution<float> size(-0.08f, 0.08f);
    for (int i = 0; i < 400; ++i) {
        const float x = spot(rng), y = level(rng), z = spot(rng);
        walk.push_back({{x, y, z}, {x + size(rng), y + size(rng), z + size(rng)}, {x + size(rng), y, z + size(rng)}});
    }
    const MovementMap map = map_of(std::move(walk));
    const MovementMap walked = qz::sim::test::without_columns(map);
    std::uniform_real_distribution<double> where(-10.5, 10.5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int touched = 0;
    for (int i = 0; i < 4000; ++i) {
        Vec3 c{where(rng), unit(rng) * 0.9 + rules().capsule.half_height, where(rng)};
        if (i % 5 == 0) c = {-9.0 + unit(rng), c.y, -9.0 + unit(rng)};
        if (i % 2 == 0) c = map.depenetrate(c, rules().capsule).center;
        const double speed = i % 7 == 0 ? 0.9 : 0.3;
        const Vec3 d{speed * (unit(rng) * 2.0 - 1.0), i % 4 == 0 ? (unit(rng) - 0.5) * 0.1 : 0.0,
                     speed * (unit(rng) * 2.0 - 1.0)};
        expect_same_queries(map, walked, c, d, i % 3 != 0, i % 2 == 0 ? rules().capsule.step_height : unit(rng), i);
        touched += map.move_capsule(c, d, rules().capsule, true).on_ground;
    }
    EXPECT_GT(touched, 2000);
}

TEST(MovementMapColumns, MovesWhoseRegionEndsOnAWindowsBoundsMatchTheWalkBitForBit) {
    // Each move's box of listed leaves ending on, just inside and just past
    // a column window's bound (or longer than a window), beside triangles
    // whose boxes end on those bounds and a float beside them, and small
    // triangles everywhere.
    const qz::sim::CapsuleParams& cap = rules().capsule;
    std::vector<CollisionTriangle> base;
    qz::sim::test::add_floor(base, 8.0f, 0.0f, 2.0f);
    const qz::sim::LeafColumns probe = qz::sim::build_collision_bvh(base).columns;
    std::mt19937 rng(93);
    std::uniform_real_distribution<float> unitf(0.0f, 1.0f);
    std::vector<CollisionTriangle> walk = base;
    for (int k = 0; k < 400; ++k) {
        const bool on_x = rng() % 2 == 0;
        const bool upper = rng() % 2 == 0;
        const std::uint32_t ix = static_cast<std::uint32_t>(rng() % probe.columns_x);
        const std::uint32_t iz = static_cast<std::uint32_t>(rng() % probe.columns_z);
        float bound = on_x ? (upper ? probe.x_hi[ix] : probe.x_lo[ix]) : (upper ? probe.z_hi[iz] : probe.z_lo[iz]);
        const int step = static_cast<int>(rng() % 3) - 1;
        if (step != 0) bound = std::nextafter(bound, step > 0 ? 1e30f : -1e30f);
        // Reaching away from the window or into it.
        const float depth = (rng() % 2 == 0 ? 0.2f : -0.2f) * unitf(rng);
        const float across = (on_x ? probe.z_lo[iz] : probe.x_lo[ix]) + 3.5f * unitf(rng);
        const float y = 1.2f * unitf(rng);
        const auto at = [&](float along, float side, float up) {
            return on_x ? Vec3f{along, up, side} : Vec3f{side, up, along};
        };
        walk.push_back({at(bound, across, y), at(bound + depth, across + 0.3f, y + 0.4f),
                        at(bound + depth * unitf(rng), across - 0.2f, y + 0.9f)});
    }
    // Small triangles everywhere, yet few enough that the cells list them:
    // whatever a listing dropped by mistake, a capsule of some move would
    // touch.
    for (int k = 0; k < 600; ++k) {
        const float x = -8.0f + 16.0f * unitf(rng), y = 1.2f * unitf(rng), z = -8.0f + 16.0f * unitf(rng);
        walk.push_back({{x, y, z}, {x + 0.15f * unitf(rng), y + 0.1f, z}, {x, y + 0.1f * unitf(rng), z + 0.15f}});
    }
    const MovementMap map = map_of(std::move(walk));
    const MovementMap walked = qz::sim::test::without_columns(map);
    // The cells list their leaves (none is left to the walk).
    for (const std::uint32_t first : map.walk_bvh.columns.cell_first) {
        ASSERT_EQ(first & qz::sim::LeafColumns::kWalkCell, 0u);
    }
    const double offsets[] = {-1e-5, -2e-6, -1e-6, -1e-7, 0.0, 1e-7, 1e-6, 2e-6, 1e-5};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // The move's box reaches radius + 0.03 past the capsule's path on each
    // side: a move of 2 (margin - that) along an axis spans a whole window.
    const double side = cap.radius + 0.03;
    const double spanning = 2.0 * (qz::sim::LeafColumns::kMargin - side);
    int held = 0;
    for (int i = 0; i < 8000; ++i) {
        const std::uint32_t ix = 1 + static_cast<std::uint32_t>(rng() % (probe.columns_x - 2));
        const std::uint32_t iz = 1 + static_cast<std::uint32_t>(rng() % (probe.columns_z - 2));
        const bool on_x = rng() % 2 == 0;
        const bool upper = rng() % 2 == 0;
        const double sign = rng() % 2 == 0 ? 1.0 : -1.0;
        const double jitter = offsets[rng() % std::size(offsets)];
        // Mostly a move spanning a window, some of every length up to
        // twice that, most of which no window holds.
        const double along = sign * (i % 3 == 0 ? 2.0 * spanning * unit(rng) + 0.2 * unit(rng) : spanning + jitter);
        const double other = (unit(rng) - 0.5) * 0.3;
        Vec3 d{on_x ? along : other, i % 4 == 0 ? (unit(rng) - 0.5) * 0.05 : 0.0, on_x ? other : along};
        // One end of the move's box on the window's bound, or beside it.
        const double offset = offsets[rng() % std::size(offsets)];
        double x = probe.x_lo[ix] + 1.0 + unit(rng) * 2.0;
        double z = probe.z_lo[iz] + 1.0 + unit(rng) * 2.0;
        const double step = on_x ? d.x : d.z;
        const double low_end = (upper ? (on_x ? probe.x_hi[ix] : probe.z_hi[iz]) - 2.0 * side - std::abs(step)
                                      : (on_x ? probe.x_lo[ix] : probe.z_lo[iz])) +
                               offset;
        // The path's lower end sits `side` above the box's.
        const double start = low_end + side - std::min(step, 0.0);
        (on_x ? x : z) = start;
        if (i % 5 >= 3) {
            // Or anywhere, a move near or past a window's width along one
            // axis and short along the other.
            x = probe.x_lo[ix] + 4.0 * unit(rng);
            z = probe.z_lo[iz] + 4.0 * unit(rng);
            const double length = sign * (0.55 + 0.55 * unit(rng));
            d.x = on_x ? length : other;
            d.z = on_x ? other : length;
        }
        Vec3 c{x, cap.half_height + unit(rng) * 0.6, z};
        if (i % 2 == 0) {
            // Rested first, along the other axis only, so the box stays put.
            const Vec3 rested = map.depenetrate(c, cap).center;
            c.y = rested.y;
        }
        expect_same_queries(map, walked, c, d, i % 3 != 0, cap.step_height, i);
        if (i % 5 >= 3) continue;
        qz::sim::LeafColumns::Cell cell;
        const double lo = std::min(start, start + step) - side;
        const double hi = std::max(start, start + step) + side;
        const double o = on_x ? z : x;
        held += on_x ? probe.cell_holding(lo, hi, o - side, o + side, cell)
                     : probe.cell_holding(o - side, o + side, lo, hi, cell);
    }
    EXPECT_GT(held, 1500);
    EXPECT_LT(held, 4500);
}

TEST(MovementMapColumns, MovesOnTheSampleMapsMatchTheWalkBitForBit) {
    const qz::test::TempDir dir;
    const auto written = qz::mapgen::write_sample_content(dir.path());
    int maps = 0;
    for (const auto& path : written) {
        if (!path.string().ends_with(".collision.json")) continue;
        MovementMap map;
        qz::sim::load_movement_map_with_art(map, dir.path() / path, {}, true);
        ASSERT_GT(map.walk_bvh.columns.columns_x, 0u) << path;
        const MovementMap walked = qz::sim::test::without_columns(map);
        ++maps;
        const qz::sim::CollisionBvhNode& root = map.walk_bvh.nodes[0];
        std::mt19937 rng(97);
        std::uniform_real_distribution<double> x(root.min.x, root.max.x);
        std::uniform_real_distribution<double> z(root.min.z, root.max.z);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const qz::sim::CapsuleParams& capsule = rules().capsule;
        for (int i = 0; i < 3000; ++i) {
            const double top = static_cast<double>(root.max.y) + 1.0;
            const Vec3 probe{x(rng), top, z(rng)};
            const double below = map.floor_distance(probe, top - root.min.y + 1.0, capsule.walkable_cos);
            Vec3 c{probe.x, top - below + capsule.half_height + unit(rng) * 0.05 - 0.01, probe.z};
            if (i % 2 == 0) c = map.depenetrate(c, capsule).center;
            const Vec3 d{(unit(rng) - 0.5) * 0.25, i % 4 == 0 ? (unit(rng) - 0.5) * 0.3 : 0.0,
                         (unit(rng) - 0.5) * 0.25};
            expect_same_queries(map, walked, c, d, i % 3 != 0, i % 3 == 0 ? capsule.step_height : unit(rng) * 0.6,
                                i);
        }
    }
    EXPECT_EQ(maps, 2);
}

}  // namespace
}  // namespace qz::net
