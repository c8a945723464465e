#include "sim/weapons/weapon_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "sim/weapons/aim_shot.h"
#include "tests/sim/weapons/weapon_documents.h"

namespace qz::sim {
namespace {

using nlohmann::json;

constexpr double kPi = std::numbers::pi;

// One seat's weapon driven tick by tick the way the duel room does.
struct Shooter {
    explicit Shooter(const json& weapon_json) : weapon(test::parse_one(weapon_json)), state(reset_weapon_state(weapon)) {}

    // One room tick: zoom request, then the weapon. Returns whether it fired.
    bool step(const TriggerInput& trigger, std::int32_t zoom = -1) {
        if (zoom >= 0) state.update_zoom(weapon, zoom);
        std::uint32_t seed = spread_seed(static_cast<std::uint32_t>(state.tick + 1));
        update_weapon(result, state, weapon, trigger, movement, eye, seed);
        return result.fired;
    }

    // Runs until the weapon's tick reaches `last`, returning the ticks that fired.
    std::vector<std::int64_t> fired_ticks(const TriggerInput& trigger, std::int64_t last, std::int32_t zoom = -1) {
        std::vector<std::int64_t> ticks;
        while (state.tick < last) {
            if (step(trigger, zoom)) ticks.push_back(state.tick);
        }
        return ticks;
    }

