/*
 * Drives the player step one tick at a time over a flat floor and checks one rule of movement per
 * test: input decoding, jumping, slows, speed caps, obstacles, the kill volume, and that a step
 * allocates no heap memory. The fixture owns the rules, map and modifiers, and its step() passes
 * them as they are at that moment. Most tests start from standing(), alter the state or modifiers
 * and step again. Ticks last 1/128 s, a power of two, so many sums of tick times can be compared
 * exactly.
 */
#include "sim/movement/player_step.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/collision_shapes.h"
#include "tests/sim/movement/allocation_counter.h"

namespace qz::sim {
namespace {

class PlayerStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<CollisionTriangle> tris;
        test::add_floor(tris, 40.0f, 0.0f, 4.0f);
        qz::net::init_movement_collision(map_, {});
        map_.walk_bvh = build_collision_bvh(tris);
        modifiers_.run_speed = weapon_run_speed(rules_, "melee");
    }

    // A player standing at rest on the floor.
    MovementState standing(double x = 0.0, double z = 0.0) {
        // Two empty steps let the player settle on the floor before a test begins. They run with
        // the current modifiers, so an obstacle set earlier already acts on the player here.
        MovementState s;
        s.position = {x, 0.0, z};
        step(s, {});
        step(s, {});
        return s;
    }
    // Returns what step_player returns, which is whether the player is in the kill volume.
    bool step(MovementState& s, const DecodedInput& in) { return step_player(rules_, s, in, map_, modifiers_); }
    static DecodedInput forward() {
        DecodedInput in;
        in.forward = 1.0;
        return in;
    }

    MovementRules rules_ = embedded_movement_rules();
    qz::net::MovementMap map_;
    MoveModifiers modifiers_;
};

TEST_F(PlayerStepTest, DecodesAxesAnglesAndButtons) {
    PlayerInput in;
    // -128 / 127 is -1.00787: decoding does not clamp the axis to -1.
    in.move_x = -128;
    in.move_y = 127;
    in.yaw = 16384;
    in.pitch = -32768;
    // Bit 16 is set as well, to check that it does not disturb the flags read below.
    in.buttons = kButtonJump | kButtonUse | (1u << 16);
    const DecodedInput d = decode_player_input(rules_, in);
    EXPECT_EQ(d.forward, -1.0078740157480315);
    EXPECT_EQ(d.right, 1.0);
    // There are 65536 units to a turn, so 16384 is a quarter turn.
    EXPECT_EQ(d.yaw, 16384 * 9.587379924285257e-05);
    // Unclamped, -32768 units would be half a turn, far past the limit.
    EXPECT_EQ(d.pitch, -rules_.pitch_limit);
    EXPECT_EQ(d.jump, 1);
    EXPECT_EQ(d.crouch, 0);
    EXPECT_EQ(d.walk, 0);
    EXPECT_EQ(d.use, 1);
    in.pitch = 1000;
    in.buttons = kButtonCrouch | kButtonWalk;
    const DecodedInput e = decode_player_input(rules_, in);
    EXPECT_EQ(e.pitch, 1000 * 9.587379924285257e-05);
    EXPECT_EQ(e.crouch, 1);
    EXPECT_EQ(e.walk, 1);
    EXPECT_EQ(e.jump, 0);
}

TEST_F(PlayerStepTest, FirstJumpStartsAtTheJumpVelocity) {
    MovementState s = standing();
    DecodedInput in;
    in.jump = 1;
    step(s, in);
    EXPECT_FALSE(s.on_ground);
    // The jump velocity, then this tick's gravity.
    EXPECT_EQ(s.velocity.y, 6.814814814814814 - rules_.gravity * kTickSeconds);
    EXPECT_GT(s.position.y, 0.0);

    MovementState c = standing();
    // Set directly, so the jump starts from a full crouch without waiting for the transition.
    c.crouch = 1.0;
    in.crouch = 1;
    step(c, in);
    // The crouched jump starts at 0.975 of the normal velocity: 6.6444 less one tick of gravity,
    // 0.1578, leaves about 6.4867.
    EXPECT_EQ(c.velocity.y, 0.975 * rules_.jump_velocity - rules_.gravity * kTickSeconds);
}

