// A generated map loaded the way the map loader loads one, then played on:
// walking, stairs, the rope, a kill volume and a shot down the corridor.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "sim/collision/movement_map_loader.h"
#include "sim/collision/projectile_collision.h"
#include "sim/collision/step_surface_map.h"
#include "sim/movement/player_step.h"
#include "sim/weapons/shot_trace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"

namespace qz::sim {
namespace {

using L = test::TestMapLayout;
using S = test::TestMapSurfaces;

constexpr double kPi = 3.141592653589793;
// With a = -pi/2, -sin a is 1 and -cos a is 0, so forward becomes (1, 0) in x and z: straight
// along +x.
constexpr double kYawTowardPlusX = -kPi / 2;  // forward is (-sin a, -cos a)

// Writes and loads one generated map for the whole suite, then lets each test drive its own
// MovementState through it. The map is shared, so a test that changed it would affect those that
// run after it; the tests here only read it.
class MapEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        files_ = new test::TestMapFiles(test::write_test_map(dir_->path()));
        map_ = new qz::net::MovementMap();
        // The files must be on disk before this call. The projectile world is not taken from this
        // load: it is built from the same sidecar by a second loader and assigned below.
        load_movement_map_with_art(*map_, files_->sidecar, {}, true);
        map_->projectile_bvh = load_projectile_collision(files_->sidecar, {});
    }
    static void TearDownTestSuite() {
        delete map_;
        delete files_;
        delete dir_;
    }

    // Places the player at height 0 and runs one tick with empty input, so ground contact is
    // worked out by the movement code before a test reads on_ground.
    MovementState standing_at(double x, double z, double yaw = 0.0) const {
        MovementState s;
        s.position = {x, 0.0, z};
        s.yaw = yaw;
        step(s, {});
        return s;
    }
    // The input is a copy, so the caller can reuse one DecodedInput for many ticks. Its yaw is
    // overwritten from the state, so a test turns the player through s.yaw; a yaw set on the input
    // has no effect.
    bool step(MovementState& s, DecodedInput in) const {
        in.yaw = s.yaw;
        return step_player(rules_, s, in, *map_, modifiers());
    }
    static MoveModifiers modifiers() {
        MoveModifiers m;
        m.run_speed = 6.75;
        return m;
    }

    // Static because googletest builds a new fixture object for each test, while the loaded map
    // has to outlive them all. rules_ is rebuilt per test.
    static test::TempDir* dir_;
    static test::TestMapFiles* files_;
    static qz::net::MovementMap* map_;
    MovementRules rules_ = embedded_movement_rules();
};

test::TempDir* MapEndToEnd::dir_ = nullptr;
test::TestMapFiles* MapEndToEnd::files_ = nullptr;
qz::net::MovementMap* MapEndToEnd::map_ = nullptr;

TEST_F(MapEndToEnd, LoadsEveryPartOfTheMap) {
    const qz::net::MovementMap& map = *map_;
    EXPECT_TRUE(map.static_bvh.triangles.empty());
    // ASSERT rather than EXPECT, since the next lines index element 0.
    ASSERT_EQ(map.ropes.size(), 1u);
    EXPECT_EQ(map.ropes[0].label, "rope_0");
    EXPECT_EQ(map.ropes[0].runSpeed, 600.0);
    EXPECT_TRUE(map.ropes[0].hasAttachVolume);
    ASSERT_EQ(map.kill_volumes.size(), 1u);
    ASSERT_NE(map.step_surfaces, nullptr);

    // The art floor doubles the ground and the art ramp the walk ramp: both
    // are gone from the walk collision, as are the bush (class 0), the
    // ignore-pawn unit and the cable; walls and stairs stay.
    std::size_t art_floor = 0, low = 0;
    for (const auto& t : map.walk_bvh.triangles) {
        // All three corners must lie at the art floor's height, so a wall that merely touches that
        // height with one edge is not counted.
        if (t.a.y == L::kArtFloorY && t.b.y == L::kArtFloorY && t.c.y == L::kArtFloorY) ++art_floor;
        // Looks at the first corner alone and ignores height: a triangle counts if that corner
        // falls in the 0.6 by 0.6 square.
        if (t.a.x >= 3.0f && t.a.x <= 3.6f && t.a.z >= 15.0f && t.a.z <= 15.6f) ++low;
    }
    EXPECT_EQ(art_floor, 0u);
    EXPECT_EQ(low, 0u);
    // The two strict bounds together show that some art was added to the walk set and some was
    // dropped.
    EXPECT_GT(map.walk_bvh.triangles.size(), files_->walk_set_triangles);
    EXPECT_LT(map.walk_bvh.triangles.size(), files_->walk_set_triangles + files_->art_triangles);

    // Every art triangle but the class-0 bush is in the projectile world, then the pane.
    const ProjectileBvh& world = map.projectile_bvh;
    // The 12 is the bush, which matches one box: six faces of two triangles.
    EXPECT_EQ(world.triangles.size(), files_->art_triangles - 12 + files_->projectile_set_triangles);
    std::size_t pane = 0;
    for (const auto& t : world.triangles) {
        if (t.in_projectile_set) {
            ++pane;
            EXPECT_EQ(t.surface_class, S::kGlassClass);
        }
    }
    EXPECT_EQ(pane, files_->projectile_set_triangles);
}

