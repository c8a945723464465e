/*
 * Checks how a duelist moves: the duel's step must equal the plain movement step given the
 * weapon's run speed, a speed factor and the other player's body as an obstacle. The fixture
 * supplies a flat floor, the embedded rules and players already at rest, and the tests step these
 * tick by tick. Some compare speeds and positions with expected values; others run a second,
 * independently built step beside the first and compare after each tick. The in-place step is held
 * to the copying reference bit for bit, and must leave the movement alone when it throws.
 */
#include "net/duel/duel_movement.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sim/collision/collision_bvh.h"
#include "sim/movement/player_step.h"
#include "tests/sim/collision_shapes.h"
#include "tests/support/expect_error.h"

namespace qz::net {
namespace {

class DuelMovementTest : public ::testing::Test {
protected:
    DuelMovementTest() {
        std::vector<sim::CollisionTriangle> floor;
        sim::test::add_floor(floor, 40.0f, 0.0f, 4.0f);
        // The walk BVH is assigned after the collision init, so the floor is what the player
        // stands on.
        init_movement_collision(map_, {});
        map_.walk_bvh = sim::build_collision_bvh(floor);
    }

    // A player at rest on the floor at (x, 0, z).
    PlayerState standing(double x, double z, std::uint64_t id = 7) {
        PlayerState s;
        s.player_id = id;
        s.movement.position = {x, 0.0, z};
        // The position is written directly, so two idle ticks let the step itself work out ground
        // contact and the counters that go with it. Tests then start from a state the step could
        // have produced.
        for (int i = 0; i < 2; ++i) s = step(s, {}, "raider", {});
        return s;
    }
    PlayerState step(const PlayerState& s, const sim::PlayerInput& input, std::string_view weapon,
                     std::span<const sim::ObstacleCylinder> obstacles, double factor = 1.0) {
        return step_duel_player(s, input, rules_, map_, weapon, factor, obstacles);
    }
    // Forward along -z at yaw 0.
    static sim::PlayerInput forward() {
        sim::PlayerInput in;
        // 127 is the largest value of the signed 8-bit axis, so this is full speed ahead.
        in.move_x = 127;
        return in;
    }

