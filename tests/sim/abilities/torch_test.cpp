/*
 * Checks the satchel and the rocket launcher of the torch ability by exact ticks and numbers.
 * TorchRun holds the ability state, rules, movement and world; its step clears the last result,
 * calls step_torch_abilities and keeps that tick's events, blasts and movement modifiers for the
 * test to read. State carries over between steps, and a push changes the movement, which also
 * places the eye. Some tests jump over ticks because the timers compare tick numbers, while those
 * that follow a flight step tick by tick. Others call push_knockback, rocket_speed or
 * ability_line_of_sight directly.
 */
#include "sim/abilities/torch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string_view>

#include "tests/sim/abilities/ability_document.h"
#include "tests/sim/abilities/ability_driver.h"
#include "tests/sim/abilities/projectile_scene.h"

namespace qz::sim {
namespace {

constexpr double kPi = std::numbers::pi;

TorchRules test_rules() {
    // Times convert at 128 ticks per second. rocketSpeed stays empty, which gives the rocket a
    // constant 5 m/s unless a test sets a curve. Expected values in the tests are worked out from
    // these numbers and must change with them.
    TorchRules r;
    r.charges = 2;
    r.throwSpeed = 10.0;
    r.throwGravity = 9.81;
    r.throwArcDeg = 0.0;
    r.throwOffset = 1.0;
    r.throwInherit = 0.5;
    r.radius = 0.1;
    r.unequipDelay = 0.25;  // 32 ticks
    r.throttle = 0.5;       // 64 ticks
    r.armSeconds = 0.25;    // 32 ticks
    r.satchelLife = 5.0;    // 640 ticks
    r.blastRadius = 5.0;
    r.damageInner = 1.0;
    r.damageBase = 100.0;
    r.damageMin = 20.0;
    r.forceSeconds = 0.5;  // 64 ticks
    r.strength = 10.0;
    r.horizontal = 1.0;
    r.knockUp = 5.0;
    r.knockUpFadeHeight = 2.0;
    r.equipSeconds = 0.5;        // 64 ticks
    r.quickEquipSeconds = 0.25;  // 32 ticks
    r.ultSeconds = 5.0;          // 640 ticks
    r.fireSeconds = 0.25;
    r.afterFireSeconds = 0.25;  // out 64 ticks after the shot
    r.timeoutSeconds = 2.0;     // 256 ticks
    r.ultStrength = 8.0;
    r.ultKnockUp = 3.0;
    r.ultForceSeconds = 1.0;
    r.rocketLife = 2.0;
    r.rocketInner = 1.0;
    r.rocketRadius = 4.0;
    r.rocketMax = 150.0;
    r.rocketMin = 30.0;
    r.runSpeed = 4.0;
    r.capsuleHalf = 0.9;
    r.capsuleRadius = 0.35;
    return r;
}

AbilityKeys keys_with(bool satchel, bool launcher = false, bool fire = false,
                      bool slot = false) {
    // key1 and key3 are presses, but fire_held is a level: the step has to find the start of a
    // hold itself, which the launcher tests rely on.
    AbilityKeys k;
    k.key1_pressed = satchel;
    k.key3_pressed = launcher;
    k.fire_held = fire;
    k.slot_key = slot;
    return k;
}

// The default -999 accepts any value, so an event that really carries -999 cannot be singled out.
bool has_event(const AbilityStepResult& r, std::string_view name, std::int32_t value = -999) {
    for (const AbilityEvent& e : r.events) {
        if (e.name == name && (value == -999 || e.value == value)) return true;
    }
    return false;
}

struct TorchRun {
    TorchState torch;
    TorchRules rules = test_rules();
    MovementState movement;
    ProjectileBvh world;
    // When false the step receives a null world, so flight hits nothing and sight lines are clear.
    bool use_world = true;
    double yaw = 0.0;
    double pitch = 0.0;
    AbilityStepResult last;

    // Runs after rules is built. A test that changes rules.charges later must set the count in
    // torch as well.
    TorchRun() { torch.satchel_charges = rules.charges; }

    Vec3 eye() const { return movement.position + Vec3{0.0, 1.6, 0.0}; }