TEST_F(PlayerStepTest, HeldJumpJumpsAgainTheStepAfterLanding) {
    MovementState s = standing();
    DecodedInput in;
    in.jump = 1;
    // The first step leaves the ground, so the loop stops at the landing. A flight of 0.675 s is
    // 86.4 ticks, which the bounds below enclose.
    int landed_at = -1;
    for (int i = 0; i < 200 && landed_at < 0; ++i) {
        step(s, in);
        if (s.on_ground) landed_at = i;
    }
    ASSERT_GT(landed_at, 80);  // about 0.675 s in the air
    ASSERT_LT(landed_at, 95);
    EXPECT_EQ(s.velocity.y, 0.0);
    // The landing step ends with zero vertical velocity; the held button takes effect only in the
    // step after it.
    step(s, in);
    EXPECT_FALSE(s.on_ground);
    EXPECT_GT(s.velocity.y, 6.0);
}

TEST_F(PlayerStepTest, LandingSlowFollowsTheFallHeight) {
    // Dropped from rest at a height above the floor, as after an apex there.
    const auto land_from = [&](double height, double jump_start) {
        // Both arguments are heights relative to the settled position. The airborne state is
        // written by hand, so the take-off height and the apex can be chosen separately.
        MovementState s = standing();
        const double rest = s.position.y;
        s.position.y = rest + height;
        s.on_ground = 0;
        s.jump_start_y = rest + jump_start;
        s.apex_y = rest + height;
        // A fall of 0.5 takes about 0.22 s, or 29 ticks, so 100 steps are enough.
        for (int i = 0; i < 100 && !s.on_ground; ++i) step(s, {});
        EXPECT_TRUE(s.on_ground);
        EXPECT_EQ(s.since_landing, 0.0);
        return s.land_slow;
    };
    // A very small drop leaves no slow at all; the limit lies between this height and the next.
    EXPECT_EQ(land_from(0.045, 0.0), 0.0);
    EXPECT_GT(land_from(0.06, 0.0), 0.05);
    EXPECT_NEAR(land_from(0.5, 0.0), 0.5, 1e-3);
    // Landing on a ledge half way up from the take-off: half the rise is
    // fallen back, so the slow counts half.
    EXPECT_NEAR(land_from(0.5, -0.5), 0.5 * 0.5, 1e-3);
}

TEST_F(PlayerStepTest, LandingSlowScalesGroundAccelerationAndEnds) {
    const auto first_tick_speed = [&](double land_slow, double since_landing) {
        MovementState s = standing();
        s.land_slow = land_slow;
        s.since_landing = since_landing;
        DecodedInput in = forward();
        step(s, in);
        return std::hypot(s.velocity.x, s.velocity.z);
    };
    const double free = first_tick_speed(0.0, 0.0);
    EXPECT_EQ(first_tick_speed(1.0, 0.0), free);        // the curve starts at 1
    // The landing slow lasts 0.5 s, so 0.05 s is a tenth of the curve, where its value is 0.5.
    // From rest, half the acceleration gives half the speed after one tick.
    EXPECT_EQ(first_tick_speed(1.0, 0.05), free * 0.5);  // curve time 0.1

    MovementState s = standing();
    s.land_slow = 1.0;
    // One tick short of the end, so this single step reaches 0.5 exactly and clears the slow.
    s.since_landing = 0.5 - kTickSeconds;
    step(s, {});
    EXPECT_EQ(s.since_landing, 0.5);
    EXPECT_EQ(s.land_slow, 0.0);
}

TEST_F(PlayerStepTest, TagSlowFactorFollowsItsCurve) {
    MovementState s;
    EXPECT_EQ(tag_slow_factor(s), 1.0);
    s.tag_kind = 0;
    EXPECT_EQ(tag_slow_factor(s), 0.275);
    s.tag_time = 0.75;
    EXPECT_DOUBLE_EQ(tag_slow_factor(s), 1.0);
    s.tag_kind = 2;
    s.tag_time = 0.0;
    EXPECT_EQ(tag_slow_factor(s), 0.75);
    // Kind 3 has no curve and counts as no slow, like the default of -1.
    s.tag_kind = 3;
    EXPECT_EQ(tag_slow_factor(s), 1.0);
}

TEST_F(PlayerStepTest, TagSlowReplacesOnlyWhenAtLeastAsStrong) {
    MovementState s;
    start_tag_slow(s, 2);
    EXPECT_EQ(s.tag_kind, 2);
    start_tag_slow(s, 0);  // 0.275 <= 0.75
    EXPECT_EQ(s.tag_kind, 0);
    s.tag_time = 0.0;
    start_tag_slow(s, 2);  // 0.75 > 0.275
    EXPECT_EQ(s.tag_kind, 0);
    // Kinds outside the known range are ignored and leave the running slow as it is.
    start_tag_slow(s, 3);
    start_tag_slow(s, -1);
    EXPECT_EQ(s.tag_kind, 0);
    // Late in a slow its factor has recovered, so a weaker one replaces it.
    s.tag_time = 0.7;
    start_tag_slow(s, 1);
    EXPECT_EQ(s.tag_kind, 1);
    EXPECT_EQ(s.tag_time, 0.0);
}