    sim::MovementRules rules_ = sim::embedded_movement_rules();
    MovementMap map_;
};

// Compares field by field, so a failure names the field that went astray. The doubles are compared
// exactly, with no tolerance, but == takes 0.0 and -0.0 as equal; expect_same_bits is there for
// the stricter check.
void expect_same_movement(const sim::MovementState& a, const sim::MovementState& b) {
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.velocity, b.velocity);
    EXPECT_EQ(a.yaw, b.yaw);
    EXPECT_EQ(a.pitch, b.pitch);
    EXPECT_EQ(a.crouch, b.crouch);
    EXPECT_EQ(a.on_ground, b.on_ground);
    EXPECT_EQ(a.still_ticks, b.still_ticks);
    EXPECT_EQ(a.apex_y, b.apex_y);
    EXPECT_EQ(a.since_landing, b.since_landing);
    EXPECT_EQ(a.land_slow, b.land_slow);
    EXPECT_EQ(a.contact, b.contact);
}

TEST_F(DuelMovementTest, EqualsTheBareStepWithTheWeaponsRunSpeed) {
    PlayerState duel = standing(0, 0);
    sim::MovementState bare = duel.movement;
    sim::MoveModifiers modifiers;
    modifiers.run_speed = sim::weapon_run_speed(rules_, "titan");
    // The run turns a little each tick, jumps on tick 90 and crouches from tick 151 on, so ground,
    // air and crouch movement are all compared.
    for (int i = 0; i < 200; ++i) {
        sim::PlayerInput in = forward();
        in.yaw = static_cast<std::uint16_t>(i * 40);
        if (i == 90) in.buttons = sim::kButtonJump;
        if (i > 150) in.buttons = sim::kButtonCrouch;
        duel = step(duel, in, "titan", {});
        sim::step_player_input(rules_, bare, in, map_, modifiers);
        expect_same_movement(duel.movement, bare);
    }
    // Guards against an empty success: two players who both stood still would also be equal.
    EXPECT_GT(std::hypot(duel.movement.position.x, duel.movement.position.z), 5.0);
}

TEST_F(DuelMovementTest, KeepsThePlayerIdAndWeaponBlock) {
    PlayerState s = standing(0, 0, 42);
    s.weapon.ammo = 17;
    s.weapon.health = 9000;
    const PlayerState moved = step(s, forward(), "raider", {});
    EXPECT_EQ(moved.player_id, 42u);
    EXPECT_EQ(moved.weapon.ammo, 17);
    EXPECT_EQ(moved.weapon.health, 9000);
    // Shows that the step really moved the player, as an untouched copy would pass the checks
    // above it.
    EXPECT_NE(moved.movement.velocity, s.movement.velocity);
}

TEST_F(DuelMovementTest, LighterWeaponsAndNoZoomRunFaster) {
    const auto speed_after = [&](std::string_view weapon, double factor) {
        PlayerState s = standing(0, 0);
        // 256 ticks are enough to reach top speed, which the check of the rifle against the rules'
        // run speed confirms to within 0.05.
        for (int i = 0; i < 256; ++i) s = step(s, forward(), weapon, {}, factor);
        return std::hypot(s.movement.velocity.x, s.movement.velocity.z);
    };
    // The knife's run speed is listed under "melee"; the id "knife" has none and throws, as a test
    // below shows.
    const double knife = speed_after("melee", 1.0);
    const double rifle = speed_after("raider", 1.0);
    const double heavy = speed_after("titan", 1.0);
    const double zoomed = speed_after("raider", 0.76);
    EXPECT_NEAR(rifle, sim::weapon_run_speed(rules_, "raider"), 0.05);
    EXPECT_GT(knife, rifle);
    EXPECT_GT(rifle, heavy);
    // A factor of 0.76 should give about 0.76 of the rifle's speed, so 0.8 leaves a small margin.
    EXPECT_LT(zoomed, rifle * 0.8);
}

TEST_F(DuelMovementTest, ObstacleIsTheOtherDuelistsBody) {
    PlayerState other;
    other.movement.position = {1.0, 0.5, -2.0};
    const sim::ObstacleCylinder standing_body = obstacle_from_player(rules_, other);
    EXPECT_EQ(standing_body.x, 1.0);
    EXPECT_EQ(standing_body.y, 0.5);
    EXPECT_EQ(standing_body.z, -2.0);
    EXPECT_EQ(standing_body.scale, 1.0);
    EXPECT_EQ(standing_body.radius, rules_.capsule.radius);
    EXPECT_EQ(standing_body.height, 1.96);
    // Full crouch takes 0.6 off the standing height of 1.96, which leaves 1.36. Half a crouch
    // takes off 0.3, for 1.66. The tolerance only covers rounding in the subtraction.
    other.movement.crouch = 1.0;
    EXPECT_NEAR(obstacle_from_player(rules_, other).height, 1.36, 1e-15);
    other.movement.crouch = 0.5;
    EXPECT_NEAR(obstacle_from_player(rules_, other).height, 1.66, 1e-15);
}

TEST_F(DuelMovementTest, RunningIntoTheOtherDuelistStopsAtTheirBody) {
    const PlayerState target = standing(0, -3);
    // Made once, since the target does not move. In the loop it is passed as a span of one
    // element.
    const sim::ObstacleCylinder body = obstacle_from_player(rules_, target);
    PlayerState blocked = standing(0, 0);
    PlayerState free = blocked;
    for (int i = 0; i < 256; ++i) {
        blocked = step(blocked, forward(), "raider", {&body, 1});
        free = step(free, forward(), "raider", {});
    }
    // Without the obstacle the runner passes through; with it, it stays
    // outside both radii (its own capsule and the body's).
    EXPECT_LT(free.movement.position.z, -6.0);
    // The runner comes from z = 0 and stops short of -3, so the difference is negative and its
    // size is what counts. The checks bound it on both sides: close enough to have touched the
    // body, and not deeper in than 0.1.
    const double gap = -3.0 - blocked.movement.position.z;
    EXPECT_LT(std::fabs(gap), 2 * rules_.capsule.radius + 0.1);
    EXPECT_GT(blocked.movement.position.z, -3.0 + 0.01);  // never past the centre
    EXPECT_GE(std::hypot(blocked.movement.position.x, blocked.movement.position.z + 3.0),
              2 * rules_.capsule.radius - 0.1);

    // Standing inside the other's body pushes out, at most a small step per tick.
    PlayerState inside = standing(0, -3.3);
    const double start = inside.movement.position.z;
    inside = step(inside, {}, "raider", {&body, 1});
    EXPECT_LT(inside.movement.position.z, start);
    EXPECT_NEAR(start - inside.movement.position.z, 0.09375, 1e-9);
}

TEST_F(DuelMovementTest, AWeaponWithoutARunSpeedRaisesTheRulesError) {
    const PlayerState s = standing(0, 0);
    EXPECT_THROW_MESSAGE(step(s, forward(), "nosuch", {}), std::invalid_argument,
                         "Unknown weapon movement speed for nosuch");
    // The knife is a real weapon but has no run speed under this id, so it fails just like an
    // unknown name.
    EXPECT_THROW_MESSAGE(step(s, forward(), "knife", {}), std::invalid_argument,
                         "Unknown weapon movement speed for knife");
}

// The seat's step as the duel room took it before the in-place form: a copy
// of the whole player stepped and assigned back, with the obstacle made from
// the other player's whole state.
PlayerState reference_step(PlayerState state, const sim::PlayerInput& input, const sim::MovementRules& rules,
                           const MovementMap& world, std::string_view weapon_id, double speed_factor,
                           std::span<const sim::ObstacleCylinder> obstacles) {
    // The state came in by value, so this changes a copy and the caller has to assign the result
    // back.
    sim::MoveModifiers modifiers;
    modifiers.run_speed = sim::weapon_run_speed(rules, weapon_id);
    modifiers.speed_factor = speed_factor;
    modifiers.obstacles = obstacles;
    sim::step_player_input(rules, state.movement, input, world, modifiers);
    return state;
}

// Spells the cylinder out from the height constants instead of calling obstacle_from_player, so it
// does not share a mistake with the code under test.
sim::ObstacleCylinder reference_obstacle(const sim::MovementRules& rules, const PlayerState& other) {
    const sim::Vec3& feet = other.movement.position;
    return {feet.x, feet.y, feet.z, 1.0, rules.capsule.radius,
            kDuelistHeight - kDuelistCrouchShrink * other.movement.crouch};
}

// Stricter than ==: it tells 0.0 from -0.0, and a NaN equals itself if its bits are the same.
void expect_same_bits(double a, double b) { EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b)); }