TEST_F(MapEndToEnd, PlayerWalksDownTheCorridorToItsEndWall) {
    MovementState s = standing_at(6.0, 0.0, kYawTowardPlusX);
    EXPECT_TRUE(s.on_ground);
    DecodedInput forward;
    forward.forward = 1.0;
    // Runs a fixed 768 ticks instead of stopping on arrival, so the player keeps pushing against
    // the wall and the checks also catch slipping through it or drifting sideways.
    for (int tick = 0; tick < 128 * 6; ++tick) step(s, forward);
    // Stopped by the end wall, the capsule's radius before it, still on the ground.
    EXPECT_NEAR(s.position.x, L::kEndWallX - rules_.capsule.radius, 0.05);
    EXPECT_NEAR(s.position.y, 0.0, 1e-3);
    EXPECT_NEAR(s.position.z, 0.0, 0.01);
    EXPECT_TRUE(s.on_ground);
}

TEST_F(MapEndToEnd, PlayerClimbsTheStairsOntoThePlatform) {
    MovementState s = standing_at(8.0, 10.0, kYawTowardPlusX);
    DecodedInput forward;
    forward.forward = 1.0;
    int ticks = 0;
    double highest = 0.0;
    // The limit of 512 ticks ends the loop when the player gets stuck on a step; the ASSERT below
    // then fails instead of the test hanging.
    while (s.position.x < 15.0 && ticks < 128 * 4) {
        step(s, forward);
        // The peak is kept because the final height alone would miss a player thrown upward who
        // lands on the platform again.
        highest = std::max(highest, s.position.y);
        ++ticks;
    }
    ASSERT_GE(s.position.x, 15.0);
    EXPECT_NEAR(s.position.y, L::kStepRise * L::kSteps, 0.02);
    EXPECT_LE(highest, L::kStepRise * L::kSteps + 0.1);
    EXPECT_TRUE(s.on_ground);
}

TEST_F(MapEndToEnd, PlayerRidesTheRopeUp) {
    MovementState s = standing_at(L::kRopeX, L::kRopeZ + 1.0, 0.0);  // facing -z, toward the rope
    DecodedInput use;
    use.use = 1;
    // Use is pressed for this single tick. The climb input leaves it unset, so the loop also
    // checks that the player stays on the rope without it.
    step(s, use);
    ASSERT_EQ(s.rope, 0);
    DecodedInput climb;
    climb.forward = 1.0;
    const double start = s.position.y;
    // ASSERT stops at the first failing tick and prints its number.
    for (int tick = 0; tick < 64; ++tick) ASSERT_TRUE(step(s, climb)) << tick;
    EXPECT_EQ(s.rope, 0);
    EXPECT_GT(s.position.y, start + 1.5);
    EXPECT_NEAR(s.position.x, L::kRopeX, 0.5);
}