    const AbilityStepResult& step(std::int64_t tick, const AbilityKeys& keys,
                                  double weapon_run_speed = 6.0) {
        // A fresh result keeps earlier events and blasts out. The returned reference shows the new
        // tick after the next call.
        last = AbilityStepResult{};
        DecodedInput input;
        input.yaw = yaw;
        input.pitch = pitch;
        step_torch_abilities(torch, rules, tick, keys, input, movement, weapon_run_speed, eye(),
                             use_world ? &world : nullptr, last);
        return last;
    }
};

TEST(TorchSatchel, SticksToTheFloorARadiusAboveIt) {
    TorchRun run;
    run.world = test::ProjectileScene().floor(0.0f, -5, 5, -5, 5).build();
    run.pitch = -kPi / 2.0;
    run.step(10, keys_with(true));
    ASSERT_TRUE(run.torch.satchel_live);
    EXPECT_TRUE(has_event(run.last, "torchSatchelThrow", 1));
    // Nothing within throwOffset: it starts the whole offset below the eye.
    EXPECT_NEAR(run.torch.satchel_y, 0.6, 1e-12);
    std::int64_t tick = 11;
    // The loop stops right after the step that sticks, so last still holds that tick's event.
    for (; tick < 100 && !run.torch.stuck; ++tick) run.step(tick, {});
    ASSERT_TRUE(run.torch.stuck);
    EXPECT_TRUE(has_event(run.last, "torchSatchelStick", 1));
    EXPECT_NEAR(run.torch.satchel_y, 0.1, 1e-9);
    EXPECT_EQ(run.torch.stick_normal, (Vec3{0.0, 1.0, 0.0}));
    // Armed armSeconds after sticking.
    const std::int64_t stuck_at = run.torch.stick_tick;
    // 0.25 s is 32 ticks: unarmed through the 31st tick after sticking, armed on the 32nd.
    for (tick = stuck_at + 1; tick < stuck_at + 32; ++tick) {
        run.step(tick, {});
        EXPECT_FALSE(run.torch.armed);
    }
    run.step(stuck_at + 32, {});
    EXPECT_TRUE(run.torch.armed);
    EXPECT_TRUE(has_event(run.last, "torchSatchelArmed", 1));
}

// The parameter is the winding of the ledge. The satchel comes from below, so for either facing
// the stick normal must point down, toward the side it came from.
class TorchLedge : public ::testing::TestWithParam<bool> {};

TEST_P(TorchLedge, SticksUnderALedgeWithTheNormalDown) {
    TorchRun run;
    run.world = test::ProjectileScene().floor(3.0f, -5, 5, -5, 5, GetParam()).build();
    run.pitch = kPi / 2.0;
    run.step(10, keys_with(true));
    for (std::int64_t tick = 11; tick < 100 && !run.torch.stuck; ++tick) run.step(tick, {});
    ASSERT_TRUE(run.torch.stuck);
    EXPECT_NEAR(run.torch.satchel_y, 3.0 - 0.1, 1e-9);
    EXPECT_EQ(run.torch.stick_normal, (Vec3{0.0, -1.0, 0.0}));
}

INSTANTIATE_TEST_SUITE_P(EitherFacing, TorchLedge, ::testing::Bool());

TEST(TorchSatchel, StartsARadiusShortOfANearWall) {
    TorchRun run;
    run.world = test::ProjectileScene().wall_z(-0.5f, -5, 5, -5, 5, true).build();
    run.step(10, keys_with(true));
    // The full offset would place it at z = -1, beyond the wall. It starts at the hit less its
    // radius, -0.5 + 0.1, and does not move on the throw tick.
    EXPECT_NEAR(run.torch.satchel_z, -0.4, 1e-9);
    EXPECT_NEAR(run.torch.satchel_y, 1.6, 1e-12);
}

TEST(TorchSatchel, InheritsPartOfTheThrowersVelocity) {
    TorchRun run;
    run.use_world = false;
    run.movement.velocity = {2.0, 0.0, 0.0};
    run.step(10, keys_with(true));
    EXPECT_DOUBLE_EQ(run.torch.satchel_vx, 1.0);
    EXPECT_DOUBLE_EQ(run.torch.satchel_vz, -10.0);
}

TEST(TorchSatchel, ThrottleHoldsBackDetonationAndTheNextThrow) {
    TorchRun run;
    run.use_world = false;
    run.step(100, keys_with(true));
    ASSERT_TRUE(run.torch.satchel_live);
    // Too early: neither detonates nor throws.
    run.step(163, keys_with(true));
    EXPECT_TRUE(run.torch.satchel_live);
    EXPECT_TRUE(run.last.events.empty());
    // A detonation is not followed by a throw on the same tick.
    run.step(164, keys_with(true));
    EXPECT_FALSE(run.torch.satchel_live);
    EXPECT_TRUE(has_event(run.last, "torchSatchelBoom"));
    EXPECT_FALSE(has_event(run.last, "torchSatchelThrow"));
    // The next throw waits throttle after the detonation.
    run.step(227, keys_with(true));
    EXPECT_FALSE(run.torch.satchel_live);
    run.step(228, keys_with(true));
    EXPECT_TRUE(run.torch.satchel_live);
    EXPECT_EQ(run.torch.satchel_id, 2);
    EXPECT_EQ(run.torch.satchel_charges, 2);  // throws use no charges
}

TEST(TorchSatchel, NoChargeNoThrow) {
    TorchRun run;
    run.torch.satchel_charges = 0;
    run.step(10, keys_with(true));
    EXPECT_FALSE(run.torch.satchel_live);
    EXPECT_TRUE(run.last.events.empty());
}

TEST(TorchSatchel, LifetimeDetonatesInFlightWithoutABlastWhenUnarmed) {
    TorchRun run;
    run.use_world = false;
    // Without gravity or a world the satchel flies on and never sticks, so it cannot arm. Its
    // lifetime ends it 5 * 128 = 640 ticks after the throw.
    run.rules.throwGravity = 0.0;
    run.step(0, keys_with(true));
    for (std::int64_t tick = 1; tick < 640; ++tick) {
        run.step(tick, {});
        ASSERT_TRUE(run.torch.satchel_live);
    }
    run.step(640, {});
    EXPECT_FALSE(run.torch.satchel_live);
    EXPECT_TRUE(run.last.blasts.empty());
    EXPECT_TRUE(has_event(run.last, "torchSatchelBoom"));
}

// A satchel that stuck at s on the tick before detonation_tick, set up
// directly; armed or not as asked.
void place_satchel(TorchState& torch, const Vec3& s, bool armed, std::int64_t detonation_tick) {
    torch.satchel_live = true;
    torch.stuck = true;
    torch.armed = armed;
    torch.stick_normal = {0.0, 1.0, 0.0};
    torch.satchel_x = s.x;
    torch.satchel_y = s.y;
    torch.satchel_z = s.z;
    torch.throw_tick = 0;
    // One tick since sticking is less than the 32 needed to arm, so a satchel placed unarmed is
    // still unarmed at detonation. throw_tick 0 puts the throttle well in the past for a
    // detonation at 1000.
    torch.stick_tick = detonation_tick - 1;
}

TEST(TorchSatchel, DetonationPushesTheThrowerAndBlastsWhenArmed) {
    TorchRun run;
    place_satchel(run.torch, {0.0, 0.9, -1.0}, true, 1000);
    run.step(1000, keys_with(true));
    EXPECT_TRUE(has_event(run.last, "torchSatchelBoom", 1));
    // Straight from the side, standing still on the ground: the full strength
    // sideways and knockUp upward; he is airborne from his feet height.
    EXPECT_NEAR(run.movement.velocity.x, 0.0, 1e-12);
    EXPECT_NEAR(run.movement.velocity.y, 5.0, 1e-12);
    EXPECT_NEAR(run.movement.velocity.z, 10.0, 1e-12);
    EXPECT_EQ(run.movement.on_ground, 0);
    EXPECT_EQ(run.movement.jump_start_y, 0.0);
    ASSERT_EQ(run.last.blasts.size(), 1u);
    const AbilityBlast& b = run.last.blasts[0];
    // The blast centre is lifted 5 cm off the surface along the stick normal: 0.9 + 0.05.
    EXPECT_DOUBLE_EQ(b.y, 0.95);
    EXPECT_EQ(b.outer_radius, 5.0);
    EXPECT_EQ(b.inner_radius, 1.0);
    EXPECT_EQ(b.inner_damage, 100.0);
    EXPECT_EQ(b.outer_damage, 20.0);
    // The push is also recorded, with kind 0 for a satchel, so that later ticks can shape the
    // movement.
    ASSERT_EQ(run.torch.knockbacks.count, 1u);
    EXPECT_EQ(run.torch.knockbacks.items[0].kind, 0);
}

struct PushCase {
    const char* name;
    Vec3 satchel;
    bool wall;
    float wall_bottom;  // the wall at z = -0.6 spans this height up to 5 m
    bool pushed;
};

class TorchPushReach : public ::testing::TestWithParam<PushCase> {};

TEST_P(TorchPushReach, NeedsTheBlastRadiusAndOneClearSightLine) {
    const PushCase c = GetParam();
    TorchRun run;
    if (c.wall) {
        run.world = test::ProjectileScene().wall_z(-0.6f, -5, 5, c.wall_bottom, 5, true).build();
    }
    place_satchel(run.torch, c.satchel, false, 1000);
    run.step(1000, keys_with(true));
    // The event's value tells whether the thrower was pushed. The satchel is unarmed here, so it
    // can push without causing a blast.
    EXPECT_TRUE(has_event(run.last, "torchSatchelBoom", c.pushed ? 1 : 0)) << c.name;
    EXPECT_EQ(run.movement.velocity == Vec3{}, !c.pushed) << c.name;
    EXPECT_TRUE(run.last.blasts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TorchPushReach,
    ::testing::Values(
        // Capsule distance 5.35 - 0.35 = 5.0: exactly the blast radius.
        PushCase{"edge", {0.0, 0.9, -5.35}, false, 0, true},
        PushCase{"beyond", {0.0, 0.9, -5.36}, false, 0, false},
        PushCase{"behind a wall", {0.0, 0.9, -1.0}, true, -1, false},
        // Only the line to the feet passes under the wall: that is enough.
        PushCase{"under a raised wall", {0.0, 0.2, -1.0}, true, 0.5f, true},
        // The wall reaches 1 m below the feet: all three sight lines from a
        // satchel just above its lower edge still cross it.
        PushCase{"low behind the wall", {0.0, -0.9, -1.0}, true, -1, false}),
    [](const auto& info) {
        // GoogleTest accepts letters, digits and underscores in parameter names, so spaces have to
        // be replaced.
        std::string n = info.param.name;
        for (char& ch : n) {
            if (ch == ' ') ch = '_';
        }
        return n;
    });

TEST(TorchKnockback, UpwardPushLiftsOffAndTheFifthDropsTheOldest) {
    TorchState torch;
    MovementState m;
    m.position = {1.0, 2.5, 3.0};
    // An upward push ends the ground contact and sets the jump start and the apex to the present
    // height, 2.5.
    push_knockback(torch, m, {1.0, 2.0, 3.0}, 0, 10);
    EXPECT_EQ(m.velocity, (Vec3{1.0, 2.0, 3.0}));
    EXPECT_EQ(m.on_ground, 0);
    EXPECT_EQ(m.jump_start_y, 2.5);
    EXPECT_EQ(m.apex_y, 2.5);
    // Four records are kept, oldest first: of the starts 10 to 14 the first is dropped.
    for (std::int64_t t = 11; t <= 14; ++t) push_knockback(torch, m, {0.0, -1.0, 0.0}, 1, t);
    ASSERT_EQ(torch.knockbacks.count, 4u);
    EXPECT_EQ(torch.knockbacks.items[0].start, 11);
    EXPECT_EQ(torch.knockbacks.items[3].start, 14);

    // A downward push on the ground keeps the ground contact.
    MovementState grounded;
    push_knockback(torch, grounded, {0.0, -1.0, 0.0}, 0, 20);
    EXPECT_EQ(grounded.on_ground, 1);
}

TEST(TorchKnockback, PushesAreForgottenAfterForceSecondsOfEitherKind) {
    TorchRun run;
    run.use_world = false;
    // A zero push leaves the velocity alone but is still recorded. The record goes at 64 ticks,
    // the forceSeconds, although a rocket's own ultForceSeconds would last 128.
    push_knockback(run.torch, run.movement, {0.0, 0.0, 0.0}, 1, 0);  // rocket: 1 s shaping
    run.step(63, {});
    EXPECT_EQ(run.torch.knockbacks.count, 1u);
    EXPECT_NE(run.last.accel_mult, 1.0);
    run.step(64, {});
    EXPECT_EQ(run.torch.knockbacks.count, 0u);
    EXPECT_EQ(run.last.accel_mult, 1.0);
    EXPECT_FALSE(run.last.has_decay_override);
}

TEST(TorchKnockback, ModifiersMultiplyAndTheLastDecayApplies) {
    const TorchRules rules = test_rules();
    TorchState torch;
    torch.knockbacks.push({0, 100});
    AbilityStepResult satchel;
    apply_knockback_modifiers(torch, rules, 100, satchel);
    EXPECT_DOUBLE_EQ(satchel.accel_mult, 0.2);
    EXPECT_DOUBLE_EQ(satchel.friction_mult, 0.4);
    EXPECT_DOUBLE_EQ(satchel.braking_mult, 0.0);
    EXPECT_DOUBLE_EQ(satchel.decay_override, -0.05);
    EXPECT_TRUE(satchel.has_decay_override);

    torch.knockbacks.push({1, 100});
    AbilityStepResult both;
    apply_knockback_modifiers(torch, rules, 100, both);
    // Factors multiply across pushes, 0.2 * 2.0 = 0.4, while the decay is replaced by that of the
    // later record: -0.07 instead of -0.05.
    EXPECT_DOUBLE_EQ(both.accel_mult, 0.2 * 2.0);
    EXPECT_DOUBLE_EQ(both.decay_override, -0.07);

    // Past its shaping time a push changes nothing; a push from the future
    // neither.
    AbilityStepResult later;
    TorchState future;
    // At tick 100 this start lies 100 ticks ahead, and the next one is 100 ticks old, past the
    // satchel's 64.
    future.knockbacks.push({0, 200});
    future.knockbacks.push({0, 0});
    apply_knockback_modifiers(future, rules, 100, later);
    EXPECT_EQ(later.accel_mult, 1.0);
    EXPECT_FALSE(later.has_decay_override);
}

TEST(TorchLauncher, APressBeforeTheWindowNeverFiresAPressDuringEquipDoes) {
    TorchRun run;
    run.use_world = false;
    // Fire goes down before the launcher key and is not let go, so no press falls inside the
    // window.
    run.step(5, keys_with(false, false, true));
    run.step(10, keys_with(false, true, true));
    EXPECT_TRUE(has_event(run.last, "torchUltEquip", 0));
    EXPECT_EQ(run.torch.ult_end, 10 + 640);
    // The launcher is ready at 10 + 64 = 74, so running to 199 leaves ample time for a wrong shot
    // to show.
    for (std::int64_t t = 11; t < 200; ++t) run.step(t, keys_with(false, false, true));
    EXPECT_FALSE(run.torch.rocket_live);

    TorchRun held;
    held.use_world = false;
    held.step(10, keys_with(false, true));
    // This press is kept while the key stays down and fires on the first ready tick, 74.
    held.step(20, keys_with(false, false, true));  // press during the equip time
    for (std::int64_t t = 21; t < 74; ++t) {
        held.step(t, keys_with(false, false, true));
        ASSERT_FALSE(held.torch.rocket_live) << t;
    }
    held.step(74, keys_with(false, false, true));
    EXPECT_TRUE(held.torch.rocket_live);
    EXPECT_TRUE(has_event(held.last, "torchRocketFire", 1));
    EXPECT_EQ(held.torch.ult_end, -1);
    // Recoil from standing still: back along the shot (+z) and up.
    EXPECT_NEAR(held.movement.velocity.z, 7.8, 1e-12);
    EXPECT_NEAR(held.movement.velocity.y, 2.925, 1e-12);
    EXPECT_EQ(held.movement.on_ground, 0);
    EXPECT_TRUE(torch_busy(held.torch, held.rules, 74));
    // Out for fireSeconds + afterFireSeconds, then put away.
    held.step(137, {});
    EXPECT_EQ(held.torch.rocket_fired, 74);
    held.step(138, {});
    EXPECT_EQ(held.torch.rocket_fired, -1);
    EXPECT_EQ(held.torch.launcher_equip, -1);
}

TEST(TorchLauncher, SlotKeyThenKeyReequipsQuicklyAThrowReequipsByItself) {
    TorchRun run;
    run.use_world = false;
    run.step(10, keys_with(false, true));
    run.step(20, keys_with(false, false, false, true));
    EXPECT_EQ(run.torch.launcher_equip, -1);
    EXPECT_EQ(run.torch.ult_end, 650);  // the window stays open
    run.step(30, keys_with(false, true));
    EXPECT_TRUE(has_event(run.last, "torchUltReequip", 0));
    EXPECT_TRUE(run.torch.launcher_quick);
    // Pressed during the re-equip that began at 30, so the shot waits until 30 + 32 = 62.
    run.step(40, keys_with(false, false, true));
    run.step(61, keys_with(false, false, true));
    EXPECT_FALSE(run.torch.rocket_live);
    run.step(62, keys_with(false, false, true));  // quick equip: 32 ticks
    EXPECT_TRUE(run.torch.rocket_live);

    TorchRun thrower;
    thrower.use_world = false;
    thrower.movement.position = {0.0, 0.0, 0.0};
    thrower.step(10, keys_with(false, true));
    // The throw takes the launcher out of hand and leaves a re-equip pending until unequipDelay
    // has passed, at 20 + 32 = 52. Its event carries 1 for this automatic re-equip, while the key
    // gives 0.
    thrower.step(20, keys_with(true));
    EXPECT_TRUE(thrower.torch.satchel_live);
    EXPECT_EQ(thrower.torch.launcher_equip, -1);
    EXPECT_TRUE(thrower.torch.reequip_pending);
    thrower.step(51, {});
    EXPECT_EQ(thrower.torch.launcher_equip, -1);
    thrower.step(52, {});
    EXPECT_TRUE(has_event(thrower.last, "torchUltReequip", 1));
    EXPECT_EQ(thrower.torch.launcher_equip, 52);
}

TEST(TorchLauncher, AnUnusedWindowWithTheLauncherOutCoolsDown) {
    TorchRun run;
    run.use_world = false;
    run.step(10, keys_with(false, true));
    // The window ends at 10 + 640 with the launcher in hand, which starts the cool-down of 256
    // ticks. The end tick itself is free again: busy at 905, not at 906.
    run.step(650, {});
    EXPECT_TRUE(has_event(run.last, "torchUltTimeout", 0));
    EXPECT_EQ(run.torch.launcher_cooldown_end, 650 + 256);
    EXPECT_TRUE(torch_busy(run.torch, run.rules, 905));
    EXPECT_FALSE(torch_busy(run.torch, run.rules, 906));
    // During the cool-down neither key has an effect, and the run speed is the rules' 4.0.
    run.step(700, keys_with(true, true));
    EXPECT_FALSE(run.torch.satchel_live);
    EXPECT_EQ(run.torch.launcher_equip, -1);
    EXPECT_TRUE(run.last.weapon_blocked);
    EXPECT_EQ(run.last.run_speed_override, 4.0);
    run.step(906, keys_with(true, true));
    EXPECT_TRUE(run.torch.satchel_live);

    // Put away when the window ends: no cool-down.
    TorchRun away;
    away.use_world = false;
    away.step(10, keys_with(false, true));
    away.step(11, keys_with(false, false, false, true));
    away.step(650, {});
    EXPECT_TRUE(has_event(away.last, "torchUltTimeout"));
    EXPECT_EQ(away.torch.launcher_cooldown_end, -1);
}

TEST(TorchRocket, FirstStepIsTheTickAfterTheShotReadAtMidStep) {
    TorchRun run;
    run.use_world = false;
    // With no equip time, the launcher key and fire on the same tick shoot at once.
    run.rules.equipSeconds = 0.0;
    run.rules.rocketSpeed = {RocketSpeedKey{0.0, 10.0, false, 0.0, 0.0},
                             RocketSpeedKey{1.0, 30.0, false, 0.0, 0.0}};
    run.step(10, keys_with(false, true, true));
    ASSERT_TRUE(run.torch.rocket_live);
    EXPECT_EQ(run.torch.rocket_z, 0.0);
    EXPECT_EQ(run.torch.rocket_age, 0.0);
    run.movement.position = {};  // the eye moves with the recoil; the rocket does not
    run.step(11, {});
    // The speed is read at age 1/256 s, halfway through the step: 10 + 20/256, times 1/128 s.
    EXPECT_DOUBLE_EQ(run.torch.rocket_z, -(10.0 + 20.0 / 256.0) / 128.0);
    EXPECT_DOUBLE_EQ(run.torch.rocket_age, 1.0 / 128.0);
}

TEST(TorchRocket, BlastCentreIsFiveCentimetresShortOfTheImpact) {
    TorchRun run;
    run.world = test::ProjectileScene().wall_z(-2.5f, -5, 5, -5, 5, true).build();
    run.rules.equipSeconds = 0.0;
    run.rules.rocketSpeed = {RocketSpeedKey{0.0, 128.0, false, 0.0, 0.0}};  // 1 m a tick
    run.step(10, keys_with(false, true, true));
    std::int64_t tick = 11;
    for (; tick < 20 && run.torch.rocket_live; ++tick) run.step(tick, {});
    EXPECT_EQ(tick, 14);  // 1 m, 2 m, then the wall half a metre on in the third step
    ASSERT_EQ(run.last.blasts.size(), 1u);
    EXPECT_DOUBLE_EQ(run.last.blasts[0].z, -2.5 + 0.05);
    EXPECT_DOUBLE_EQ(run.last.blasts[0].y, 1.6);
    EXPECT_EQ(run.last.blasts[0].outer_radius, 4.0);
    EXPECT_EQ(run.last.blasts[0].inner_damage, 150.0);
    EXPECT_TRUE(has_event(run.last, "torchRocketBoom", 0));
}

TEST(TorchRocket, LifeEndsTheFlightWhereItIs) {
    TorchRun run;
    run.use_world = false;
    run.rules.equipSeconds = 0.0;
    run.rules.rocketLife = 0.5;  // 64 steps
    run.step(10, keys_with(false, true, true));
    for (std::int64_t tick = 11; tick < 74; ++tick) {
        run.step(tick, {});
        ASSERT_TRUE(run.torch.rocket_live);
    }
    // This is the 64th step, and it still moves the rocket before ending it: 64 * 5 / 128 = 2.5 m,
    // less 5 cm for the blast centre.
    run.step(74, {});
    EXPECT_FALSE(run.torch.rocket_live);
    ASSERT_EQ(run.last.blasts.size(), 1u);
    EXPECT_DOUBLE_EQ(run.last.blasts[0].z, -64.0 * 5.0 / 128.0 + 0.05);  // empty curve: 5 m/s
}

TEST(RocketSpeed, EvaluatesKeysLinesAndCubics) {
    EXPECT_EQ(rocket_speed({}, 3.0), 5.0);
    // A key gives time, speed, whether the segment after it is cubic, then the arriving and
    // leaving tangents. The two keys at time 4 make a jump.
    const std::vector<RocketSpeedKey> keys{{1.0, 10.0, true, 0.0, 4.0},
                                           {3.0, 20.0, false, 2.0, 0.0},
                                           {4.0, 40.0, false, 0.0, 0.0},
                                           {4.0, 50.0, false, 0.0, 0.0}};
    EXPECT_EQ(rocket_speed(keys, 0.0), 10.0);
    EXPECT_EQ(rocket_speed(keys, 1.0), 10.0);
    // Cubic segment: tangents scaled by the segment length 2.
    EXPECT_DOUBLE_EQ(rocket_speed(keys, 2.0), hermite_curve(0.5, 10.0, 20.0, 8.0, 4.0));
    EXPECT_DOUBLE_EQ(rocket_speed(keys, 3.5), 30.0);
    // At the shared time the first of the two keys counts; past it the last one holds.
    EXPECT_EQ(rocket_speed(keys, 4.0), 40.0);
    EXPECT_EQ(rocket_speed(keys, 9.0), 50.0);
    // Two keys at one time form a segment of zero length, which must still give a defined speed.
    const std::vector<RocketSpeedKey> flat{{1.0, 10.0, false, 0, 0}, {1.0, 20.0, false, 0, 0}};
    EXPECT_EQ(rocket_speed(flat, 1.0), 10.0);
    EXPECT_EQ(rocket_speed(flat, 1.5), 20.0);
}

TEST(AbilityLineOfSight, BlockedOnlyByAHitShortOfTheEnd) {
    const ProjectileBvh wall = test::ProjectileScene().wall_z(-1.0f, -5, 5, -5, 5, true).build();
    EXPECT_FALSE(ability_line_of_sight({0, 0, 0}, {0, 0, -2}, &wall));
    // A hit blocks when it lies more than 5 cm before the end. The wall is 1.0 m away: the limit
    // is 0.99 m for an end at 1.04 and 1.01 m for one at 1.06.
    EXPECT_TRUE(ability_line_of_sight({0, 0, 0}, {0, 0, -1.04}, &wall));  // within the 5 cm
    EXPECT_FALSE(ability_line_of_sight({0, 0, 0}, {0, 0, -1.06}, &wall));
    EXPECT_TRUE(ability_line_of_sight({0, 0, -0.95}, {0, 0, -1.04}, &wall));  // under 10 cm
    // A null world blocks nothing, and equal end points count as a clear line.
    EXPECT_TRUE(ability_line_of_sight({0, 0, 0}, {0, 0, -2}, nullptr));
    EXPECT_TRUE(ability_line_of_sight({0, 0, 0}, {0, 0, 0}, &wall));
}

TEST(TorchBranch, BusyBlocksTheWeaponAndSetsTheRunSpeedOnlyWithAWeaponSpeed) {
    TorchRun run;
    run.use_world = false;
    run.step(10, keys_with(false, true), 6.0);
    EXPECT_TRUE(run.last.weapon_blocked);
    EXPECT_EQ(run.last.run_speed_override, 4.0);
    // The launcher is still equipping, so the weapon stays blocked, but a weapon speed of 0 gives
    // no override, shown as -1.
    run.step(11, {}, 0.0);
    EXPECT_TRUE(run.last.weapon_blocked);
    EXPECT_EQ(run.last.run_speed_override, -1.0);
    TorchRun idle;
    idle.step(10, {});
    EXPECT_FALSE(idle.last.weapon_blocked);
}

TEST(TorchBranch, StepAbilitiesRunsTheTorchBranchForATorchSeat) {
    // Goes through the seat driver instead of TorchRun, so the choice of branch by agent is
    // covered too.
    test::AbilityDriver seat(Agent::torch, test::ability_rules());
    const AbilityStepResult thrown = seat.step(test::kKey1);
    EXPECT_EQ(test::describe(thrown.events), "torchSatchelThrow 2/1/1");
    EXPECT_TRUE(thrown.weapon_blocked);  // unequipDelay after the throw
    EXPECT_GT(thrown.run_speed_override, 0.0);
    EXPECT_TRUE(seat.state.torch.satchel_live);

    // Not active: nothing runs.
    test::AbilityDriver off(Agent::torch, test::ability_rules());
    off.state.active = false;
    EXPECT_TRUE(off.step(test::kKey1).events.empty());
    EXPECT_FALSE(off.state.torch.satchel_live);
}

}  // namespace
}  // namespace qz::sim