TEST_F(PlayerStepTest, TagSlowRunsOutOnlyOnTheGround) {
    MovementState s = standing();
    // High enough that the next step cannot reach the floor, so the timer must stay at zero.
    s.position.y += 3.0;
    s.on_ground = 0;
    start_tag_slow(s, 1);
    step(s, {});
    EXPECT_EQ(s.tag_time, 0.0);
    MovementState g = standing();
    start_tag_slow(g, 1);
    // 63 ticks are 0.4921875 s, one short of the 0.5 s at which the slow is cleared.
    for (int i = 0; i < 63; ++i) step(g, {});
    EXPECT_EQ(g.tag_kind, 1);
    EXPECT_EQ(g.tag_time, 63 * kTickSeconds);
    step(g, {});  // 64 ticks = 0.5 s
    EXPECT_EQ(g.tag_kind, -1);
    EXPECT_EQ(g.tag_time, 0.0);
}

// The expected speed is the weapon's run speed times a factor for the mode: 0.6 for walking and
// 0.35 for crouching. For the rifle that is 5.4 x 0.6 = 3.24 and 5.4 x 0.35 = 1.89.
struct SpeedCase {
    const char* name;
    const char* weapon;
    bool walk;
    bool crouch;
    double expected;
};

class SteadySpeed : public PlayerStepTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SteadySpeed, HoldingForwardReachesTheModeCap) {
    const SpeedCase& c = GetParam();
    modifiers_.run_speed = weapon_run_speed(rules_, c.weapon);
    MovementState s = standing();
    DecodedInput in = forward();
    in.walk = c.walk;
    in.crouch = c.crouch;
    // An angle off both axes, so the cap has to hold for the combined speed and not for x or z
    // alone.
    in.yaw = 0.7;
    // Three seconds, long enough for the speed to settle to within 1e-9 of the cap.
    for (int i = 0; i < 3 * 128; ++i) step(s, in);
    EXPECT_NEAR(std::hypot(s.velocity.x, s.velocity.z), c.expected, 1e-9);
    // Forward is (-sin yaw, -cos yaw).
    EXPECT_NEAR(std::atan2(-s.velocity.x, -s.velocity.z), 0.7, 1e-9);
    EXPECT_TRUE(s.on_ground);
}

