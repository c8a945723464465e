#include "sim/movement/movement_state.h"

#include <gtest/gtest.h>

#include "sim/collision/movement_map.h"
#include "sim/movement/player_step.h"

namespace qz::sim {
namespace {

TEST(MovementState, FreshStateHasTheDocumentedDefaults) {
    const MovementState s;
    EXPECT_EQ(s.position, (Vec3{}));
    EXPECT_EQ(s.on_ground, 1);
    EXPECT_EQ(s.tag_kind, -1);
    EXPECT_EQ(s.rope, -1);
    EXPECT_EQ(s.rope_ticks, 16'777'216);
    EXPECT_EQ(s.still_ticks, 0u);
    EXPECT_EQ(s.contact, 0);
}

TEST(MoveModifiers, DefaultsAreNeutralButRunSpeed) {
    const MoveModifiers m;
    EXPECT_EQ(m.speed_factor, 1.0);
    EXPECT_EQ(m.gravity_scale, 1.0);
    EXPECT_EQ(m.accel_multiplier, 1.0);
    EXPECT_EQ(m.friction_multiplier, 1.0);
    EXPECT_EQ(m.braking_multiplier, 1.0);
    EXPECT_FALSE(m.decay_override.has_value());
    EXPECT_TRUE(m.obstacles.empty());
}

TEST(MovementMap, NewMapHasDefaultSpawnsAndNoCollision) {
    const qz::net::MovementMap map;
    EXPECT_EQ(map.spawns[0].rope_ticks, kRopeTicksFresh);
    EXPECT_EQ(map.step_surfaces, nullptr);
    EXPECT_TRUE(map.walk_bvh.nodes.empty());
}

}  // namespace
}  // namespace qz::sim
