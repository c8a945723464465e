#include "sim/movement/movement_state.h"

#include <gtest/gtest.h>

#include "sim/movement/player_step.h"

namespace qz::sim {
namespace {

// Only the defaults that other code reads as "none": 0 would name the map's
// first rope and a tagging slow, and a smaller rope count could delay a
// fresh player's first attach.
TEST(MovementState, AFreshStateHoldsNoRopeAndNoSlow) {
    const MovementState s;
    EXPECT_EQ(s.rope, -1);
    EXPECT_EQ(s.tag_kind, -1);
    EXPECT_EQ(s.rope_ticks, kRopeTicksFresh);
}

// The room passes default modifiers for a seat whose abilities change nothing.
TEST(MoveModifiers, DefaultsLeaveTheStepUnchanged) {
    const MoveModifiers m;
    EXPECT_EQ(m.speed_factor, 1.0);
    EXPECT_EQ(m.gravity_scale, 1.0);
    EXPECT_EQ(m.accel_multiplier, 1.0);
    EXPECT_EQ(m.friction_multiplier, 1.0);
    EXPECT_EQ(m.braking_multiplier, 1.0);
    EXPECT_FALSE(m.decay_override.has_value());
}

}  // namespace
}  // namespace qz::sim
