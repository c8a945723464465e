#include "sim/collision/movement_map.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sim/collision/movement_map_loader.h"
#include "sim/movement/movement_rules.h"
#include "tests/sim/collision_shapes.h"
#include "tests/support/temp_dir.h"
#include "tools/mapgen/sample_maps.h"

namespace qz::net {
namespace {

using qz::sim::CollisionTriangle;
using qz::sim::Vec3;
using qz::sim::test::add_box;
using qz::sim::test::add_floor;

class MovementMapTest : public ::testing::Test {
protected:
    void build(std::vector<CollisionTriangle> walk) {
        init_movement_collision(map_, {});
        map_.walk_bvh = qz::sim::build_collision_bvh(std::move(walk));
    }
    const qz::sim::CapsuleParams& capsule() const { return rules_.capsule; }
    // Capsule centre for feet at (x, feet_y, z).
    Vec3 center(double x, double feet_y, double z) const { return {x, feet_y + capsule().half_height, z}; }

    qz::sim::MovementRules rules_ = qz::sim::embedded_movement_rules();
    MovementMap map_;
};

TEST_F(MovementMapTest, SunkIntoFlatGroundLiftsStraightUp) {
    std::vector<CollisionTriangle> tris;
    add_floor(tris, 4.0f, 0.0f, 1.0f);
    build(tris);
    const Vec3 start = center(0.3, -0.01, 0.3);
    const CapsuleMoveResult r = map_.depenetrate(start, capsule());
    EXPECT_TRUE(r.on_ground);
    EXPECT_FALSE(r.contact);
    EXPECT_NEAR(r.center.y - start.y, 0.0101, 1e-12);
    EXPECT_EQ(r.center.x, start.x);
    EXPECT_EQ(r.center.z, start.z);
    EXPECT_EQ(r.normal, Vec3{});
}

TEST_F(MovementMapTest, PressedIntoAWallPushesOutHorizontally) {
    std::vector<CollisionTriangle> tris;
    // A wall in the plane x = 0, facing -x, away from the floor.
    tris.push_back({{0, -1, -2}, {0, 3, -2}, {0, 3, 2}});
    tris.push_back({{0, -1, -2}, {0, 3, 2}, {0, -1, 2}});
    build(tris);
    const Vec3 start{-0.42 + 0.01, 1.5, 0.0};
    const CapsuleMoveResult r = map_.depenetrate(start, capsule());
    EXPECT_TRUE(r.contact);
    EXPECT_FALSE(r.on_ground);
    EXPECT_NEAR(r.normal.x, -1.0, 1e-12);
    EXPECT_NEAR(r.normal.y, 0.0, 1e-12);
    EXPECT_NEAR(r.center.x - start.x, -0.0101, 1e-12);
    EXPECT_EQ(r.center.y, start.y);
}

struct StepCase {
    float box_height;
    bool climbs;
};

class StepUp : public MovementMapTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepUp, LowBoxIsClimbedHighBoxBlocks) {
    std::vector<CollisionTriangle> tris;
    add_floor(tris, 6.0f, 0.0f, 1.0f);
    const float h = GetParam().box_height;
    add_box(tris, {0.5f, 0.0f, -2.0f}, {3.0f, h, 2.0f});
    build(tris);
    Vec3 c = center(0.0, 0.0, 0.0);
    CapsuleMoveResult r{};
    // Walk +x at 5 m/s for 60 ticks.
    bool on_ground = true;
    for (int i = 0; i < 60; ++i) {
        r = map_.move_capsule(c, {5.0 / 128.0, 0.0, 0.0}, capsule(), on_ground);
        c = r.center;
        on_ground = r.on_ground;
    }
    const double feet = c.y - capsule().half_height;
    if (GetParam().climbs) {
        EXPECT_NEAR(feet, h, 1e-3);
        EXPECT_GT(c.x, 1.0);
        EXPECT_FALSE(r.contact);
        EXPECT_TRUE(r.on_ground);
    } else {
        EXPECT_NEAR(feet, 0.0, 1e-3);
        EXPECT_NEAR(c.x, 0.5 - 0.42 - 1e-4, 1e-3);
        EXPECT_TRUE(r.contact);
        // Mostly horizontal: the far triangle of the split side face adds a
        // slightly tilted contact through its diagonal.
        EXPECT_LT(r.normal.x, -0.99);
        EXPECT_NEAR(r.normal.y, 0.0, 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(Heights, StepUp,
                         ::testing::Values(StepCase{0.3f, true}, StepCase{0.44f, true}, StepCase{0.5f, false},
                                           StepCase{1.0f, false}));

TEST_F(MovementMapTest, GroundIsFollowedDownASmallStep) {
    std::vector<CollisionTriangle> tris;
    add_box(tris, {-4.0f, -1.0f, -4.0f}, {0.0f, 0.0f, 4.0f});
    add_box(tris, {0.0f, -1.0f, -4.0f}, {4.0f, -0.3f, 4.0f});
    build(tris);
    Vec3 c = center(-0.5, 0.0, 0.0);
    CapsuleMoveResult r{};
    for (int i = 0; i < 40; ++i) {
        r = map_.move_capsule(c, {5.0 / 128.0, 0.0, 0.0}, capsule(), true);
        ASSERT_TRUE(r.on_ground) << i;
        c = r.center;
    }
    EXPECT_NEAR(c.y - capsule().half_height, -0.3, 1e-3);
    // Without the ground flag the capsule does not snap down.
    const CapsuleMoveResult off = map_.move_capsule(center(-0.05, 0.0, 0.0), {0.5, 0.0, 0.0}, capsule(), false);
    EXPECT_FALSE(off.on_ground);
    EXPECT_NEAR(off.center.y - capsule().half_height, 0.0, 1e-9);
}

TEST_F(MovementMapTest, RisingMoveIsNeverOnGround) {
    std::vector<CollisionTriangle> tris;
    add_floor(tris, 4.0f, 0.0f, 1.0f);
    build(tris);
    const CapsuleMoveResult r = map_.move_capsule(center(0, 0, 0), {0.0, 0.05, 0.0}, capsule(), true);
    EXPECT_FALSE(r.on_ground);
    EXPECT_NEAR(r.center.y, capsule().half_height + 0.05, 1e-12);
}

TEST_F(MovementMapTest, StepDownFindsTheFloorBelow) {
    std::vector<CollisionTriangle> tris;
    add_floor(tris, 4.0f, 0.0f, 1.0f);
    build(tris);
    const CapsuleMoveResult r = map_.step_down(center(0.2, 0.3, 0.2), capsule(), 0.45);
    EXPECT_TRUE(r.on_ground);
    EXPECT_NEAR(r.center.y - capsule().half_height, 0.0, 1e-3);
    EXPECT_GE(r.center.y - capsule().half_height, 0.0);
    const CapsuleMoveResult free = map_.step_down(center(0.2, 1.0, 0.2), capsule(), 0.45);
    EXPECT_FALSE(free.on_ground);
    EXPECT_DOUBLE_EQ(free.center.y - capsule().half_height, 0.55);
}

TEST_F(MovementMapTest, StaticTrianglesAreQueriedToo) {
    std::vector<CollisionTriangle> extra;
    add_floor(extra, 2.0f, 1.0f, 1.0f);
    init_movement_collision(map_, extra);
    EXPECT_EQ(map_.triangle_count(), extra.size());
    EXPECT_EQ(map_.floor_distance({0.3, 3.0, 0.3}, 10.0, 0.0), 2.0);
    std::vector<CollisionTriangle> walk;
    add_floor(walk, 2.0f, 2.0f, 1.0f);
    map_.walk_bvh = qz::sim::build_collision_bvh(walk);
    EXPECT_EQ(map_.triangle_count(), extra.size() + walk.size());
    EXPECT_EQ(map_.floor_distance({0.3, 3.0, 0.3}, 10.0, 0.0), 1.0);
    EXPECT_TRUE(map_.capsule_overlaps({0.3, 1.1, 0.3}, 0.2, 0.0));
}

TEST_F(MovementMapTest, KillVolumeInsideOutsideAndOnTheBound) {
    build({});
    std::vector<CollisionTriangle> box;
    add_box(box, {0.0f, 0.0f, 0.0f}, {2.0f, 2.0f, 2.0f});
    build_kill_volume(map_, box);
    build_kill_volume(map_, {});  // nothing appended
    ASSERT_EQ(map_.kill_volumes.size(), 1u);
    EXPECT_TRUE(map_.inside_kill_volume({1.0, 1.0, 1.0}));
    EXPECT_TRUE(map_.inside_kill_volume({0.3, 1.7, 0.2}));
    EXPECT_FALSE(map_.inside_kill_volume({3.0, 1.0, 1.0}));
    EXPECT_FALSE(map_.inside_kill_volume({-1e-9, 1.0, 1.0}));
    // On the box's bound the crossing test still runs: from the x = 0 face
    // the ray heads inward and leaves through the top (one crossing); from
    // the x = 2 face it heads straight out (none; the start face is at t = 0).
    EXPECT_TRUE(map_.inside_kill_volume({0.0, 1.0, 1.0}));
    EXPECT_FALSE(map_.inside_kill_volume({2.0, 1.0, 1.0}));
    EXPECT_TRUE(map_.inside_kill_volume({1.0, 2.0 - 1e-9, 1.0}));
    // A volume without triangles is never inside.
    map_.kill_volumes.push_back(qz::sim::make_kill_volume({}));
    map_.kill_volumes.back().max = {5, 5, 5};
    EXPECT_FALSE(map_.inside_kill_volume({4.0, 4.0, 4.0}));
}

TEST_F(MovementMapTest, KillVolumeIsASurfaceTestNotABoxTest) {
    build({});
    // An L-shaped closed surface: two boxes sharing no faces fit in one
    // bounding box; the empty corner of that box is outside.
    std::vector<CollisionTriangle> shape;
    add_box(shape, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    add_box(shape, {2.0f, 2.0f, 2.0f}, {3.0f, 3.0f, 3.0f});
    build_kill_volume(map_, shape);
    EXPECT_TRUE(map_.inside_kill_volume({0.5, 0.5, 0.5}));
    EXPECT_TRUE(map_.inside_kill_volume({2.5, 2.5, 2.5}));
    EXPECT_FALSE(map_.inside_kill_volume({1.5, 1.5, 1.5}));
}

// The step-down as plainly written: every round is a full overlap query.
CapsuleMoveResult literal_step_down(const MovementMap& map, const Vec3& center,
                                    const qz::sim::CapsuleParams& capsule, double drop) {
    const double r = capsule.radius;
    const double half_segment = capsule.half_height - r;
    const auto lowered = [&](double d) { return Vec3{center.x, center.y - d, center.z}; };
    if (!map.capsule_overlaps(lowered(drop), r, half_segment)) return map.depenetrate(lowered(drop), capsule);
    double low = 0.0;
    double high = drop;
    for (int round = 0; round < 10; ++round) {
        const double mid = (low + high) * 0.5;
        if (map.capsule_overlaps(lowered(mid), r, half_segment)) {
            high = mid;
        } else {
            low = mid;
        }
    }
    return map.depenetrate(lowered(high), capsule);
}

// The capsule move as plainly written, every query on its own.
CapsuleMoveResult literal_move_capsule(const MovementMap& map, const Vec3& center, const Vec3& d,
                                       const qz::sim::CapsuleParams& capsule, bool was_on_ground) {
    const CapsuleMoveResult first = map.depenetrate(center + d, capsule);
    CapsuleMoveResult result = first;
    bool stepped = false;
    const double horizontal = std::sqrt(d.x * d.x + d.z * d.z);
    if (d.y <= 0.0 && first.contact && horizontal > 0.0) {
        bool ledge = false;
        if (horizontal >= 1e-12) {
            const double feet = center.y - capsule.half_height;
            const double reach = capsule.radius + 0.05;
            const Vec3 origin{center.x + d.x / horizontal * reach, feet + capsule.step_height,
                              center.z + d.z / horizontal * reach};
            const double max_distance = capsule.step_height + 0.02;
            const double best = map.floor_distance(origin, max_distance, capsule.walkable_cos);
            ledge = best < max_distance && origin.y - best > feet + 1e-4;
        }
        if (ledge || first.normal.y > 0.05) {
            const CapsuleMoveResult up = map.depenetrate({center.x, center.y + capsule.step_height, center.z}, capsule);
            if (!up.contact) {
                const CapsuleMoveResult across = map.depenetrate(up.center + Vec3{d.x, 0.0, d.z}, capsule);
                const CapsuleMoveResult down =
                    literal_step_down(map, across.center, capsule, std::max(-d.y, 0.0) + capsule.step_height);
                const Vec3 flat{d.x, 0.0, d.z};
                if (down.on_ground && dot(down.center - center, flat) > dot(first.center - center, flat)) {
                    result = down;
                    stepped = true;
                }
            }
        }
    }
    if (d.y > 0.0) {
        result.on_ground = 0;
    } else {
        if (!result.on_ground && was_on_ground) {
            const CapsuleMoveResult ground = literal_step_down(map, result.center, capsule, capsule.step_height);
            if (ground.on_ground) result = ground;
        }
        if (!result.on_ground) {
            qz::sim::CapsuleContact contacts[qz::sim::kMaxCapsuleContacts];
            std::uint64_t count = 0;
            map.capsule_contacts(result.center, capsule.radius + 0.01, capsule.half_height - capsule.radius, contacts,
                                 count);
            for (std::uint64_t i = 0; i < count; ++i) {
                const qz::sim::CapsuleContact& c = contacts[i];
                if (c.slope >= capsule.walkable_cos && c.at_bottom && c.normal.y > 0.0) {
                    result.on_ground = 1;
                    break;
                }
            }
        }
    }
    if (stepped) {
        result.contact = 0;
        result.normal = Vec3{};
    } else if (!result.contact) {
        result.contact = first.contact;
        result.normal = first.normal;
    }
    return result;
}

void expect_same_result(const CapsuleMoveResult& a, const CapsuleMoveResult& b, int i) {
    ASSERT_EQ(a.center, b.center) << i;
    ASSERT_EQ(a.normal, b.normal) << i;
    ASSERT_EQ(a.on_ground, b.on_ground) << i;
    ASSERT_EQ(a.contact, b.contact) << i;
}

TEST_F(MovementMapTest, StepDownMatchesThePlainSearchBitForBit) {
    // Crates of mixed heights on a floor, some tilted slivers among them, and
    // capsules dropped onto edges and corners from heights that put the
    // touching drop near each round's boundary.
    std::vector<CollisionTriangle> walk;
    add_floor(walk, 4.0f, 0.0f, 0.5f);
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> height(0.05f, 0.6f);
    for (float x = -3.0f; x < 3.0f; x += 0.5f) {
        for (float z = -3.0f; z < 3.0f; z += 0.5f) {
            add_box(walk, {x, 0.0f, z}, {x + 0.3f, height(rng), z + 0.3f});
        }
    }
    std::uniform_real_distribution<float> spot(-3.0f, 3.0f);
    for (int i = 0; i < 40; ++i) {
        const float x = spot(rng), z = spot(rng);
        walk.push_back({{x, 0.1f, z}, {x + 0.4f, 0.5f, z + 0.1f}, {x + 0.1f, 0.3f, z + 0.4f}});
    }
    build(walk);
    std::uniform_real_distribution<double> where(-3.2, 3.2);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int grounded = 0;
    for (int i = 0; i < 3000; ++i) {
        const Vec3 c = center(where(rng), 0.3 + unit(rng) * 0.6, where(rng));
        // Some drops upward, which the step-down searches as well.
        const double drop = i % 3 == 0 ? capsule().step_height : unit(rng) * 0.9 - (i % 7 == 1 ? 0.95 : 0.0);
        const CapsuleMoveResult fast = map_.step_down(c, capsule(), drop);
        const CapsuleMoveResult slow = literal_step_down(map_, c, capsule(), drop);
        expect_same_result(fast, slow, i);
        grounded += fast.on_ground;
    }
    EXPECT_GT(grounded, 500);
}

TEST_F(MovementMapTest, StepDownOnEdgesSlopesAndStackedFacesMatchesThePlainSearchBitForBit) {
    // Level cells at two heights, a walkable slope and a steep one, the
    // same floor cell twice (coplanar faces), a sliver and a triangle of one
    // point: capsules stand on cell edges and vertices (on floats), lifted
    // by amounts that put the floor on, one ulp beside and near the heights
    // of every round, so the front triangle's early outs settle some rounds
    // and leave others to the full search.
    std::vector<CollisionTriangle> walk;
    add_floor(walk, 2.0f, 0.0f, 0.5f);
    add_floor(walk, 0.5f, 0.25f, 0.25f);
    walk.push_back({{2.0f, 0.0f, -1.0f}, {2.0f, 0.0f, 1.0f}, {3.5f, 0.8f, 1.0f}});
    walk.push_back({{2.0f, 0.0f, -1.0f}, {3.5f, 0.8f, 1.0f}, {3.5f, 0.8f, -1.0f}});
    walk.push_back({{-2.0f, 0.0f, -1.0f}, {-2.6f, 1.5f, 1.0f}, {-2.0f, 0.0f, 1.0f}});
    walk.push_back({{1.0f, 0.0f, 1.0f}, {1.5f, 0.0f, 1.0f}, {1.5f, 0.0f, 1.5f}});
    walk.push_back({{-1.0f, 0.1f, -1.5f}, {-0.2f, 0.1000001f, -1.5f}, {-1.0f, 0.1f, -1.4999999f}});
    walk.push_back({{0.75f, 0.3f, -0.75f}, {0.75f, 0.3f, -0.75f}, {0.75f, 0.3f, -0.75f}});
    build(walk);
    std::mt19937 rng(67);
    std::uniform_int_distribution<int> grid(-12, 12);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double drop = capsule().step_height;
    int grounded = 0;
    for (int i = 0; i < 6000; ++i) {
        // On a vertex, on an edge or the diagonal, or anywhere.
        double x = grid(rng) * 0.25;
        double z = grid(rng) * 0.25;
        if (i % 4 == 1) z += unit(rng) * 0.25;
        if (i % 4 == 2) {
            const double along = unit(rng) * 0.25;
            x += along;
            z += along;
        }
        if (i % 4 == 3) {
            x += unit(rng) * 0.25;
            z += unit(rng) * 0.25;
        }
        const double floor = map_.floor_distance({x, 3.0, z}, 4.0, 0.0);
        const double feet = 3.0 - floor;
        // Lifted to a round's height (drop / 2^k), beside it, or anywhere.
        double lift = drop / static_cast<double>(1 << (rng() % 11));
        switch (rng() % 4) {
            case 0: lift = std::nextafter(lift, 1.0); break;
            case 1: lift = std::nextafter(lift, 0.0); break;
            case 2: lift = unit(rng) * drop * 1.1; break;
            default: break;
        }
        if (i % 7 == 0) lift = 1e-4;  // as a depenetrated capsule rests
        const Vec3 c = center(x, feet + lift, z);
        const CapsuleMoveResult fast = map_.step_down(c, capsule(), drop);
        expect_same_result(fast, literal_step_down(map_, c, capsule(), drop), i);
        grounded += fast.on_ground;
    }
    EXPECT_GT(grounded, 2000);
}

// A floor with 150 small random slivers crowded over a square metre of it,
// drawn from `rng`, which the caller goes on drawing from.
std::vector<CollisionTriangle> dense_slivers(std::mt19937& rng) {
    std::vector<CollisionTriangle> walk;
    add_floor(walk, 2.0f, 0.0f, 0.5f);
    std::uniform_real_distribution<float> spot(-0.5f, 0.5f);
    std::uniform_real_distribution<float> level(0.0f, 0.4f);
    std::uniform_real_distribution<float> size(-0.08f, 0.08f);
    for (int i = 0; i < 150; ++i) {
        const float x = spot(rng), y = level(rng), z = spot(rng);
        walk.push_back({{x, y, z}, {x + size(rng), y + size(rng), z + size(rng)}, {x + size(rng), y, z + size(rng)}});
    }
    return walk;
}

TEST_F(MovementMapTest, StepDownThroughDenseClutterMatchesThePlainSearchBitForBit) {
    // More triangles within reach of every drop than the step-down widens
    // once (so the ones past them, and the swaps between both kinds, are
    // taken), yet few enough to be gathered in one list.
    std::mt19937 rng(43);
    build(dense_slivers(rng));
    std::uniform_real_distribution<double> where(-0.4, 0.4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int grounded = 0;
    for (int i = 0; i < 2000; ++i) {
        const Vec3 c = center(where(rng), 0.45 + unit(rng) * 0.3, where(rng));
        const double drop = unit(rng) * 0.8;
        const CapsuleMoveResult fast = map_.step_down(c, capsule(), drop);
        const CapsuleMoveResult slow = literal_step_down(map_, c, capsule(), drop);
        expect_same_result(fast, slow, i);
        grounded += fast.on_ground;
    }
    EXPECT_GT(grounded, 200);
}

TEST_F(MovementMapTest, MoveMatchesThePlainQueriesBitForBit) {
    std::vector<CollisionTriangle> walk;
    add_floor(walk, 4.0f, 0.0f, 0.5f);
    std::mt19937 rng(37);
    std::uniform_real_distribution<float> height(0.05f, 0.6f);
    for (float x = -3.0f; x < 3.0f; x += 0.5f) {
        for (float z = -3.0f; z < 3.0f; z += 0.5f) {
            if (rng() % 3 != 0) add_box(walk, {x, 0.0f, z}, {x + 0.3f, height(rng), z + 0.3f});
        }
    }
    add_box(walk, {-1.0f, 0.0f, 3.2f}, {1.0f, 2.5f, 3.4f});  // a wall
    build(walk);
    std::uniform_real_distribution<double> where(-3.5, 3.5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> speed(-0.3, 0.3);
    int stepped_or_blocked = 0;
    for (int i = 0; i < 3000; ++i) {
        Vec3 c = center(where(rng), unit(rng) * 0.7, where(rng));
        if (i % 2 == 0) c = map_.depenetrate(c, capsule()).center;  // resting, as between ticks
        const Vec3 d{speed(rng), i % 4 == 0 ? speed(rng) * 0.2 : 0.0, speed(rng)};
        const bool on_ground = i % 3 != 0;
        const CapsuleMoveResult fast = map_.move_capsule(c, d, capsule(), on_ground);
        const CapsuleMoveResult slow = literal_move_capsule(map_, c, d, capsule(), on_ground);
        expect_same_result(fast, slow, i);
        stepped_or_blocked += fast.center.y > c.y + 0.05 || fast.contact;
    }
    EXPECT_GT(stepped_or_blocked, 300);
}

TEST_F(MovementMapTest, MoveThroughDenseClutterMatchesThePlainQueriesBitForBit) {
    // Slivers crowded around every move: its depenetration passes, step-ups
    // and step-downs each meet many triangles of the same listed leaves.
    std::mt19937 rng(47);
    build(dense_slivers(rng));
    std::uniform_real_distribution<double> where(-0.4, 0.4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> speed(-0.15, 0.15);
    int touched = 0;
    for (int i = 0; i < 2000; ++i) {
        Vec3 c = center(where(rng), 0.3 + unit(rng) * 0.4, where(rng));
        if (i % 2 == 0) c = map_.depenetrate(c, capsule()).center;
        const Vec3 d{speed(rng), i % 4 == 0 ? speed(rng) * 0.3 : 0.0, speed(rng)};
        const bool on_ground = i % 3 != 0;
        const CapsuleMoveResult fast = map_.move_capsule(c, d, capsule(), on_ground);
        expect_same_result(fast, literal_move_capsule(map_, c, d, capsule(), on_ground), i);
        touched += fast.contact || fast.on_ground;
    }
    EXPECT_GT(touched, 500);
}

TEST_F(MovementMapTest, MoveBesideTrianglesAtTheEdgesOfItsRegionMatchesThePlainQueriesBitForBit) {
    // Each move meets large floor and wall faces, whose leaves reach far
    // past it, and small triangles whose boxes end on, just inside and just
    // past each side of the box the move lists its leaves for (by less and
    // by more than the margin it keeps them within), near the origin and far
    // from it, where that margin grows with the coordinates.
    std::mt19937 rng(71);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> speed(-0.3, 0.3);
    const qz::sim::CapsuleParams& cap = capsule();
    const double offsets[] = {-1e-5, -1e-7, 0.0, 1e-7, 5e-7, 1e-6, 2e-6, 1e-5, 1e-3};
    int touched = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const double far = trial % 4 == 0 ? 0.0 : (trial % 4 == 1 ? 3000.0 : (trial % 4 == 2 ? -20000.0 : 250000.0));
        const Vec3 c{far + unit(rng), 0.3 * unit(rng) + cap.half_height, far * 0.5 + unit(rng)};
        const Vec3 d{speed(rng), trial % 3 == 0 ? speed(rng) * 0.2 : 0.0, speed(rng)};
        const bool on_ground = trial % 5 != 0;
        // The box the move lists its leaves for.
        const double side = cap.radius + 0.03;
        const double reach_y = cap.half_height + cap.step_height + 0.03;
        const double lo[3] = {std::min(c.x, c.x + d.x) - side, c.y + std::min(d.y, 0.0) - reach_y,
                              std::min(c.z, c.z + d.z) - side};
        const double hi[3] = {std::max(c.x, c.x + d.x) + side, c.y + std::max(d.y, 0.0) + reach_y,
                              std::max(c.z, c.z + d.z) + side};
        std::vector<CollisionTriangle> walk;
        const auto f = [](double v) { return static_cast<float>(v); };
        const float fx = f(c.x), fz = f(c.z);
        walk.push_back({{fx - 20.0f, 0.0f, fz - 20.0f}, {fx + 20.0f, 0.0f, fz - 20.0f}, {fx + 20.0f, 0.0f, fz + 20.0f}});
        walk.push_back({{fx - 20.0f, 0.0f, fz - 20.0f}, {fx + 20.0f, 0.0f, fz + 20.0f}, {fx - 20.0f, 0.0f, fz + 20.0f}});
        const float wall = f(c.x + 0.3 + unit(rng) * 0.4);
        walk.push_back({{wall, 0.0f, fz - 15.0f}, {wall, 3.0f, fz - 15.0f}, {wall, 3.0f, fz + 15.0f}});
        walk.push_back({{wall, 0.0f, fz - 15.0f}, {wall, 3.0f, fz + 15.0f}, {wall, 0.0f, fz + 15.0f}});
        for (int k = 0; k < 24; ++k) {
            // A small triangle across the box in two axes, ending beside one
            // of its bounds in the third: its near face at the bound plus
            // an offset, on the float nearest that or one beside it.
            const int axis = static_cast<int>(rng() % 3);
            const bool upper = rng() % 2 == 0;
            double bound = upper ? hi[axis] : lo[axis];
            bound += (upper ? 1.0 : -1.0) * offsets[rng() % std::size(offsets)];
            float near = f(bound);
            if (rng() % 3 == 0) near = std::nextafter(near, upper ? 1e30f : -1e30f);
            const float depth = upper ? 0.05f : -0.05f;
            float p[3][3];
            for (int v = 0; v < 3; ++v) {
                for (int a = 0; a < 3; ++a) p[v][a] = f(lo[a] + (hi[a] - lo[a]) * unit(rng));
                p[v][axis] = v == 0 ? near : near + depth * static_cast<float>(unit(rng));
            }
            walk.push_back({{p[0][0], p[0][1], p[0][2]}, {p[1][0], p[1][1], p[1][2]}, {p[2][0], p[2][1], p[2][2]}});
        }
        build(walk);
        const CapsuleMoveResult fast = map_.move_capsule(c, d, cap, on_ground);
        expect_same_result(fast, literal_move_capsule(map_, c, d, cap, on_ground), trial);
        touched += fast.contact || fast.on_ground;
    }
    EXPECT_GT(touched, 200);
}

TEST(SampleMapMoves, MovesAndStepDownsMatchThePlainQueriesBitForBit) {
    // The generated sample maps as the map loader loads them: stairs, ramps,
    // cover edges and corners, walked over from random spots.
    const qz::test::TempDir dir;
    const auto written = qz::mapgen::write_sample_content(dir.path());
    const qz::sim::MovementRules rules = qz::sim::embedded_movement_rules();
    const qz::sim::CapsuleParams& capsule = rules.capsule;
    int maps = 0;
    for (const auto& path : written) {
        if (!path.string().ends_with(".collision.json")) continue;
        MovementMap map;
        qz::sim::load_movement_map_with_art(map, dir.path() / path, {}, true);
        ASSERT_FALSE(map.walk_bvh.nodes.empty()) << path;
        ++maps;
        const qz::sim::CollisionBvhNode& root = map.walk_bvh.nodes[0];
        std::mt19937 rng(59);
        std::uniform_real_distribution<double> x(root.min.x, root.max.x);
        std::uniform_real_distribution<double> z(root.min.z, root.max.z);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::uniform_real_distribution<double> speed(-0.12, 0.12);
        int grounded = 0;
        for (int i = 0; i < 3000; ++i) {
            const double top = static_cast<double>(root.max.y) + 1.0;
            const Vec3 probe{x(rng), top, z(rng)};
            const double below = map.floor_distance(probe, top - root.min.y + 1.0, capsule.walkable_cos);
            Vec3 c{probe.x, top - below + capsule.half_height + unit(rng) * 0.05 - 0.01, probe.z};
            if (i % 2 == 0) c = map.depenetrate(c, capsule).center;
            const double drop = i % 3 == 0 ? capsule.step_height : unit(rng) * 0.6;
            expect_same_result(map.step_down(c, capsule, drop), literal_step_down(map, c, capsule, drop), i);
            const Vec3 d{speed(rng), i % 4 == 0 ? speed(rng) * 0.3 : 0.0, speed(rng)};
            const bool on_ground = i % 3 != 0;
            const CapsuleMoveResult fast = map.move_capsule(c, d, capsule, on_ground);
            expect_same_result(fast, literal_move_capsule(map, c, d, capsule, on_ground), i);
            grounded += fast.on_ground;
        }
        EXPECT_GT(grounded, 1000) << path;
    }
    EXPECT_EQ(maps, 2);
}

}  // namespace
}  // namespace qz::net