TEST_F(DuelMovementTest, TheInPlaceStepAndTheBodyObstacleFollowTheWholeCopyBitForBit) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> spread(-4.0, 4.0);
    std::uniform_real_distribution<double> crouch(0.0, 1.0);
    // The raider is listed twice, so 16 of the 24 runs use it and 8 the melee weapon.
    const std::array<std::string_view, 3> weapons{"raider", "melee", "raider"};
    for (int run = 0; run < 24; ++run) {
        PlayerState mover = standing(spread(rng), spread(rng), 7);
        // The other player is placed within 2 of the middle and the mover within 4, so that their
        // bodies meet in some of the runs.
        PlayerState other = standing(spread(rng) * 0.5, spread(rng) * 0.5, 9);
        other.movement.crouch = crouch(rng);
        PlayerState reference = mover;
        for (int tick = 0; tick < 96; ++tick) {
            sim::PlayerInput input;
            input.tick = static_cast<std::uint64_t>(tick);
            // Maps the draw to -127 to 127, which leaves out -128 and keeps the axis symmetric.
            input.move_x = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
            input.move_y = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
            input.yaw = static_cast<std::uint16_t>(rng());
            input.buttons = rng() % 5 == 0 ? (rng() & 0xFFu) : 0u;
            const double factor = tick % 7 == 0 ? 0.7 : 1.0;
            const std::string_view weapon = weapons[static_cast<std::size_t>(run) % weapons.size()];
            const sim::ObstacleCylinder made = obstacle_from_body(rules_, other.movement.position, other.movement.crouch);
            const sim::ObstacleCylinder expected = reference_obstacle(rules_, other);
            expect_same_bits(made.x, expected.x);
            expect_same_bits(made.y, expected.y);
            expect_same_bits(made.z, expected.z);
            expect_same_bits(made.scale, expected.scale);
            expect_same_bits(made.radius, expected.radius);
            expect_same_bits(made.height, expected.height);
            // Every third tick has no obstacle, so both forms are also tried with an empty span.
            // The reference below takes its count from this span and so sees a body on the same
            // ticks.
            const std::span<const sim::ObstacleCylinder> obstacles =
                tick % 3 == 0 ? std::span<const sim::ObstacleCylinder>() : std::span<const sim::ObstacleCylinder>(&made, 1);
            // The mover is not set back to the reference between ticks, so even the smallest
            // deviation would carry on and grow over the 96 ticks.
            step_duel_movement(mover.movement, input, rules_, map_, weapon, factor, obstacles);
            reference = reference_step(reference, input, rules_, map_, weapon, factor, {&expected, obstacles.size()});
            expect_same_movement(mover.movement, reference.movement);
            expect_same_bits(mover.movement.position.x, reference.movement.position.x);
            expect_same_bits(mover.movement.position.y, reference.movement.position.y);
            expect_same_bits(mover.movement.position.z, reference.movement.position.z);
            expect_same_bits(mover.movement.velocity.x, reference.movement.velocity.x);
            expect_same_bits(mover.movement.velocity.z, reference.movement.velocity.z);
            // Stops at the first tick that differs and prints its run and tick. Otherwise one
            // deviation would fail most of the ticks after it as well.
            ASSERT_FALSE(::testing::Test::HasFailure()) << run << " " << tick;
        }
    }
}

TEST_F(DuelMovementTest, TheInPlaceStepLeavesTheMovementAsItWasOnTheThrow) {
    PlayerState mover = standing(0, 0);
    const sim::MovementState before = mover.movement;
    // The input is full forward, so a step taken in part before the throw would show in the
    // velocity. The weapon's speed must therefore be looked up before the movement is touched.
    EXPECT_THROW(step_duel_movement(mover.movement, forward(), rules_, map_, "nosuch", 1.0, {}), std::invalid_argument);
    expect_same_movement(mover.movement, before);
}

}  // namespace
}  // namespace qz::net
