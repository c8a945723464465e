#include "sim/weapons/recoil_channel.h"

#include <gtest/gtest.h>

#include "sim/weapons/mulberry32.h"
#include "tests/sim/weapons/weapon_documents.h"

namespace qz::sim {
namespace {

TEST(DecayTowardTest, RisesByIncAndFallsByCurveAndAdd) {
    DecayRule rule;
    rule.inc = 2;
    rule.add = 1;
    rule.curve = {{0, 0.5, CurveInterp::Constant, 0, 0}};

    DecayedValue up{1, 0};
    decay_toward(up, rule, 5, 0, 0.5);
    EXPECT_EQ(up.value, 2);  // + inc x dt
    EXPECT_EQ(up.time, 0.5);
    decay_toward(up, rule, 2.5, 0, 1.5);
    EXPECT_EQ(up.value, 2.5);  // capped at the target

    // Above the target: falls by (0.5 x v + 1) per second.
    DecayedValue down{4, 0};
    decay_toward(down, rule, 1, 0, 0.25);
    const double g = (0.5 * 4 + 1) * 0.25 / 4;
    EXPECT_EQ(down.value, 4 - 4 * g);
    // A fall that would pass the target stops at it.
    decay_toward(down, rule, 2.9, 0, 0.5);
    EXPECT_EQ(down.value, 2.9);
    // g >= 1 empties it; a negative target below 0 then keeps 0.
    DecayedValue gone{4, 0};
    decay_toward(gone, rule, -1, 0, 10);
    EXPECT_EQ(gone.value, 0);
    // A clock that went back counts as no time.
    DecayedValue still{1, 5};
    decay_toward(still, rule, 3, 0, 4);
    EXPECT_EQ(still.value, 1);
    EXPECT_EQ(still.time, 4);
}

TEST(RecoilChannelTest, YawDirectionSwitchesWhenTheDrawIsWithinTheChance) {
    const FirePattern p = parse_fire_pattern(test::fire_pattern_json());
    RecoilChannel c;
    c.setup(p);
    c.switch_chance = {1, 1, 0, 0, Easing::Linear};  // certain switch
    std::uint32_t seed = 42;
    c.on_shot(p, WeaponMoveState::Walk, 13.0 / 128, seed);
    EXPECT_EQ(seed, 42u + 0x6D2B79F5u);  // one draw
    EXPECT_EQ(c.yaw_direction.target, -1);
    EXPECT_EQ(c.yaw_direction.remaining, 0.1);
    EXPECT_EQ(ease(c.switch_chance), 0);
    // While a switch runs no draw is taken.
    c.on_shot(p, WeaponMoveState::Walk, 13.0 / 128, seed);
    EXPECT_EQ(seed, 42u + 0x6D2B79F5u);
    for (int i = 0; i < 13; ++i) c.update(p, WeaponMoveState::Walk, false);
    EXPECT_EQ(ease(c.yaw_direction), -1);
    EXPECT_GT(c.view_recoil()[0], 0);  // the yaw recoil now pushes the other way
}

void run_ticks(RecoilChannel& c, const FirePattern& p, int ticks) {
    for (int i = 0; i < ticks; ++i) c.update(p, WeaponMoveState::Walk, false);
}

TEST(RecoilChannelTest, SwitchChanceGrowsOnlyFromTheProtectedPosition) {
    const FirePattern p = parse_fire_pattern(test::fire_pattern_json());  // protected 2, baseChance 0.25
    RecoilChannel c;
    c.setup(p);
    std::uint32_t seed = 7;
    const double interval = 13.0 / 128;
    c.on_shot(p, WeaponMoveState::Walk, interval, seed);
    EXPECT_EQ(c.switch_chance.target, 0);
    run_ticks(c, p, 13);
    EXPECT_EQ(ease(c.spray_position), 1);
    c.on_shot(p, WeaponMoveState::Walk, interval, seed);
    EXPECT_EQ(c.switch_chance.target, 0);
    run_ticks(c, p, 13);
    EXPECT_EQ(ease(c.spray_position), 2);
    c.on_shot(p, WeaponMoveState::Walk, interval, seed);
    EXPECT_EQ(c.switch_chance.target, 0.25);
    EXPECT_EQ(c.spray_position.target, 3);
}

TEST(RecoilChannelTest, ShotDuringRecoveryEarnsTheTapBonus) {
    const FirePattern p = parse_fire_pattern(test::fire_pattern_json());  // gunRecovery 0.3, tapEff 2
    RecoilChannel c;
    c.setup(p);
    std::uint32_t seed = 7;
    const double interval = 13.0 / 128;
    c.on_shot(p, WeaponMoveState::Walk, interval, seed);
    run_ticks(c, p, 13 + 16);  // the increase, then half of the 0.25 s recovery
    EXPECT_EQ(c.spray_position.target, 0);
    EXPECT_EQ(ease(c.spray_position), 0.5);
    c.on_shot(p, WeaponMoveState::Walk, interval, seed);
    EXPECT_EQ(c.tap_bonus, 0.5 * 0.5 / 2);
    EXPECT_EQ(c.spray_position.target, 1.5 + 0.125);

    // Once the gun recovery has run out the bonus is gone.
    run_ticks(c, p, 200);
    EXPECT_EQ(c.gun_recovery_left, 0);
    EXPECT_EQ(c.tap_bonus, 0);
    EXPECT_EQ(ease(c.spray_position), 0);
}

TEST(RecoilChannelTest, ScalesFollowThePerStateLimits) {
    nlohmann::json j = test::fire_pattern_json();
    j["pitch"]["state"] = nlohmann::json::array({1, 2, 3, 4, 5, 6, 7});
    j["pitch"]["adsMult"] = nlohmann::json::array({1, 1, 1, 0.5, 1, 1, 1});
    j["pitch"]["adsAdd"] = nlohmann::json::array({0, 0, 0, 0.25, 0, 0, 0});
    j["pitchDecay"]["inc"] = 1000;
    const FirePattern p = parse_fire_pattern(j);
    RecoilChannel c;
    c.setup(p);
    EXPECT_EQ(c.pitch_scale.value, 1);
    c.update(p, WeaponMoveState::Crouch, false);
    EXPECT_EQ(c.pitch_scale.value, 4);
    c.update(p, WeaponMoveState::Crouch, true);
    // Zoomed the limit is adsMult x state + adsAdd; with no fall rule the scale stays above it.
    EXPECT_EQ(c.pitch_scale.value, 4);
    c.pitch_scale.value = 0;
    c.update(p, WeaponMoveState::Crouch, true);
    EXPECT_EQ(c.pitch_scale.value, 0.5 * 4 + 0.25);
}

TEST(RecoilChannelTest, PatternErrorZoomedUsesAdsCurveAndFactors) {
    nlohmann::json j = test::fire_pattern_json();
    j["error"]["adsCurve"] = nlohmann::json::array({nlohmann::json::array({0, 10, "Linear", 0, 0})});
    j["error"]["adsMult"] = nlohmann::json::array({0.5, 1, 1, 1, 1, 1, 1});
    j["error"]["adsAdd"] = nlohmann::json::array({-1, 0, 0, 0, 0, 0, 0});
    j["error"]["state"] = nlohmann::json::array({2, 1, 1, 1, 1, 1, 1});
    const FirePattern p = parse_fire_pattern(j);
    RecoilChannel c;
    c.setup(p);
    EXPECT_EQ(c.pattern_error(p, WeaponMoveState::Walk, false), 1 * 2);
    EXPECT_EQ(c.pattern_error(p, WeaponMoveState::Walk, true), (0.5 * 10 - 1) * 2);
    j["error"]["adsAdd"][0] = -100;
    const FirePattern negative = parse_fire_pattern(j);
    EXPECT_EQ(c.pattern_error(negative, WeaponMoveState::Walk, true), 0);  // never below 0
}

}  // namespace
}  // namespace qz::sim