    WeaponDefinition weapon;
    WeaponState state;
    MovementState movement;
    Vec3 eye{1, 1.6, 2};
    FireResult result;
};

const TriggerInput kFire{.fire = true};
const TriggerInput kIdle{};
const TriggerInput kReload{.reload = true};

TEST(WeaponStateTest, ResetGivesTheInitialRecord) {
    Shooter s(test::rifle_json());
    const WeaponState& w = s.state;
    EXPECT_EQ(w.last_shot_tick, -4611686018427387904LL);
    EXPECT_EQ(w.ammo, 5);
    EXPECT_EQ(w.move_state, WeaponMoveState::Walk);
    EXPECT_TRUE(w.was_on_ground);
    EXPECT_EQ(w.land_time, -1);
    // Right after setup the view recoil is the patterns' values for no shots.
    const auto recoil = w.hip_channel.view_recoil();
    EXPECT_EQ(recoil[0], -0.5 * 1 * 1 * kPi / 180);
    EXPECT_EQ(recoil[1], 0);
    EXPECT_EQ(w.zoomed_channel.yaw_direction.target, 0);  // no zoomed pattern: all zero
}

TEST(WeaponStateTest, HeldTriggerFiresAtCadenceAndKeepsConsumingItDuringReload) {
    Shooter s(test::rifle_json());
    // 10 rounds/s: llround(12.8) = 13 ticks; 5 rounds; 2 s reload = 256 ticks.
    const auto ticks = s.fired_ticks(kFire, 340);
    // The shot at 53 empties the magazine and starts the reload, ending at
    // 53 + 256 = 309; the held trigger kept taking cadence slots (..., 300),
    // so the next shot is at 313.
    EXPECT_EQ(ticks, (std::vector<std::int64_t>{1, 14, 27, 40, 53, 313, 326, 339}));
}

TEST(WeaponStateTest, VeryHighRateFiresEveryTick) {
    json w = test::rifle_json();
    w["fireRatePerSecond"] = 600;
    Shooter s(w);
    EXPECT_EQ(s.fired_ticks(kFire, 5), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

json burst_rifle() {
    json w = test::rifle_json();
    w["magazineSize"] = 30;
    w["ads"]["burst"] = {{"shotsPerEntry", 3}, {"internalRatePerSecond", 15}, {"recoverySeconds", 0.2}};
    return w;
}

TEST(WeaponStateTest, BurstsWhileZoomedWithRecoveryPause) {
    Shooter s(burst_rifle());
    // Interval llround(128 / 15) = 9; pause llround((1/15 + 0.2) x 128) = 34 after a burst's last shot.
    EXPECT_EQ(s.fired_ticks(kFire, 110, 1), (std::vector<std::int64_t>{1, 10, 19, 53, 62, 71, 105}));
}

TEST(WeaponStateTest, ReleasedTriggerStillCompletesTheBurst) {
    Shooter s(burst_rifle());
    std::vector<std::int64_t> ticks;
    if (s.step(kFire, 1)) ticks.push_back(s.state.tick);
    while (s.state.tick < 80) {
        if (s.step(kIdle, 1)) ticks.push_back(s.state.tick);
    }
    EXPECT_EQ(ticks, (std::vector<std::int64_t>{1, 10, 19}));
    // Without zoom there is no burst: plain cadence.
    Shooter hip(burst_rifle());
    EXPECT_EQ(hip.fired_ticks(kFire, 27), (std::vector<std::int64_t>{1, 14, 27}));
}

TEST(WeaponStateTest, ReloadTimingOfTheThreeWays) {
    // Manual: requested at t, it completes at t + n - 1, the zoom lock one tick before.
    Shooter manual(test::rifle_json());
    manual.step(kFire);  // tick 1, ammo 4
    manual.step(kReload);  // tick 2
    EXPECT_EQ(manual.state.reload_end_tick, 2 + 256 - 1);
    EXPECT_EQ(manual.state.zoom_lock_tick, 2 + 256 - 2);
    while (manual.state.tick < 256) manual.step(kIdle);
    EXPECT_EQ(manual.state.ammo, 4);
    manual.step(kIdle);
    EXPECT_EQ(manual.state.ammo, 5);
    EXPECT_EQ(manual.state.reload_end_tick, 0);

    // An empty magazine at the start of a call: t + n.
    Shooter empty(test::rifle_json());
    empty.state.ammo = 0;
    empty.step(kIdle);
    EXPECT_EQ(empty.state.reload_end_tick, 1 + 256);
    EXPECT_EQ(empty.state.zoom_lock_tick, 256);

    // The shot that empties it: t + n, unzoomed.
    Shooter last(test::rifle_json());
    last.state.ammo = 1;
    ASSERT_TRUE(last.step(kFire, 1));
    EXPECT_EQ(last.state.ammo, 0);
    EXPECT_EQ(last.state.reload_end_tick, 1 + 256);
    EXPECT_EQ(last.state.zoom_lock_tick, 256);
    EXPECT_EQ(last.state.zoom_level, 0);
    last.step(kIdle, 1);  // zoom-in refused while locked
    EXPECT_EQ(last.state.zoom_level, 0);
}

TEST(WeaponStateTest, ManualReloadRefusals) {
    struct Case {
        const char* name;
        std::int32_t ammo;
        std::int64_t ready_tick;
        std::int32_t reserve;
        bool blocked;
    };
    for (const Case& c : {Case{"full", 5, 0, 90, false}, Case{"equipping", 3, 10, 90, false},
                          Case{"no reserve", 3, 0, 0, false}, Case{"blocked", 3, 0, 90, true}}) {
        json w = test::rifle_json();
        w["reserveAmmo"] = c.reserve;
        Shooter s(w);
        s.state.ammo = c.ammo;
        s.state.ready_tick = c.ready_tick;
        TriggerInput t = kReload;
        t.fire_blocked = c.blocked;
        s.step(t);
        EXPECT_EQ(s.state.reload_end_tick, 0) << c.name;
    }
    // A zero reload time refuses the manual reload but not the automatic one.
    json w = test::rifle_json();
    w["reloadSeconds"] = 0;
    Shooter s(w);
    s.state.ammo = 2;
    s.step(kReload);
    EXPECT_EQ(s.state.reload_end_tick, 0);
    s.state.ammo = 0;
    s.step(kIdle);
    EXPECT_EQ(s.state.reload_end_tick, 3);
}

TEST(WeaponStateTest, ZoomTransitionAndMoveFactor) {
    Shooter s(test::rifle_json());
    s.state.update_zoom(s.weapon, 2);  // only one level: clamped
    EXPECT_EQ(s.state.zoom_level, 1);
    EXPECT_EQ(s.state.zoom_transition, 1.0 / 16);  // 0.125 s in
    EXPECT_EQ(s.state.zoom_move_factor(s.weapon), 0.76);
    for (int i = 0; i < 20; ++i) s.state.update_zoom(s.weapon, 1);
    EXPECT_EQ(s.state.zoom_transition, 1);
    s.state.update_zoom(s.weapon, 0);
    EXPECT_EQ(s.state.zoom_transition, 1 - 1.0 / 8);  // 0.0625 s out
    EXPECT_EQ(s.state.zoom_move_factor(s.weapon), 1);
    s.state.update_zoom(s.weapon, -3);
    EXPECT_EQ(s.state.zoom_level, 0);
}

TEST(WeaponStateTest, UnscopeAfterShotLocksZoomingInFor64Ticks) {
    json w = test::rifle_json();
    w["ads"]["unscopeAfterShot"] = true;
    Shooter s(w);
    ASSERT_TRUE(s.step(kFire, 1));
    EXPECT_EQ(s.state.zoom_level, 0);
    EXPECT_EQ(s.state.zoom_lock_tick, 1 + 64);
    int refused = 0;
    for (int i = 0; i < 100 && s.state.zoom_level == 0; ++i) {
        s.step(kIdle, 1);
        if (s.state.zoom_level == 0) ++refused;
    }
    EXPECT_EQ(refused, 64);
    // Zooming out is never refused.
    s.state.zoom_lock_tick = 1000;
    s.state.update_zoom(s.weapon, 0);
    EXPECT_EQ(s.state.zoom_level, 0);
}

TEST(WeaponStateTest, FireBlockedAndReadyTickHoldTheWeapon) {
    Shooter s(test::rifle_json());
    s.state.ready_tick = 5;
    EXPECT_EQ(s.fired_ticks(kFire, 5), (std::vector<std::int64_t>{5}));
    TriggerInput blocked = kFire;
    blocked.fire_blocked = true;
    EXPECT_TRUE(s.fired_ticks(blocked, 40).empty());
}

json knife() {
    return {{"id", "melee"},
            {"baseRunSpeedMetersPerSecond", 6.75},
            {"canFire", false},
            {"penetration", {{"stopping", 0}, {"power", 0}}},
            {"viewmodelEquip", nullptr}};
}

TEST(WeaponStateTest, KnifeSwingsAndStrikes23TicksLater) {
    Shooter s(knife());
    s.movement.yaw = 0.5;
    s.movement.pitch = -0.2;
    std::vector<std::int64_t> strikes;
    std::vector<std::int64_t> swings;
    while (s.state.tick < 200) {
        const std::int64_t before = s.state.last_primary_swing_tick;
        if (s.step(kFire)) {
            strikes.push_back(s.state.tick);
            EXPECT_EQ(s.result.request.melee_kind, 1);
            EXPECT_EQ(s.result.request.pellet_count, 1u);
            EXPECT_EQ(s.result.request.origin, s.eye);
            EXPECT_EQ(s.result.request.pellets[0].direction, view_forward(0.5, -0.2));
        }
        if (s.state.last_primary_swing_tick != before) swings.push_back(s.state.tick);
    }
    EXPECT_EQ(swings, (std::vector<std::int64_t>{1, 65, 129, 193}));
    EXPECT_EQ(strikes, (std::vector<std::int64_t>{24, 88, 152}));
}

TEST(WeaponStateTest, KnifeAlternateSpacingAndStrikeLostInFreeze) {
    Shooter s(knife());
    TriggerInput alt{.alternate_fire = true};
    std::vector<std::int64_t> strikes;
    while (s.state.tick < 260) {
        if (s.step(alt)) {
            strikes.push_back(s.state.tick);
            EXPECT_EQ(s.result.request.melee_kind, 2);
        }
    }
    EXPECT_EQ(strikes, (std::vector<std::int64_t>{24, 152}));

    Shooter frozen(knife());
    frozen.step(kFire);  // swing at 1
    TriggerInput blocked{.fire_blocked = true};
    EXPECT_TRUE(frozen.fired_ticks(blocked, 30).empty());
    EXPECT_FALSE(frozen.state.swing_pending);

    // Only "melee" swings; another weapon that cannot fire only counts ticks.
    json other = knife();
    other["id"] = "fists";
    Shooter fists(other);
    EXPECT_TRUE(fists.fired_ticks(kFire, 100).empty());
    EXPECT_EQ(fists.state.tick, 100);
    EXPECT_FALSE(fists.state.swing_pending);
}

TEST(WeaponStateTest, MoveStateChoice) {
    Shooter s(test::rifle_json());
    const double walk_limit = s.weapon.model->modeSpeeds[0] + s.weapon.model->walkSpeedEpsilon;
    s.movement.velocity = {walk_limit, 0, 0};
    s.step(kIdle);
    EXPECT_EQ(s.state.move_state, WeaponMoveState::Walk);  // equal is still walking
    s.movement.velocity = {0, 0, std::nextafter(walk_limit, 100)};
    s.step(kIdle);
    EXPECT_EQ(s.state.move_state, WeaponMoveState::Run);

    s.movement.on_ground = 0;
    s.step(kIdle);
    EXPECT_EQ(s.state.move_state, WeaponMoveState::Air);
    s.movement.on_ground = 1;
    s.movement.velocity = {};
    s.movement.crouch = 1;
    s.step(TriggerInput{.crouch = true});
    EXPECT_EQ(s.state.move_state, WeaponMoveState::Crouch);
    s.movement.crouch = 0.99;
    s.step(TriggerInput{.crouch = true});
    EXPECT_EQ(s.state.move_state, WeaponMoveState::Walk);
}

// Walks one tick, runs for `run_ticks`, then stops; returns the ticks after
// the stop that still count as Run.
int run_hold_after(int run_ticks) {
    Shooter s(test::rifle_json());
    s.step(kIdle);
    s.movement.velocity = {6, 0, 0};
    for (int i = 0; i < run_ticks; ++i) s.step(kIdle);
    s.movement.velocity = {};
    int held = 0;
    for (int i = 0; i < 100; ++i) {
        s.step(kIdle);
        if (s.state.move_state == WeaponMoveState::Run) ++held;
    }
    return held;
}

TEST(WeaponStateTest, LongRunHoldsRunForWalkDelay) {
    // runTrigger 0.5 s = 64 ticks, walkDelay 0.25 s = 32 ticks.
    EXPECT_EQ(run_hold_after(100), 32);
    EXPECT_EQ(run_hold_after(50), 0);
}

TEST(WeaponStateTest, MovementSpreadFromMoveTagAndLandingCurves) {
    json w = test::rifle_json();
    auto& me = w["movementError"];
    me["move"][1] = json::array({json::array({0, 0, "Linear", 0, 0}), json::array({1, 4, "Linear", 0, 0})});
    me["tag"][1] = json::array({json::array({0, 9, "Constant", 0, 0})});
    me["move"][2] = json::array({json::array({0, 2, "Constant", 0, 0})});
    me["land"] = json::array({json::array({0, 1, "Constant", 0, 0}), json::array({0.5, 1, "Constant", 0, 0})});
    me["tagMin"] = 0.8;
    me["decay"]["add"] = 1e6;  // the accumulated spread follows its target at once, both ways
    Shooter s(w);
    const double run_speed = s.weapon.model->modeSpeeds[1];

    s.movement.velocity = {0.75 * run_speed, 0, 0};
    s.step(kIdle);
    EXPECT_EQ(s.state.move_state, WeaponMoveState::Run);
    EXPECT_DOUBLE_EQ(s.state.move_error, 3);

    // Tagged: the tag curve from the tagMin fraction (0.8) on, the move curve below it.
    s.movement.tag_kind = 1;
    s.step(kIdle);
    EXPECT_DOUBLE_EQ(s.state.move_error, 3);
    s.movement.velocity = {0.9 * run_speed, 0, 0};
    s.step(kIdle);
    EXPECT_DOUBLE_EQ(s.state.move_error, 9);
    s.movement.tag_kind = -1;

    // Landing spread: land curve (1) x move[Air] at 100 x landing speed (2), for 0.5 s.
    Shooter l(w);
    l.movement.on_ground = 0;
    l.step(kIdle);
    EXPECT_DOUBLE_EQ(l.state.move_error, 2);  // in the air
    l.movement.on_ground = 1;
    int landing_ticks = 0;
    for (int i = 0; i < 100; ++i) {
        l.step(kIdle);
        if (l.state.move_error > 1.5) ++landing_ticks;
    }
    EXPECT_EQ(landing_ticks, 65);  // since landing 0 .. 64/128 s inclusive
    Shooter never(w);
    for (int i = 0; i < 10; ++i) never.step(kIdle);
    EXPECT_EQ(never.state.move_error, 0);
}

TEST(WeaponStateTest, RecoilGrowsWithShotsAndRecovers) {
    Shooter s(test::rifle_json());
    const auto rest = s.state.hip_channel.view_recoil();
    s.step(kFire);
    for (int i = 0; i < 13; ++i) s.step(kIdle);
    // One shot's increase has run over its 13-tick interval.
    EXPECT_DOUBLE_EQ(ease(s.state.hip_channel.spray_position), 1);
    EXPECT_GT(s.state.aim_recoil[1], rest[1]);
    for (int i = 0; i < 40; ++i) s.step(kIdle);  // 0.25 s recovery
    EXPECT_EQ(ease(s.state.hip_channel.spray_position), 0);
    EXPECT_EQ(s.state.aim_recoil[1], 0);
    EXPECT_EQ(ease(s.state.hip_channel.yaw_direction), 1);

    json w = test::rifle_json();
    w["hipFire"]["recoveryEnabled"] = false;
    Shooter stays(w);
    stays.step(kFire);
    for (int i = 0; i < 100; ++i) stays.step(kIdle);
    EXPECT_DOUBLE_EQ(ease(stays.state.hip_channel.spray_position), 1);
}

TEST(WeaponStateTest, ValueFormGivesTheSameShot) {
    Shooter a(test::rifle_json());
    WeaponState copy = a.state;
    const std::uint32_t seed = spread_seed(5);
    std::uint32_t seed_ref = seed;
    update_weapon(a.result, a.state, a.weapon, kFire, a.movement, a.eye, seed_ref);
    const FireResult b = update_weapon(copy, a.weapon, kFire, a.movement, a.eye, seed);
    ASSERT_TRUE(b.fired);
    EXPECT_EQ(b.request.pellets[0].direction, a.result.request.pellets[0].direction);
    EXPECT_EQ(copy.hip_channel.spray_position.target, a.state.hip_channel.spray_position.target);
}

TEST(WeaponStateTest, SameSeedSameShot) {
    Shooter a(test::rifle_json());
    Shooter b(test::rifle_json());
    for (Shooter* s : {&a, &b}) {
        s->movement.velocity = {3, 0, 0};
        s->movement.yaw = 1.2;
    }
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(a.step(kFire), b.step(kFire));
        if (!a.result.fired) continue;
        EXPECT_EQ(a.result.request.spread_degrees, b.result.request.spread_degrees);
        EXPECT_EQ(a.result.request.pellets[0].direction, b.result.request.pellets[0].direction);
        EXPECT_GT(a.result.request.spread_degrees, 0);
    }
}

}  // namespace
}  // namespace qz::sim