INSTANTIATE_TEST_SUITE_P(Modes, SteadySpeed,
                         ::testing::Values(SpeedCase{"run", "melee", false, false, 6.75},
                                           SpeedCase{"walk", "melee", true, false, 4.05},
                                           SpeedCase{"crouch", "melee", false, true, 2.3625},
                                           SpeedCase{"rifle_run", "raider", false, false, 5.4},
                                           SpeedCase{"rifle_walk", "raider", true, false, 3.24},
                                           SpeedCase{"rifle_crouch", "raider", false, true, 1.89}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two bytes decode to -1.00787 and -1.0. Exact equality after 200 ticks shows that the excess
// gives no extra speed.
TEST_F(PlayerStepTest, MinimumForwardByteMovesLikeItsMirror) {
    PlayerInput a;
    a.move_x = -128;
    PlayerInput b;
    b.move_x = -127;
    MovementState sa = standing();
    MovementState sb = standing();
    for (int i = 0; i < 200; ++i) {
        step_player_input(rules_, sa, a, map_, modifiers_);
        step_player_input(rules_, sb, b, map_, modifiers_);
    }
    EXPECT_EQ(sa.position, sb.position);
    EXPECT_EQ(sa.velocity, sb.velocity);
}

TEST_F(PlayerStepTest, StandingStillCountsStillTicks) {
    MovementState s = standing();
    // The settling steps in standing() have already been counted, so the test compares with this
    // value and not with zero.
    const std::uint64_t before = s.still_ticks;
    step(s, {});
    step(s, {});
    EXPECT_EQ(s.still_ticks, before + 2);
    step(s, forward());
    EXPECT_EQ(s.still_ticks, 0u);
}

TEST_F(PlayerStepTest, ObstaclePushesOutAtMostItsStepAndStopsInwardVelocity) {
    MovementState s = standing(0.3, 0.0);
    const ObstacleCylinder other{0.0, s.position.y, 0.0, 1.0, 0.0, 0.0};
    modifiers_.obstacles = {&other, 1};
    // The cylinder's axis is at the origin, so -2 in x heads straight into it while 0.5 in z runs
    // along its side. The overlap is 0.62 - 0.3 = 0.32, more than one step may correct.
    s.velocity = {-2.0, 0.0, 0.5};
    step(s, {});
    EXPECT_GE(s.velocity.x, 0.0);  // the inward part was removed
    // Pushed by the capped 0.09375 plus this tick's remaining motion.
    EXPECT_NEAR(s.position.x, 0.3 + 0.09375, 0.01);

    // Radius 0 acts as 0.2 (plus the capsule radius): no push from 0.63 away.
    MovementState far = standing(0.63, 0.0);
    step(far, {});
    EXPECT_EQ(far.position.x, 0.63);
    // The overlap is only 0.01, below the cap, so the player ends at the contact distance of 0.2 +
    // 0.42 = 0.62.
    MovementState near = standing(0.61, 0.0);
    step(near, {});
    EXPECT_NEAR(near.position.x, 0.62, 1e-12);

    // A cylinder entirely below the feet is ignored.
    const ObstacleCylinder low{0.0, s.position.y - 2.5, 0.0, 1.0, 0.0, 0.0};
    modifiers_.obstacles = {&low, 1};
    MovementState above = standing(0.3, 0.0);
    step(above, {});
    EXPECT_EQ(above.position.x, 0.3);
}

TEST_F(PlayerStepTest, SkipMoveLeavesHorizontalVelocityAlone) {
    MovementState s = standing();
    s.velocity = {1.0, 0.0, 0.0};
    // Set after standing(), so only the step under test skips the move. Neither friction nor the
    // held forward input may change the velocity.
    modifiers_.skip_move = true;
    step(s, forward());
    EXPECT_EQ(s.velocity.x, 1.0);
}

TEST_F(PlayerStepTest, InterpolationTakesTheShortWayRound) {
    MovementState a;
    MovementState b;
    a.yaw = 6.2;
    b.yaw = 0.1;
    b.position = {2.0, 4.0, -2.0};
    b.crouch = 1.0;
    // From 6.2 to 0.1 the short way is 0.1832 forward through 2 pi, and half of that gives 6.2916.
    // The result is not wrapped, and a plain average would give 3.15, facing the other way.
    const ViewPose p = interpolate_player_state(rules_, a, b, 0.5);
    EXPECT_NEAR(p.yaw, 6.2916, 1e-4);
    EXPECT_EQ(p.position, (Vec3{1.0, 2.0, -1.0}));
    EXPECT_EQ(p.crouch, 0.5);
    // Halfway into the crouch the eye is at the mean of 1.75 and 1.35, which is 1.55 above the
    // feet.
    EXPECT_DOUBLE_EQ(p.eye.y, 2.0 + 1.55);
    const ViewPose own = interpolate_player_state(rules_, b, b, 1.0);
    EXPECT_DOUBLE_EQ(own.eye.y, 4.0 + 1.35);
}

TEST_F(PlayerStepTest, KillVolumeFlagIsTheResult) {
    std::vector<CollisionTriangle> box;
    test::add_box(box, {5.0f, -1.0f, -1.0f}, {7.0f, 3.0f, 1.0f});
    qz::net::build_kill_volume(map_, box);
    MovementState s = standing(0.0, 0.0);
    EXPECT_FALSE(step(s, {}));
    EXPECT_EQ(s.in_kill_volume, 0);
    // The volume spans x from 5 to 7, so this player stands inside it while the one at the origin
    // is outside.
    MovementState in = standing(6.0, 0.0);
    EXPECT_TRUE(step(in, {}));
    EXPECT_EQ(in.in_kill_volume, 1);
}

TEST_F(PlayerStepTest, StepAllocatesNothing) {
    MovementState s = standing();
    DecodedInput in = forward();
    in.jump = 1;
    const ObstacleCylinder other{3.0, 0.0, 0.0, 1.0, 0.0, 0.0};
    modifiers_.obstacles = {&other, 1};
    // Read after the setup, whose own allocations must not count. With jump held and the yaw
    // turning, the 500 ticks cover take-off, flight and landing several times.
    const std::uint64_t before = test::allocation_count();
    for (int i = 0; i < 500; ++i) {
        in.yaw = i * 0.01;
        step(s, in);
    }
    EXPECT_EQ(test::allocation_count(), before);
}

}  // namespace
}  // namespace qz::sim