TEST_F(MapEndToEnd, FallingIntoTheKillBoxIsReported) {
    MovementState s;
    // Set directly rather than through standing_at, which would put the player at height 0.
    s.position = {20.0, -15.0, 0.0};
    EXPECT_TRUE(step(s, {}));
    // The query takes fixed points, not s.position, so it does not depend on how far the tick
    // moved the player. The second point has the same x and z but lies at height 1, showing that
    // the volume is bounded above.
    EXPECT_TRUE(map_->inside_kill_volume({20.0, -15.0, 0.0}));
    EXPECT_FALSE(map_->inside_kill_volume({20.0, 1.0, 0.0}));
}

TEST_F(MapEndToEnd, ShotDownTheCorridorStopsAtTheEndWall) {
    auto data = std::make_shared<WeaponRules::Data>();
    data->penetrationCurve = {{0.0, 1.0, CurveInterp::Linear, 0, 0}, {1.0, 0.5, CurveInterp::Constant, 0, 0}};
    data->surfaceResistance = {0, 0, 2, 2, 4, 8, 16, 1000};
    data->penetrationBudget = 1.0;
    data->surfaceMergeMeters = 0.05;
    const WeaponRules rules(data);
    WeaponDefinition rifle;
    rifle.id = "raider";
    rifle.canFire = true;
    rifle.damageByDistance = {{1000, 160, 40, 34}};
    rifle.penetration = {1.0, 1.0};
    auto model = std::make_shared<WeaponDefinition::Model>();
    // One pellet here and one in the request, hence the single result expected below.
    model->pelletsPerShot = 1;
    rifle.model = model;

    ShotRequest shot{};
    shot.origin = {6.0, 1.5, 0.0};
    shot.pellet_count = 1;
    shot.pellets[0].direction = {1.0, 0.0, 0.0};
    const auto results = trace_shot(map_->projectile_bvh, rules, rifle, shot, {});
    ASSERT_EQ(results.size(), 1u);
    const ShotResult& r = results[0];
    ASSERT_TRUE(r.has_primary);
    EXPECT_FALSE(r.primary.is_player);
    EXPECT_NEAR(r.primary.point.x, L::kEndWallX, 1e-5);
    ASSERT_FALSE(r.crossings.empty());
    EXPECT_EQ(r.crossings[0].surface_class, S::kEndWallClass);

    // The wall's material comes from the model.
    const auto hit = map_->projectile_bvh.closest_hit(shot.origin, {1.0, 0.0, 0.0}, 100.0);
    ASSERT_TRUE(hit.has_value());
    // The ray starts at x = 6 with a unit direction along +x, so distance is simply the difference
    // in x.
    EXPECT_NEAR(hit->distance, L::kEndWallX - 6.0, 1e-5);
    EXPECT_EQ(hit->surface_id, S::kImpenetrableId);
    // Sideways the shot meets a corridor wall of the metal class.
    const auto side = map_->projectile_bvh.ray_hits(shot.origin, {0.0, 0.0, 1.0}, 100.0);
    ASSERT_FALSE(side.empty());
    // The origin is at z = 0, so a distance of 2 puts the wall's face at z = 2.
    EXPECT_NEAR(side[0].distance, 2.0, 1e-5);
    EXPECT_EQ(side[0].surface_class, S::kWallClass);
}

// Writes the same options to two directories and compares the outputs by file size.
TEST(TestMap, IsDeterministic) {
    test::TempDir a, b;
    test::TestMapOptions options;
    options.blocks_x = 2;
    test::write_test_map(a.path(), options);
    test::write_test_map(b.path(), options);
    for (const char* name : {"atrium.collision.json", "atrium.glb", "atrium.ropes.json", "atrium.surfaces.json"}) {
        // This overload of file_size throws when the file is missing, so an unwritten file fails
        // the test too. The check for more than 0 keeps two empty files from passing as equal.
        const auto size = std::filesystem::file_size(a.path() / name);
        EXPECT_EQ(size, std::filesystem::file_size(b.path() / name)) << name;
        EXPECT_GT(size, 0u) << name;
    }
    // Two blocks load with two ropes and two kill volumes.
    qz::net::MovementMap map;
    load_movement_map_with_art(map, a.path() / "atrium.collision.json", {}, true);
    // The suite's map, written with default options, has one of each, so the counts grow with
    // blocks_x.
    EXPECT_EQ(map.ropes.size(), 2u);
    EXPECT_EQ(map.kill_volumes.size(), 2u);
}

}  // namespace
}  // namespace qz::sim
