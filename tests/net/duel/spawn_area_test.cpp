#include "net/duel/spawn_area.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/movement/movement_rules.h"
#include "tests/support/loaded_map.h"

namespace qz::net {
namespace {

using qz::sim::Vec3;
using L = test::TestMapLayout;

// Areas on the generated test map: open floor at y 0, a corridor 4 m wide
// (walls z -2.2..-2 and 2..2.2 from x 5), the stairs platform at 1.6 m
// (x 13.2..17.8, z 8..12), an ignore-pawn cooling unit (x 25..26, z 14..15,
// 1 m high) that players pass through but shots do not, a kill box below the ground.
class SpawnAreaTest : public ::testing::Test {
protected:
    static DuelSpawnArea area(Vec3 min, Vec3 max) {
        DuelSpawnArea a;
        a.min = min;
        a.max = max;
        a.yaw_min = -1.0;
        a.yaw_max = 1.0;
        a.sight_point = (min + max) * 0.5;
        return a;
    }
    SpawnCheck check(DuelSpawnArea& a) const { return check_spawn_area(a, map_, capsule_, &map_.projectile_bvh); }
    SpawnCheck fit(DuelSpawnArea& a) const { return fit_spawn_area(a, map_, capsule_, &map_.projectile_bvh); }

    const MovementMap& map_ = test::shared_test_map();
    const qz::sim::CapsuleParams capsule_ = qz::sim::embedded_movement_rules().capsule;
};

TEST_F(SpawnAreaTest, AFlatAreaOnOpenFloorPassesWithItsFloorPoints) {
    DuelSpawnArea a = area({20, 0, -12}, {24, 0, -8});
    const SpawnCheck result = check(a);
    EXPECT_TRUE(result.valid());
    EXPECT_FALSE(result.nearest_floor);
    // 27 probes over three distinct heights' worth of one floor: 3 x 3 points.
    ASSERT_EQ(a.candidates.size(), 9u);
    EXPECT_NEAR(a.candidates.front().x, 20.0, 1e-9);
    EXPECT_NEAR(a.candidates.front().z, -12.0, 1e-9);
    EXPECT_NEAR(a.candidates.back().x, 24.0, 1e-9);
    EXPECT_NEAR(a.candidates.back().z, -8.0, 1e-9);
    for (const Vec3& p : a.candidates) EXPECT_NEAR(p.y, 0.0, 0.01);

    // Fitting a valid area changes nothing but reports the nearest floor.
    DuelSpawnArea fitted = area({20, 0, -12}, {24, 0, -8});
    const SpawnCheck fit_result = fit(fitted);
    EXPECT_TRUE(fit_result.valid());
    ASSERT_TRUE(fit_result.nearest_floor);
    EXPECT_NEAR(*fit_result.nearest_floor, 0.0, 0.01);
    EXPECT_EQ(fitted.min, a.min);
    EXPECT_EQ(fitted.candidates.size(), 9u);
}

TEST_F(SpawnAreaTest, AnAreaOnThePlatformStandsOnIt) {
    DuelSpawnArea a = area({14, 1.6, 8.8}, {17, 1.6, 11.2});
    EXPECT_TRUE(check(a).valid());
    ASSERT_EQ(a.candidates.size(), 9u);
    for (const Vec3& p : a.candidates) EXPECT_NEAR(p.y, 1.6, 0.01);
}

TEST_F(SpawnAreaTest, ARaisedAreaIsFlattenedOntoTheFloorBelow) {
    // 0.4 m above the floor: the first settle lands 0.4 m down (beyond the
    // 0.16 m tolerance), the retry from 0.45 m higher cannot reach it.
    DuelSpawnArea a = area({20, 0.4, -12}, {24, 0.4, -8});
    DuelSpawnArea probed = a;
    EXPECT_EQ(check(probed).reason, kSpawnFloorOutOfReach);
    EXPECT_TRUE(probed.candidates.empty());

    const SpawnCheck result = fit(a);
    EXPECT_TRUE(result.valid());
    EXPECT_FALSE(result.nearest_floor);
    EXPECT_NEAR(a.min.y, 0.0, 0.01);
    EXPECT_EQ(a.min.y, a.max.y);
    // Full horizontal extent, yaw kept, sight point on the floor at the centre.
    EXPECT_EQ(a.min.x, 20.0);
    EXPECT_EQ(a.max.x, 24.0);
    EXPECT_EQ(a.min.z, -12.0);
    EXPECT_EQ(a.max.z, -8.0);
    EXPECT_EQ(a.yaw_min, -1.0);
    EXPECT_EQ(a.yaw_max, 1.0);
    EXPECT_EQ(a.sight_point.x, 22.0);
    EXPECT_EQ(a.sight_point.y, a.min.y);
    EXPECT_EQ(a.sight_point.z, -10.0);
    EXPECT_EQ(a.candidates.size(), 9u);
}

TEST_F(SpawnAreaTest, AnAreaBoxOverTheFloorIsFlattenedToo) {
    DuelSpawnArea a = area({20, 0, -12}, {24, 0.5, -8});
    EXPECT_FALSE(check(a).valid());
    DuelSpawnArea fitted = area({20, 0, -12}, {24, 0.5, -8});
    EXPECT_TRUE(fit(fitted).valid());
    EXPECT_NEAR(fitted.max.y, 0.0, 0.01);
}

struct CorridorCase {
    double half_width;       // of the area across the corridor (z)
    double expected_factor;  // of the fitted box
};

class SpawnCorridorTest : public SpawnAreaTest, public ::testing::WithParamInterface<CorridorCase> {};

TEST_P(SpawnCorridorTest, AnAreaWiderThanTheCorridorIsShrunk) {
    // The corridor's inner faces are at z -2 and 2; the capsule needs 0.41 m.
    const CorridorCase c = GetParam();
    DuelSpawnArea a = area({10, 0, -c.half_width}, {14, 0, c.half_width});
    EXPECT_EQ(check(a).reason, kSpawnWall);

    DuelSpawnArea fitted = area({10, 0, -c.half_width}, {14, 0, c.half_width});
    ASSERT_TRUE(fit(fitted).valid());
    EXPECT_NEAR(fitted.max.z, c.half_width * c.expected_factor, 1e-12);
    EXPECT_NEAR(fitted.min.z, -c.half_width * c.expected_factor, 1e-12);
    EXPECT_NEAR(fitted.max.x - fitted.min.x, 4.0 * c.expected_factor, 1e-12);
    EXPECT_NEAR(fitted.sight_point.x, 12.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpawnCorridorTest,
                         ::testing::Values(CorridorCase{2.1, 0.75},  // 1.575 m: 0.425 from the walls
                                           CorridorCase{2.4, 0.5}));  // 1.8 m still touches, 1.2 m passes

TEST_F(SpawnAreaTest, AnAreaCentredInAWallIsRefusedAsTouchingIt) {
    DuelSpawnArea a = area({10, 0, 1.6}, {14, 0, 2.6});
    const SpawnCheck result = fit(a);
    EXPECT_EQ(result.reason, kSpawnWall);
    ASSERT_TRUE(result.nearest_floor);  // found, yet only floor texts print it
    EXPECT_EQ(spawn_rejection_text(result), "touches a wall");
    // The area keeps its authored extent and has no candidates.
    EXPECT_EQ(a.min.z, 1.6);
    EXPECT_EQ(a.max.z, 2.6);
    EXPECT_TRUE(a.candidates.empty());
}

TEST_F(SpawnAreaTest, AnAreaAMetreAboveTheOnlyFloorNamesIt) {
    DuelSpawnArea a = area({20, 1, -12}, {24, 1, -8});
    const SpawnCheck result = fit(a);
    EXPECT_EQ(result.reason, kSpawnNoFloor);
    ASSERT_TRUE(result.nearest_floor);
    EXPECT_NEAR(*result.nearest_floor, -1.0, 1e-9);
    EXPECT_EQ(spawn_rejection_text(result), "has no floor within 0.75 m of its height (nearest floor 1.00 m below)");
    EXPECT_EQ(a.min.y, 1.0);
    EXPECT_TRUE(a.candidates.empty());
}

TEST_F(SpawnAreaTest, AKillVolumeOutranksAFailedFloorSearch) {
    // Inside the kill box under the ground: no floor there either.
    DuelSpawnArea a = area({20, -20, -12}, {24, -20, -8});
    const SpawnCheck result = fit(a);
    EXPECT_EQ(result.reason, kSpawnKillVolume);
    EXPECT_EQ(spawn_rejection_text(result), "is inside a kill volume");
    // One probe in the volume is enough, whatever the others do.
    DuelSpawnArea reaching = area({20, -11, -12}, {24, 0, -8});
    EXPECT_EQ(check(reaching).reason, kSpawnKillVolume);
}

TEST_F(SpawnAreaTest, SolidMeshOverTheHeadIsACeilingOnlyWithProjectileCollision) {
    // The cooling unit is ignore-pawn decor: the capsule stands inside it on
    // the floor, but the ray up meets its top.
    DuelSpawnArea a = area({25.3, 0, 14.3}, {25.7, 0, 14.7});
    const SpawnCheck result = fit(a);
    EXPECT_EQ(result.reason, kSpawnCeiling);
    EXPECT_EQ(spawn_rejection_text(result), "has a ceiling or solid mesh over its head");

    DuelSpawnArea without = area({25.3, 0, 14.3}, {25.7, 0, 14.7});
    EXPECT_TRUE(fit_spawn_area(without, map_, capsule_, nullptr).valid());
}

TEST_F(SpawnAreaTest, FloorHeightsAccumulateTopDownWithoutRepeats) {
    // Open floor: the ground alone.
    std::vector<double> heights;
    collect_floor_heights(map_, capsule_, 22.0, -10.0, -1.0, 3.0, heights);
    ASSERT_EQ(heights.size(), 1u);
    EXPECT_NEAR(heights[0], 0.0, 0.01);
    collect_floor_heights(map_, capsule_, 22.0, -10.0, -1.0, 3.0, heights);
    EXPECT_EQ(heights.size(), 1u);
    collect_floor_heights(map_, capsule_, 22.0, -10.0, 0.5, 3.0, heights = {});
    EXPECT_TRUE(heights.empty());  // below `low`

    // Under the platform the eight steps are nested boxes: their tops 1.6,
    // 1.4, ..., 0.2 use up the eight casts before the ground.
    collect_floor_heights(map_, capsule_, 16.0, 10.0, -1.0, 3.0, heights = {});
    ASSERT_EQ(heights.size(), 8u);
    for (std::size_t i = 0; i < heights.size(); ++i) {
        EXPECT_NEAR(heights[i], 1.6 - 0.2 * static_cast<double>(i), 0.01) << i;
    }
    collect_floor_heights(map_, capsule_, 16.0, 10.0, -1.0, 1.0, heights = {});
    ASSERT_EQ(heights.size(), 6u);  // none above `high`; now the ground is reached
    EXPECT_NEAR(heights[0], 1.0, 0.01);
    EXPECT_NEAR(heights[5], 0.0, 0.01);
}

struct TextCase {
    std::int32_t reason;
    std::optional<double> nearest;
    const char* text;
};

TEST(SpawnRejectionTextTest, Table) {
    const TextCase cases[] = {
        {kSpawnNoFloor, std::nullopt, "has no floor within 0.75 m of its height"},
        {kSpawnFloorOutOfReach, -1.0, "has no floor within 0.75 m of its height (nearest floor 1.00 m below)"},
        {kSpawnNoFloor, 0.333, "has no floor within 0.75 m of its height (nearest floor 0.33 m above)"},
        {kSpawnNoFloor, 0.0, "has no floor within 0.75 m of its height (nearest floor 0.00 m above)"},
        {kSpawnWall, -1.0, "touches a wall"},
        {kSpawnKillVolume, std::nullopt, "is inside a kill volume"},
        {kSpawnCeiling, 2.0, "has a ceiling or solid mesh over its head"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(spawn_rejection_text({c.reason, c.nearest}), c.text) << c.reason;
    }
}

}  // namespace
}  // namespace qz::net
