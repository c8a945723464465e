/*
 * Exercises Gale's knives, liftoff, slipstream and glide one tick at a time, against the numbers
 * of the test document. An AbilityDriver holds rules, ability state, movement and input; a test
 * sets these by hand, calls step or hold, and reads the step result, the state and the events
 * written as text. Each step also runs the after-move stage and raises the tick by one, so a state
 * that ends in tick n shows its successor starting at n + 1. A key has to be released for a tick
 * before it counts as pressed again. The kill and after-move tests at the end call AbilityState
 * directly.
 */
#include "sim/abilities/gale.h"

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "sim/abilities/ability_step.h"
#include "sim/movement/movement_rules.h"
#include "tests/sim/abilities/ability_document.h"
#include "tests/sim/abilities/ability_driver.h"

namespace qz::sim {
namespace {

using test::AbilityDriver;
using test::describe;
using test::kGlide;
using test::kKey1;
using test::kKey2;
using test::kKey3;

// Document: Liftoff recovers 128 ticks, lifts from tick 16 to 64 after the
// press at 11.5 m/s from the ground, 7.5 m/s 2 m up, at most 3 m/s a tick.
// Slipstream primes 16 ticks, stays primed 64, dashes 64 with a push of 32
// ticks at 12 m/s (speed curve 1 -> 0.5), 10 m/s a tick; braking from
// progress 0.75 for 0.125 at 5 m/s a tick, 2 m/s a tick sideways.

AbilityDriver gale(AbilityRules rules = test::ability_rules()) {
    AbilityDriver d(Agent::gale, std::move(rules));
    // Liftoff speed and glide both depend on this flag, so tests of airborne behaviour clear it
    // themselves.
    d.movement.on_ground = 1;
    return d;
}

// --- Shardstorm -----------------------------------------------------------

TEST(Shardstorm, TheKeyRequestsTheKnivesUnlessForbiddenOrDashing) {
    AbilityDriver d = gale();
    EXPECT_EQ(d.step(kKey3).weapon_request, 1);
    EXPECT_EQ(d.step(kKey3).weapon_request, 0);  // held

    AbilityRules off = test::ability_rules();
    off.gale.shardstorm = false;
    AbilityDriver forbidden = gale(off);
    EXPECT_EQ(forbidden.step(kKey3).weapon_request, 0);

    AbilityDriver dashing = gale();
    dashing.state.slipstream_phase = 3;
    // 40 lies past the 32 push ticks but inside the 64 state ticks, so this shows that the phase
    // alone forbids the knives.
    dashing.state.slipstream_phase_start = dashing.tick - 40;  // push over, state not
    EXPECT_EQ(dashing.step(kKey3).weapon_request, 0);
}

// --- Liftoff --------------------------------------------------------------

TEST(Liftoff, TargetSpeedFollowsTheHeightAboveTakeOff) {
    struct Case {
        bool on_ground;
        double height;  // feet above jump_start_y
        double speed;
    };
    // In the air the speed falls evenly from 11.5 at height 0 to 7.5 at 2 m: 1 m up gives 11.5 - 4
    // x 0.5 = 9.5. Heights outside that range are clamped, so 6 m gives 7.5 and -1 m gives 11.5.
    // On the ground the height is ignored, hence 11.5 at 5 m.
    for (const Case c : {Case{true, 5.0, 11.5}, Case{false, 0.0, 11.5}, Case{false, 1.0, 9.5},
                         Case{false, 2.0, 7.5}, Case{false, 6.0, 7.5}, Case{false, -1.0, 11.5}}) {
        AbilityDriver d = gale();
        d.movement.on_ground = c.on_ground ? 1 : 0;
        // A take-off height other than 0 makes the test fail if the absolute height were used
        // instead of the difference.
        d.movement.jump_start_y = 3.0;
        d.movement.position.y = 3.0 + c.height;
        d.step(kKey1);
        EXPECT_EQ(d.state.liftoff_speed, c.speed) << c.on_ground << ' ' << c.height;
    }
}

TEST(Liftoff, SpendsChargesAndRefusesDuringRecoveryAndWithoutCharges) {
    AbilityDriver d = gale();
    const std::int64_t first = d.tick;
    AbilityStepResult r = d.step(kKey1);
    // The last number of these texts is the count of charges left, here 1 of 2.
    EXPECT_EQ(describe(r.events), "- 8/1/1, - 0/1/1");
    EXPECT_EQ(d.state.liftoff_last_use, first);
    EXPECT_EQ(d.state.liftoff_recovery_end, first + 128);
    EXPECT_TRUE(r.weapon_blocked);  // recovering

    // Releases the key; without this tick the next step would be a held key, not a second press.
    d.step(0);
    EXPECT_EQ(describe(d.step(kKey1).events), "blocked 1/1/0");
    EXPECT_EQ(d.state.liftoff_charges, 1);
    // Three ticks have passed since the first press, so this holds for 124 and leaves the driver
    // at first + 127, the last recovering tick.
    d.hold(0, static_cast<int>(first + 127 - d.tick));
    r = d.step(0);  // first + 127: still recovering
    EXPECT_TRUE(r.weapon_blocked);
    r = d.step(kKey1);  // first + 128
    EXPECT_EQ(describe(r.events), "- 8/1/0, - 0/1/0");
    // The second use was at first + 128, so the next press comes at first + 256, just when its
    // recovery is over. Only then is the lack of charges the reason given.
    d.hold(0, 127);
    EXPECT_EQ(describe(d.step(kKey1).events), "charges 1/1/0");
    EXPECT_EQ(d.state.liftoff_charges, 0);
}

TEST(Liftoff, RefusedBeforeItsRecoveryEndAndDuringADash) {
    AbilityDriver d = gale();
    // Only the end tick is set, with no use recorded, which gives the reason "recovery". After a
    // real use the answer is "blocked", as the test above shows, so that check comes first.
    d.state.liftoff_recovery_end = d.tick + 5;
    EXPECT_EQ(describe(d.step(kKey1).events), "recovery 1/1/0");
    EXPECT_EQ(d.state.liftoff_charges, 2);

    AbilityDriver dashing = gale();
    dashing.state.slipstream_phase = 3;
    dashing.state.slipstream_phase_start = dashing.tick;
    EXPECT_EQ(describe(dashing.step(kKey1).events), "blocked 1/1/0");
    // Still the value of a liftoff never used: a refused press must not record a use.
    EXPECT_EQ(dashing.state.liftoff_last_use, -1);
}

TEST(Liftoff, UnlimitedNeverSpendsOrRefusesForCharges) {
    AbilityRules rules = test::ability_rules();
    rules.gale.unlimited = true;
    AbilityDriver d = gale(rules);
    d.state.liftoff_charges = 0;
    for (int use = 0; use < 3; ++use) {
        EXPECT_EQ(describe(d.step(kKey1).events), "- 0/1/0");
        // 127 idle ticks and the press itself add up to the 128 of the recovery, so each press in
        // the loop meets a recovered liftoff.
        d.hold(0, 127);
    }
    EXPECT_EQ(d.state.liftoff_charges, 0);
}

TEST(Liftoff, TheKeyDoesNothingWhenLiftoffIsDisabled) {
    AbilityRules rules = test::ability_rules();
    rules.gale.liftoff.enabled = false;
    AbilityDriver d = gale(rules);
    const AbilityStepResult r = d.step(kKey1);
    EXPECT_TRUE(r.events.empty());
    EXPECT_FALSE(r.weapon_blocked);
}

// The lift shape written out independently of the code under test.
double shape(const LiftoffCurve& c, double u) {
    // The first part is a cubic Hermite curve from 0 to midValue. The term for the start value is
    // left out because that value is 0, and the tangents are scaled by midTime because s runs over
    // 0 to 1 while u runs only to midTime.
    if (u < c.midTime) {
        const double s = u / c.midTime;
        const double h10 = s * s * s - 2 * s * s + s;
        const double h01 = 3 * s * s - 2 * s * s * s;
        const double h11 = s * s * s - s * s;
        return h10 * c.midTime * c.startTangent + h01 * c.midValue + h11 * c.midTime * c.endTangent;
    }
    // A straight line from midValue at midTime to 1 at u = 1. At midTime the cubic gives midValue
    // as well, so the two parts join without a jump.
    return (u - c.midTime) / (1 - c.midTime) * (1 - c.midValue) + c.midValue;
}

TEST(Liftoff, TheLiftRaisesVerticalSpeedTowardTheShapeByAtMostTheImpulse) {
    AbilityDriver d = gale();
    const LiftoffRules& lift = d.rules.gale.liftoff;
    const std::int64_t use = d.tick;
    d.step(kKey1);
    for (std::int64_t k = 1; k < 70; ++k) {
        const double before = k % 3 == 0 ? 9.0 : 1.0;  // sometimes already above the target
        // Speed and ground flag are set anew in each tick, so each check sees the effect of one
        // tick alone and not a sum of earlier ones.
        d.movement.velocity.y = before;
        d.movement.on_ground = 1;
        const AbilityStepResult r = d.step(0);
        // The window is half open: tick 16 lifts, tick 64 no longer does.
        const bool lifting = k >= 16 && k < 64;
        if (!lifting) {
            EXPECT_EQ(d.movement.velocity.y, before) << k;
            EXPECT_EQ(d.movement.on_ground, 1) << k;
            continue;
        }
        // k / 128 turns ticks into seconds, and 11.5 is the speed chosen for a press on the
        // ground.
        const double target = shape(lift.curve, (k / 128.0) / lift.endSeconds) * 11.5;
        // At k = 32, u is 0.5 and the target 0.8 x 11.5 = 9.2; from 1.0 the gap is 8.2, so the cap
        // of 3 applies and the speed becomes 4.0. A speed already above the target is left alone,
        // never lowered.
        const double expected = before + std::min(lift.maxImpulse, std::max(0.0, target - before));
        EXPECT_DOUBLE_EQ(d.movement.velocity.y, expected) << k;
        EXPECT_GE(d.movement.velocity.y, before);
        EXPECT_LE(d.movement.velocity.y - before, lift.maxImpulse);
        // The flag was set to 1 just before the step, so the lift itself must clear it in each
        // tick.
        EXPECT_EQ(d.movement.on_ground, 0) << k;
        EXPECT_TRUE(r.weapon_blocked);
    }
    EXPECT_EQ(d.tick, use + 70);
}

TEST(Liftoff, TheShapeIsTakenOverTheWholeTimeNotTheWindow) {
    AbilityRules rules = test::ability_rules();
    rules.gale.liftoff.startSeconds = 0.5;
    rules.gale.liftoff.endSeconds = 1.0;
    // High enough that the cap never applies, so the speed after one tick is the target itself.
    rules.gale.liftoff.maxImpulse = 100.0;
    AbilityDriver d = gale(rules);
    d.step(kKey1);
    // With the press this makes 63 ticks, so the next step is the 63rd after the press.
    d.hold(0, 62);
    d.movement.velocity.y = 0.0;
    d.step(0);  // 63 ticks after the press: not yet
    EXPECT_EQ(d.movement.velocity.y, 0.0);
    d.step(0);  // 64 ticks: u = 0.5 = midTime, the shape is midValue
    // If time were counted from the start of the window, u would be 0 here and the target 0
    // instead of 9.2.
    EXPECT_DOUBLE_EQ(d.movement.velocity.y, 0.8 * 11.5);
}

TEST(Liftoff, PushesAlongTheMovementInputDuringTheLift) {
    struct Case {
        double forward, right, yaw;
        double dx, dz;  // expected unit direction
    };
    const double h = std::sqrt(0.5);
    // The direction is brought to unit length, so half forward and half right push as hard as full
    // input. At a yaw of a quarter turn, forward points along -x. Without input there is no push
    // at all.
    for (const Case c : {Case{1, 0, 0, 0, -1}, Case{0, 1, 0, 1, 0}, Case{0.5, 0.5, 0, h, -h},
                         Case{1, 0, M_PI / 2, -1, 0}, Case{0, 0, 0, 0, 0}}) {
        AbilityDriver d = gale();
        d.step(kKey1);
        // The press and 15 idle ticks bring the next step to tick 16, the first of the lift.
        d.hold(0, 15);
        d.input.forward = c.forward;
        d.input.right = c.right;
        d.input.yaw = c.yaw;
        // Starting with speed on both axes shows that the push is added to it and does not replace
        // it.
        d.movement.velocity = {1.0, 0.0, 1.0};
        d.step(0);
        EXPECT_NEAR(d.movement.velocity.x, 1.0 + c.dx * 0.1, 1e-12) << c.forward << ' ' << c.right;
        EXPECT_NEAR(d.movement.velocity.z, 1.0 + c.dz * 0.1, 1e-12) << c.forward << ' ' << c.right;
    }
}

// --- Slipstream -------------------------------------------------------------

TEST(Slipstream, PrimesThenDashesStraightAheadWithoutMovementInput) {
    AbilityDriver d = gale();
    // The charge is spent on this press, when priming starts; the dash press further down costs
    // nothing more.
    const std::int64_t press = d.tick;
    EXPECT_EQ(describe(d.step(kKey2).events), "- 8/2/1, - 0/2/1");
    EXPECT_EQ(d.state.slipstream_phase, 1);
    EXPECT_EQ(d.state.slipstream_phase_start, press);
    d.step(0);
    EXPECT_EQ(describe(d.step(kKey2).events), "phase 1/2/0");  // still priming
    d.hold(0, static_cast<int>(press + 15 - d.tick));
    EXPECT_EQ(d.state.slipstream_phase, 1);
    d.step(0);  // press + 15: the 16th priming tick ends the phase
    EXPECT_EQ(d.state.slipstream_phase, 2);
    EXPECT_EQ(d.state.slipstream_phase_start, press + 16);

    // The yaw is changed only after priming, so the direction must come from the tick of the dash
    // press.
    d.input.yaw = 0.3;
    const AbilityStepResult r = d.step(kKey2);
    EXPECT_EQ(describe(r.events), "dash 2/2/0");
    EXPECT_EQ(d.state.slipstream_phase, 3);
    EXPECT_TRUE(d.state.dash_active);
    EXPECT_NEAR(d.state.dash_dir_x, -std::sin(0.3), 1e-15);
    EXPECT_NEAR(d.state.dash_dir_z, -std::cos(0.3), 1e-15);
    EXPECT_TRUE(r.skip_move);
    EXPECT_TRUE(r.weapon_blocked);
    d.step(0);
    EXPECT_EQ(describe(d.step(kKey2).events), "phase 1/2/0");  // dashing
}

TEST(Slipstream, DashesAlongTheMovementInput) {
    struct Case {
        double forward, right, yaw, dx, dz;
    };
    const double h = std::sqrt(0.5);
    // The input is scaled to unit length: a slight -0.2 to the side still dashes fully along -x.
    for (const Case c : {Case{0, 1, 0, 1, 0}, Case{0, -0.2, 0, -1, 0}, Case{-1, 0, 0, 0, 1},
                         Case{1, 1, 0, h, -h}, Case{0, 1, M_PI / 2, 0, -1}}) {
        AbilityDriver d = gale();
        // Puts the state straight into the primed phase, so one press is enough to dash.
        d.state.slipstream_phase = 2;
        d.state.slipstream_phase_start = d.tick;
        d.input.forward = c.forward;
        d.input.right = c.right;
        d.input.yaw = c.yaw;
        d.step(kKey2);
        EXPECT_NEAR(d.state.dash_dir_x, c.dx, 1e-12) << c.forward << ' ' << c.right << ' ' << c.yaw;
        EXPECT_NEAR(d.state.dash_dir_z, c.dz, 1e-12) << c.forward << ' ' << c.right << ' ' << c.yaw;
    }
}

TEST(Slipstream, AnUnusedPrimedDashCostsItsChargeAndTheNextPressPrimesAgain) {
    AbilityDriver d = gale();
    d.step(kKey2);
    // 15 more priming ticks and then all 64 primed ones pass, after which the phase falls back to
    // 0.
    d.hold(0, 15 + 64);
    EXPECT_EQ(d.state.slipstream_phase, 0);
    // The count goes from 1 to 0: the charge of the unused dash has not come back.
    EXPECT_EQ(describe(d.step(kKey2).events), "- 8/2/0, - 0/2/0");
    d.hold(0, 15 + 64);
    EXPECT_EQ(describe(d.step(kKey2).events), "charges 1/2/0");
    EXPECT_EQ(d.state.slipstream_phase, 0);
}

TEST(Slipstream, UnlimitedEmitsOnlyTheChargeCount) {
    AbilityRules rules = test::ability_rules();
    rules.gale.unlimited = true;
    AbilityDriver d = gale(rules);
    // Even with no charges left the press must start priming, as the phase check below shows.
    d.state.slipstream_charges = 0;
    EXPECT_EQ(describe(d.step(kKey2).events), "- 0/2/0");
    EXPECT_EQ(d.state.slipstream_phase, 1);
}

// Primes and dashes along -z from rest; returns the tick of the dash press.
std::int64_t start_dash(AbilityDriver& d) {
    // Expects a driver in phase 0 with a charge left and the key released.
    d.step(kKey2);
    d.hold(0, 15);
    const std::int64_t dash = d.tick;
    d.step(kKey2);
    return dash;
}

// Progress p is the number of ticks since the dash press divided by 32. The target speed is 12 x
// (1 - p / 2) until braking starts, and each tick may change the speed by at most the limit of the
// current part.
TEST(Slipstream, ThePushAcceleratesBrakesAndEndsWithinItsForceTicks) {
    AbilityDriver d = gale();
    d.step(kKey2);
    d.hold(0, 15);
    AbilityStepResult r = d.step(kKey2);  // p = 0: target 12, limit 10
    EXPECT_DOUBLE_EQ(d.movement.velocity.z, -10.0);
    // The target is 11.8125, only 1.8125 above the 10 already reached, so it is met in full.
    r = d.step(0);  // p = 1/32: target 12 x (1 - 0.5 / 32)
    EXPECT_DOUBLE_EQ(d.movement.velocity.z, -12.0 * (1 - 0.5 / 32));
    EXPECT_TRUE(r.skip_move);

    // Sideways speed is kept while pushing and cut while braking.
    d.movement.velocity.x = 9.0;
    d.hold(0, 21);  // p = 22/32
    EXPECT_EQ(d.movement.velocity.x, 9.0);
    EXPECT_LT(d.state.dash_brake_from, 0.0);
    d.step(0);  // p = 23/32
    // At p = 23/32 this is 12 x (1 - 23/64) = 7.6875, so the first braking tick leaves 2.6875.
    const double along = -d.movement.velocity.z;
    d.step(0);  // p = 24/32 = brakingStart: target 0, limit 5, sideways 2
    EXPECT_EQ(d.state.dash_brake_from, 0.75);
    EXPECT_DOUBLE_EQ(-d.movement.velocity.z, along - 5.0);
    EXPECT_DOUBLE_EQ(d.movement.velocity.x, 7.0);
    // Braking lasts 0.125 x 32 = 4 ticks, from p = 24/32 through 27/32, so the dash is still
    // active after these three.
    d.hold(0, 3);  // p = 27/32
    EXPECT_TRUE(d.state.dash_active);
    r = d.step(0);  // p = 28/32: braked for stopSeconds
    EXPECT_EQ(describe(r.events), "dash 3/2/0");
    EXPECT_FALSE(d.state.dash_active);
    EXPECT_FALSE(r.skip_move);
    EXPECT_TRUE(r.weapon_blocked);  // the dash state lasts on
    EXPECT_EQ(d.state.slipstream_phase, 3);
}

TEST(Slipstream, WithoutBrakingThePushStopsAtForceTicksAndTheStateAtStateTicks) {
    AbilityRules rules = test::ability_rules();
    // Progress ends at 1, so a start of 2.0 is never reached and the push runs its full length.
    rules.gale.slipstream.brakingStart = 2.0;
    AbilityDriver d = gale(rules);
    const std::int64_t dash = start_dash(d);
    // Starts at 1 for the dash press itself, which start_dash has already stepped.
    int pushed = 1;
    AbilityStepResult r;
    while (d.tick < dash + 64) {
        // The knife key stays down throughout, while the liftoff key is pressed once at dash + 40,
        // after the push but still within the dash state.
        r = d.step(kKey3 | (d.tick == dash + 40 ? kKey1 : 0u));
        if (r.skip_move) ++pushed;
        // The step has already raised the tick, so the tick just run is one less.
        if (d.tick - 1 == dash + 32) {
            EXPECT_EQ(describe(r.events), "dash 3/2/0");
        }
        EXPECT_TRUE(r.weapon_blocked) << d.tick - dash;
        EXPECT_EQ(r.weapon_request, 0) << d.tick - dash;
        if (d.tick - 1 == dash + 40) {
            EXPECT_EQ(describe(r.events), "blocked 1/1/0");
        }
    }
    // The press and the ticks dash + 1 to dash + 31 push; dash + 32 only reports the end.
    EXPECT_EQ(pushed, 32);
    EXPECT_EQ(d.state.slipstream_phase, 0);  // ended by after_move at dash + 63
    EXPECT_EQ(d.state.slipstream_phase_start, dash + 64);
    EXPECT_FALSE(d.step(0).weapon_blocked);
}

TEST(Slipstream, AWallMetNearlyHeadOnStartsBrakingAtOnce) {
    struct Case {
        Vec3 normal;
        bool brakes;
    };
    // The dash runs along -z: a wall facing it has a normal near +z.
    for (const Case c : {Case{{0, 0, 1}, true}, Case{{0.6, 0, 0.8}, true}, Case{{0.8, 0, 0.6}, false},
                         Case{{0, 0, -1}, false}, Case{{1, 0, 0}, false}}) {
        AbilityDriver d = gale();
        start_dash(d);
        d.hold(0, 4);
        // The contact lasts for one tick only, so any later braking comes from the stored progress
        // and not from a repeated hit.
        d.wall_contact = true;
        d.contact_normal = c.normal;
        d.step(0);  // dash + 5
        d.wall_contact = false;
        if (c.brakes) {
            EXPECT_EQ(d.state.dash_brake_from, 5.0 / 32.0) << c.normal.x;
            const double along = -d.movement.velocity.z;
            // The contact is handled after the push of its own tick, so the speed drops from the
            // next one: 11.0625 at 5/32, then 6.0625.
            d.step(0);
            EXPECT_DOUBLE_EQ(-d.movement.velocity.z, std::max(0.0, along - 5.0));
        } else {
            EXPECT_LT(d.state.dash_brake_from, 0.0) << c.normal.x;
        }
    }
}

TEST(Slipstream, TheWallStopAngleIsTheRuleDegreesTimesPiOver180) {
    // 38 degrees x pi / 180 and 38 x (pi / 180) are different doubles whose
    // cosines differ too: a wall facing the dash at exactly the cosine of the
    // first is not within the angle, one a hair more head-on is.
    const double degrees = 38.0;
    const double threshold = sin_cos(degrees * std::numbers::pi / 180.0).second;
    struct Case {
        double facing;
        bool brakes;
    };
    // The comparison is strict. The first facing equals the threshold and must not brake; the
    // second is the next larger double and must.
    for (const Case c : {Case{threshold, false},
                         Case{std::nextafter(threshold, 1.0), true}}) {
        AbilityRules rules = test::ability_rules();
        rules.gale.slipstream.minAngleToStopDeg = degrees;
        AbilityDriver d = gale(rules);
        start_dash(d);  // along -z: the facing is the normal's z
        // The dash direction has to be exact, as any rounding in it would move the facing by more
        // than the one-step difference tested here.
        ASSERT_EQ(d.state.dash_dir_x, 0.0);
        ASSERT_EQ(d.state.dash_dir_z, -1.0);
        d.wall_contact = true;
        d.contact_normal = {0.0, 0.0, c.facing};
        d.step(0);
        EXPECT_EQ(d.state.dash_brake_from >= 0.0, c.brakes) << c.facing;
    }
}

// --- glide ----------------------------------------------------------------

struct GlideCase {
    const char* name;
    // Changes a driver that is already falling at 1 m/s in the air, so each case names just what
    // differs from a glide that starts.
    std::function<void(AbilityDriver&)> setup;
    bool glides;
    std::uint32_t buttons = kGlide;
};

class Glide : public testing::TestWithParam<GlideCase> {};

TEST_P(Glide, StartsOnlyWhileFallingInTheAirWithTheBitHeld) {
    AbilityDriver d = gale();
    d.movement.on_ground = 0;
    d.movement.velocity = {0, -1, 0};
    // Runs last before the step, so a case can override anything set above.
    GetParam().setup(d);
    const AbilityStepResult r = d.step(GetParam().buttons);
    EXPECT_EQ(r.gliding, GetParam().glides);
    EXPECT_EQ(d.state.gliding, GetParam().glides);
    EXPECT_EQ(r.gravity_scale, GetParam().glides ? 0.25 : 1.0);
    EXPECT_EQ(r.glide_steering, GetParam().glides);
}

// A vertical speed of exactly 0 still glides while 0.1 upward does not, and a block is over in the
// very tick it names.
INSTANTIATE_TEST_SUITE_P(
    Gale, Glide,
    testing::Values(
        GlideCase{"Falling", [](AbilityDriver&) {}, true},
        GlideCase{"Level", [](AbilityDriver& d) { d.movement.velocity.y = 0; }, true},
        GlideCase{"Rising", [](AbilityDriver& d) { d.movement.velocity.y = 0.1; }, false},
        GlideCase{"OnGround", [](AbilityDriver& d) { d.movement.on_ground = 1; }, false},
        GlideCase{"NoBit", [](AbilityDriver&) {}, false, 0},
        GlideCase{"Disabled", [](AbilityDriver& d) { d.rules.gale.glide.enabled = false; }, false},
        GlideCase{"Blocked", [](AbilityDriver& d) { d.state.glide_blocked_until = d.tick + 1; }, false},
        GlideCase{"BlockEnded", [](AbilityDriver& d) { d.state.glide_blocked_until = d.tick; }, true},
        GlideCase{"DashPush",
                  [](AbilityDriver& d) {
                      // The active push is what prevents the glide; the next case has the same
                      // phase without it and glides.
                      d.state.slipstream_phase = 3;
                      d.state.slipstream_phase_start = d.tick;
                      d.state.dash_active = true;
                  },
                  false},
        GlideCase{"DashStateAfterPush",
                  [](AbilityDriver& d) {
                      d.state.slipstream_phase = 3;
                      d.state.slipstream_phase_start = d.tick - 40;
                  },
                  true},
        // A lift that raises vy above 0 this tick prevents the glide.
        GlideCase{"Lifting",
                  [](AbilityDriver& d) {
                      // 20 ticks after its use the liftoff is inside its window of 16 to 64. One
                      // tick can add up to 3 m/s, enough to turn the falling speed of -1 into a
                      // rise.
                      d.state.liftoff_last_use = d.tick - 20;
                      d.state.liftoff_speed = 11.5;
                  },
                  false}),
    [](const testing::TestParamInfo<GlideCase>& info) { return std::string(info.param.name); });

TEST(Glide, SteersOnlyWithEnoughFreeHeightBelow) {
    struct Case {
        double floor;
        bool steers;
    };
    // The limit of 1.5 belongs to the steering side. Below it the glide goes on with its steering
    // switched off, and the steering values in the result are all 0.
    for (const Case c : {Case{std::numeric_limits<double>::infinity(), true}, Case{1.5, true},
                         Case{1.49, false}, Case{0.0, false}}) {
        AbilityDriver d = gale();
        d.movement.on_ground = 0;
        d.movement.velocity = {0, -3, 0};
        d.glide_floor_distance = c.floor;
        const AbilityStepResult r = d.step(kGlide);
        EXPECT_TRUE(r.gliding);
        EXPECT_EQ(r.glide_steering, c.steers) << c.floor;
        EXPECT_EQ(d.state.glide_steering, c.steers);
        EXPECT_EQ(r.glide_speed_cap, c.steers ? 6.0 : 0.0);
        EXPECT_EQ(r.glide_speed_ratio, c.steers ? 1.2 : 0.0);
        EXPECT_EQ(r.glide_max_down_speed, c.steers ? -2.5 : 0.0);
        EXPECT_EQ(r.glide_max_accel, c.steers ? 20.0 : 0.0);
        EXPECT_EQ(r.glide_response, c.steers ? 4.0 : 0.0);
    }
}

TEST(Glide, AWallContactEndsItAndBlocksItForWallDisableSeconds) {
    AbilityDriver d = gale();
    d.movement.on_ground = 0;
    d.movement.velocity = {0, -1, 0};
    EXPECT_TRUE(d.step(kGlide).gliding);
    const std::int64_t hit = d.tick;
    d.wall_contact = true;
    EXPECT_TRUE(d.step(kGlide).gliding);  // this tick still glides; after_move ends it
    d.wall_contact = false;
    EXPECT_FALSE(d.state.gliding);
    EXPECT_FALSE(d.state.glide_steering);
    EXPECT_EQ(d.state.glide_blocked_until, hit + 64);
    // Covers hit + 1 to hit + 63, the last blocked tick.
    EXPECT_FALSE(d.hold(kGlide, 63).gliding);
    EXPECT_TRUE(d.step(kGlide).gliding);  // hit + 64
    // A wall contact while not gliding blocks nothing.
    d.step(0);
    d.wall_contact = true;
    d.step(0);
    // Unchanged, although this contact came later than the one that set it.
    EXPECT_EQ(d.state.glide_blocked_until, hit + 64);
}

// --- kills ----------------------------------------------------------------

TEST(SlipstreamKills, RestoreEveryChargeOnceTheCounterIsReachedAndNothingWhenFull) {
    // Two kills are needed here. The first is only counted; the second fills the charges from 0 to
    // 2 in one go and sets the counter back to 0.
    const AbilityRules rules = test::ability_rules();
    AbilityState s;
    s.agent = Agent::gale;
    s.active = true;
    s.slipstream_charges = 0;
    std::vector<AbilityEvent> events;
    const KillVictim victim{2, 0, 0, 0};
    s.on_kills(rules, 10, 1, events, {&victim, 1}, {}, nullptr);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(s.slipstream_kills, 1);
    s.on_kills(rules, 11, 1, events, {&victim, 1}, {}, nullptr);
    EXPECT_EQ(describe(events), "kills 6/2/2");
    EXPECT_EQ(s.slipstream_charges, 2);
    EXPECT_EQ(s.slipstream_kills, 0);

    events.clear();
    // With both charges present even three kills leave the counter at 0, so kills cannot be saved
    // up for later.
    s.on_kills(rules, 12, 3, events, {&victim, 1}, {}, nullptr);  // full: not counted
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(s.slipstream_kills, 0);

    s.slipstream_charges = 1;  // two kills at once are enough
    s.on_kills(rules, 13, 2, events, {&victim, 1}, {}, nullptr);
    EXPECT_EQ(describe(events), "kills 6/2/2");
}

TEST(SlipstreamKills, UnlimitedOrDisabledSlipstreamIgnoresKills) {
    // The flag drives both settings: true means unlimited with slipstream enabled, false means
    // limited with it disabled.
    for (const bool unlimited : {true, false}) {
        AbilityRules rules = test::ability_rules();
        rules.gale.unlimited = unlimited;
        rules.gale.slipstream.enabled = unlimited;  // the other case: disabled
        AbilityState s;
        s.agent = Agent::gale;
        s.active = true;
        s.slipstream_charges = 0;
        std::vector<AbilityEvent> events;
        // Five kills are well above the two that would otherwise restore the charges.
        s.on_kills(rules, 10, 5, events, {}, {}, nullptr);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(s.slipstream_charges, 0);
        EXPECT_EQ(s.slipstream_kills, 0);
    }
}

TEST(AfterMove, DoesNothingForOtherAgentsOrAnInactiveGale) {
    const AbilityRules rules = test::ability_rules();
    for (const bool other_agent : {true, false}) {
        AbilityState s;
        // One pass has an active agent other than gale, the other a gale that is not active, so
        // each condition is tested alone.
        s.agent = other_agent ? Agent::volt : Agent::gale;
        s.active = other_agent;
        s.slipstream_phase = 1;
        s.gliding = true;
        // For an active gale this contact during a glide would end it and set the block, so the
        // unchanged values show that the call returned without effect.
        s.after_move(rules, 500, true, {0, 0, 1});
        EXPECT_EQ(s.slipstream_phase, 1);
        EXPECT_TRUE(s.gliding);
        EXPECT_EQ(s.glide_blocked_until, 0);
    }
}

}  // namespace
}  // namespace qz::sim
