/*
 * Checks how a trigger press becomes a shot request: pellet count, spread, directions, recoil,
 * ammo spent and reload timing. The tests parse a weapon from JSON, reset a WeaponState from it
 * and drive that state through update_weapon, which also advances the tick, spends rounds and
 * starts reloads, or through aim_shot directly, which does the aiming alone. State and seed carry
 * over from one call to the next, so the order of calls matters: the first update_weapon on a
 * reset state runs at tick 1, the second at tick 2.
 */
#include "sim/weapons/aim_shot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sim/weapons/pellet_spread.h"
#include "tests/sim/weapons/weapon_documents.h"

namespace qz::sim {
namespace {

using nlohmann::json;

double angle_between(const Vec3& a, const Vec3& b) {
    return std::atan2(length(cross(a, b)), dot(a, b)) * 180 / std::numbers::pi;
}

// The magazine of 16 equals the number of pellets a request holds, so even a full one fits in a
// single alternate shot.
json projectile_rifle() {
    json w = test::rifle_json();
    w["magazineSize"] = 16;
    w["altFire"] = {{"spreadDegrees", 4}, {"projectiles", false}};
    return w;
}

TEST(AimShotTest, ProjectileAlternateFiresOnePelletPerRoundAndNeverMovesTheView) {
    const WeaponDefinition weapon = test::parse_one(projectile_rifle());
    WeaponState state = reset_weapon_state(weapon);
    state.ammo = 7;
    MovementState movement;
    movement.yaw = 0.4;
    movement.pitch = 0.1;
    FireResult result;
    std::uint32_t seed = spread_seed(9);
    update_weapon(result, state, weapon, TriggerInput{.alternate_fire = true}, movement, {}, seed);
    ASSERT_TRUE(result.fired);
    const ShotRequest& q = result.request;
    EXPECT_TRUE(q.alternate_projectile);
    EXPECT_FALSE(q.slug_first);
    // The pellet count follows the rounds left, not the magazine size: 7 of 16 rounds remain, so 7
    // pellets fly and the ammo drops to 0.
    EXPECT_EQ(q.pellet_count, 7u);
    EXPECT_EQ(q.spread_degrees, 4);
    EXPECT_EQ(q.pattern_error, 0);
    EXPECT_EQ(state.ammo, 0);
    // A magazine emptied by projectiles reloads on the next call, not at once.
    EXPECT_EQ(state.reload_end_tick, 0);
    const Vec3 aim = view_forward(0.4, 0.1);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_LE(angle_between(aim, q.pellets[i].direction), 4 + 1e-9);
    EXPECT_EQ(ease(state.hip_channel.spray_position), 0);  // no recoil
    // The trigger is idle, yet the call is needed: it runs at tick 2, finds the magazine empty and
    // sets the end of the reload to 2 + 256 = 258.
    update_weapon(result, state, weapon, TriggerInput{}, movement, {}, seed);
    EXPECT_EQ(state.reload_end_tick, 2 + 256);

    // The primary fire of a projectiles weapon has no spread at all.
    WeaponState fresh = reset_weapon_state(weapon);
    // A separate state is used because the first one is empty and already reloading.
    update_weapon(result, fresh, weapon, TriggerInput{.fire = true}, movement, {}, seed);
    ASSERT_TRUE(result.fired);
    EXPECT_EQ(result.request.spread_degrees, 0);
    // With zero spread there is nothing to sample, so the direction must equal the view exactly,
    // not just within a tolerance.
    EXPECT_EQ(result.request.pellets[0].direction, aim);
}

TEST(AimShotTest, NeverWritesMoreThanSixteenPellets) {
    // An ability weapon is equipped with its count as the magazine, which can
    // exceed the 16 pellets a request holds.
    const WeaponDefinition weapon = test::parse_one(projectile_rifle());
    WeaponState state = reset_weapon_state(weapon);
    state.ammo = 40;
    ShotRequest q;
    double yaw = 0;
    double pitch = 0;
    std::uint32_t seed = 3;
    aim_shot(q, state, *weapon.model, TriggerInput{.alternate_fire = true}, yaw, pitch, {}, 13.0 / 128, seed);
    EXPECT_EQ(q.pellet_count, 16u);

    FireResult result;
    MovementState movement;
    update_weapon(result, state, weapon, TriggerInput{.alternate_fire = true}, movement, {}, seed);
    EXPECT_EQ(result.request.pellet_count, 16u);
    // 40 - 16 = 24: only the pellets that fit in the request are paid for, and the direct aim_shot
    // call before it spent no rounds.
    EXPECT_EQ(state.ammo, 24);
}

TEST(AimShotTest, BuiltInAlternateFireOfPiccolo) {
    json w = test::rifle_json();
    w["id"] = "piccolo";
    w["magazineSize"] = 30;
    const WeaponDefinition weapon = test::parse_one(w);
    WeaponState state = reset_weapon_state(weapon);
    state.ammo = 2;
    MovementState movement;
    FireResult result;
    std::uint32_t seed = spread_seed(1);
    const TriggerInput alt{.alternate_fire = true};
    std::vector<std::int64_t> shots;
    update_weapon(result, state, weapon, alt, movement, {}, seed);
    ASSERT_TRUE(result.fired);
    EXPECT_EQ(result.request.pellet_count, 2u);  // 3 pellets, reduced to the 2 rounds left
    EXPECT_FALSE(result.request.slug_first);
    EXPECT_EQ(state.ammo, 0);
    // Here the reload starts in the same call that empties the magazine, at tick 1, unlike the
    // projectile alternate, which waits for the next call.
    EXPECT_EQ(state.reload_end_tick, 1 + 256);
    // The alternate pattern: error curve 1.9 at spray position 0, walk factor 1.
    EXPECT_EQ(result.request.pattern_error, 1.9);
    // Each fire mode keeps its own spray position, so an alternate shot must leave the hip channel
    // at 0.
    EXPECT_EQ(state.alt_channel.spray_position.target, 1);
    EXPECT_EQ(state.hip_channel.spray_position.target, 0);

    // Cadence of 2.22 shots per second: llround(128 / 2.22) = 58 ticks.
    WeaponState again = reset_weapon_state(weapon);
    // The trigger stays held, so the cadence alone spaces the shots. The loop ends because
    // update_weapon advances the tick; after 1, 59 and 117 the next shot would come at 175, past
    // the limit of 130.
    while (again.tick < 130) {
        if (update_weapon(result, again, weapon, alt, movement, {}, seed).fired) shots.push_back(again.tick);
    }
    EXPECT_EQ(shots, (std::vector<std::int64_t>{1, 59, 117}));
    EXPECT_EQ(again.ammo, 30 - 3 * 3);
}

TEST(AimShotTest, AlternatePelletsOfABlockTraceASlugFirst) {
    json w = test::rifle_json();
    w["altFire"] = {{"spreadDegrees", 3}, {"pellets", 6}, {"maxRangeMeters", 12},
                    {"damageByZone", {{"head", 30}, {"body", 20}, {"legs", 10}}}};
    const WeaponDefinition weapon = test::parse_one(w);
    WeaponState state = reset_weapon_state(weapon);
    MovementState movement;
    movement.yaw = -1;
    FireResult result;
    std::uint32_t seed = spread_seed(4);
    update_weapon(result, state, weapon, TriggerInput{.alternate_fire = true}, movement, {}, seed);
    ASSERT_TRUE(result.fired);
    const ShotRequest& q = result.request;
    EXPECT_TRUE(q.slug_first);
    EXPECT_EQ(q.pellet_count, 6u);
    EXPECT_EQ(q.spread_degrees, 3);  // spread of the block + no movement spread
    EXPECT_EQ(state.ammo, 4);        // one round, not one per pellet
    // No movement spread: the slug flies along the recoiled view, draws 0.
    EXPECT_EQ(q.pellets[0].radius_draw, 0);
    // Angles are measured from the slug, not from the raw view, because recoil has already turned
    // the slug's direction. The loop starts at 1 since pellet 0 is the slug, whose radius draw is
    // 0.
    for (std::size_t i = 1; i < 6; ++i) {
        EXPECT_LE(angle_between(q.pellets[0].direction, q.pellets[i].direction), 3 + 1e-9);
        EXPECT_GT(q.pellets[i].radius_draw, 0);
    }
}

TEST(AimShotTest, RecoilMovesTheAimOfTheNextShot) {
    const WeaponDefinition weapon = test::parse_one(test::rifle_json());
    WeaponState state = reset_weapon_state(weapon);
    ShotRequest q;
    double yaw = 0;
    double pitch = 0;
    std::uint32_t seed = 17;
    // The recoil must be read before the shot, because aim_shot advances the spray position it
    // depends on.
    const auto recoil = state.hip_channel.view_recoil();
    aim_shot(q, state, *weapon.model, TriggerInput{.fire = true}, yaw, pitch, {}, 13.0 / 128, seed);
    // aim_shot adds the recoil to the yaw and pitch passed by reference; both start at 0, so they
    // end up equal to the recoil itself.
    EXPECT_EQ(yaw, recoil[0]);
    EXPECT_EQ(pitch, recoil[1]);
    EXPECT_EQ(q.pattern_error, 1);  // error curve at 0
    EXPECT_EQ(q.spread_degrees, 1);
    EXPECT_EQ(state.hip_channel.spray_position.target, 1);
}

}  // namespace
}  // namespace qz::sim
