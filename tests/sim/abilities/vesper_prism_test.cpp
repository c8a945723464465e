/*
 * Checks the Vesper and Prism ability rules tick by tick: orbs left by kills, what the keys do
 * with them, where Prism orbs are placed, and the limit the rule parser sets. Most tests set up
 * state directly, call a single branch with chosen ticks and compare exact values, so expected
 * numbers follow from the two rule builders at 128 ticks a second. Vesper tests go through a small
 * harness that feeds health back into the state after each step. The last tests go through the
 * per-agent dispatch and the JSON parser instead.
 */
#include "sim/abilities/vesper_prism.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <stdexcept>

#include "tests/sim/abilities/ability_document.h"
#include "tests/sim/abilities/ability_driver.h"
#include "tests/sim/abilities/projectile_scene.h"

namespace qz::sim {
namespace {

// The tests write tick numbers as literals derived from these values, so changing one here means
// recomputing the expectations. At 128 ticks a second the durations come out as whole ticks, and
// the heal and decay per tick are exact in binary, which lets tests compare health with plain
// equality.
VesperRules vesper_rules() {
    VesperRules r;
    r.orbSeconds = 10.0;  // 1280 ticks
    // Chosen so that an offset of 3 and 4 metres lies exactly on the limit.
    r.orbSearchMeters = 5.0;
    r.orbHeightMeters = 1.0;
    r.siphonCharges = 2;
    r.siphonHeal = 50.0;
    r.siphonSeconds = 1.0;  // 128 ticks
    r.losGraceSeconds = 0.25;  // 32 ticks
    // Counted on top of 100 health, so the heal's cap is 125.
    r.overhealMax = 25.0;
    r.overhealSustainSeconds = 0.5;  // 64 ticks
    r.overhealDecayPerSecond = 16.0;  // 0.125 a tick
    r.vanishSeconds = 2.0;            // 256 ticks
    r.vanishRecoverySeconds = 0.25;   // 32 ticks
    // 64 ticks: a second press 63 ticks after the start does nothing, one at 64 ends the vanish.
    r.vanishReleaseAfterSeconds = 0.5;
    r.siphon = true;
    r.vanish = true;
    return r;
}

// As above, expected ticks and positions depend on these numbers. The stored placements were
// computed with them, so a change to the sizes, reach or angles invalidates those constants.
PrismRules prism_rules() {
    PrismRules r;
    r.focusSeconds = 3.0;  // 384 ticks
    r.castSeconds = 0.5;   // 64 ticks
    r.orbSeconds = 4.0;    // 512 ticks
    r.orbSize = 0.25;
    r.orbMinMeters = 0.5;
    r.orbMaxMeters = 2.0;
    r.victimHeight = 1.0;
    r.angleRange = 60.0;
    // Setting this to 0 leaves a single candidate direction, which some placement tests use to
    // make the result predictable.
    r.extraAngles = 6;
    r.angleInterval = 15.0;
    r.centerProbability = 0.5;
    r.charges = 2;
    r.killsToRecharge = 2;
    return r;
}

AbilityKeys siphon_key() {
    AbilityKeys k;
    k.key1_pressed = true;
    return k;
}

// Also serves the Prism tests, because the focus is started by the same second key.
AbilityKeys vanish_key() {
    AbilityKeys k;
    k.key2_pressed = true;
    return k;
}

// Looks for an event by name and, unless kind is negative, by the low byte of its code. The higher
// part of the code is ignored, so a match says nothing about it.
bool has_event(const std::vector<AbilityEvent>& events, std::string_view name, int kind = -1) {
    return std::any_of(events.begin(), events.end(), [&](const AbilityEvent& e) {
        return e.name == name && (kind < 0 || e.code % 256 == kind);
    });
}

// The expiry of 100000 lies beyond the ticks used with these orbs, so they can't time out in the
// middle of a test.
EssenceOrb orb_at(std::int32_t victim, double x, double y, double z) {
    return EssenceOrb{victim, x, y, z, 100000};
}

TEST(EssenceOrbSearch, ReachesExactlyTheSearchDistanceButNotThroughWalls) {
    const VesperRules rules = vesper_rules();
    const Vec3 eye{0.0, 0.0, 0.0};
    const std::vector<EssenceOrb> edge{orb_at(1, 3.0, 0.0, 4.0)};  // 9 + 16 = 25
    ASSERT_TRUE(nearest_essence_orb(edge, eye, rules, nullptr).has_value());
    // 9 + 4.0001 squared is just over 25, so the smallest step past the limit is refused.
    const std::vector<EssenceOrb> beyond{orb_at(1, 3.0, 0.0, 4.0001)};
    EXPECT_FALSE(nearest_essence_orb(beyond, eye, rules, nullptr).has_value());

    const ProjectileBvh wall = test::ProjectileScene().wall_x(1.0f, -5, 5, -5, 5, true).build();
    // Orb 1 is nearer, at 2 m, but the wall at x = 1 stands between it and the eye. Orb 2 at 3 m
    // must win, which shows that hidden orbs are skipped rather than ending the search.
    const std::vector<EssenceOrb> behind{orb_at(1, 2.0, 0.0, 0.0), orb_at(2, -3.0, 0.0, 0.0)};
    const auto seen = nearest_essence_orb(behind, eye, rules, &wall);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->victim_id, 2);
    // A null world means nothing blocks the view.
    EXPECT_TRUE(essence_orb_visible(eye, Vec3{2.0, 0.0, 0.0}, nullptr));
    EXPECT_FALSE(essence_orb_visible(eye, Vec3{2.0, 0.0, 0.0}, &wall));
}

TEST(EssenceOrbSearch, OfEquallyNearOrbsTheLaterWins) {
    // Orbs 1 and 2 are both 2 m away. Orb 3 is last but farther, so the result can't come from
    // simply taking the final entry.
    const std::vector<EssenceOrb> orbs{orb_at(1, 0.0, 0.0, 2.0), orb_at(2, 2.0, 0.0, 0.0),
                                       orb_at(3, 0.0, 0.0, 3.0)};
    const auto best = nearest_essence_orb(orbs, Vec3{}, vesper_rules(), nullptr);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->victim_id, 2);
}

TEST(VesperKills, ASecondKillOfTheSameVictimReplacesAndMovesItsOrb) {
    AbilityState state;
    const VesperRules rules = vesper_rules();
    const KillVictim a{1, 1.0, 0.0, 1.0};
    const KillVictim b{2, 5.0, 0.0, 5.0};
    vesper_on_kills(state, rules, 10, std::vector<KillVictim>{a, b});
    // Victim 1's old orb is removed and the new one appended, so the order becomes 2, 1. Its
    // height is the victim's 3.0 plus orbHeightMeters, 4.0, and its lifetime restarts from tick
    // 20.
    vesper_on_kills(state, rules, 20, std::vector<KillVictim>{KillVictim{1, 2.0, 3.0, 4.0}});
    ASSERT_EQ(state.essence_orbs.size(), 2u);
    EXPECT_EQ(state.essence_orbs[0].victim_id, 2);
    EXPECT_EQ(state.essence_orbs[1].victim_id, 1);
    EXPECT_EQ(state.essence_orbs[1].y, 4.0);
    EXPECT_EQ(state.essence_orbs[1].expiry, 20 + 1280);
}

// Runs the vesper branch and applies the health change as the duel room does.
struct VesperRun {
    AbilityState state;
    VesperRules rules = vesper_rules();
    ProjectileBvh world;
    Vec3 eye{0.0, 1.6, 0.0};
    double health = 100.0;
    AbilityStepResult last;

    // Starts with the full 2 charges, so a test can siphon at once. The rules member is already
    // initialised when this body runs.
    VesperRun() { state.siphon_charges = rules.siphonCharges; }

    // Ticks are absolute and may skip ahead, as the vanish test does from 100 to 163. The returned
    // reference points at last, which the next call overwrites.
    const AbilityStepResult& step(std::int64_t tick, const AbilityKeys& keys = {}) {
        // A fresh result for each tick keeps earlier events and health changes out of the current
        // checks.
        last = AbilityStepResult{};
        step_vesper(state, rules, tick, keys, eye, &world, last);
        if (last.health_add != 0.0) {
            // The upper bound is the larger of the current health and the cap, so a cap below the
            // current health never takes health away. Decay arrives as a negative health_add: 125
            // - 0.125 gives 124.875.
            health = std::min(std::max(0.0, health + last.health_add),
                              std::max(health, last.health_cap));
        }
        // Overheal is whatever lies above 100. It has to be written back after each step, so that
        // the next one starts from the health this one produced.
        state.overheal = std::max(0.0, health - 100.0);
        return last;
    }
};

TEST(VesperSiphon, NoUsableOrbKeepsTheCharge) {
    VesperRun run;
    run.step(10, siphon_key());
    EXPECT_TRUE(has_event(run.last.events, "noOrb", 1));
    // The event carries the charges left, still 2 because the failed attempt costs nothing.
    EXPECT_EQ(run.last.events[0].value, 2);
    EXPECT_EQ(run.state.siphon_charges, 2);
    // A negative start means that no siphon is running.
    EXPECT_LT(run.state.siphon_start, 0);
}

TEST(VesperSiphon, HidingTheOrbPausesTheHealWithinTheGraceAndEndsItAfter) {
    VesperRun run;
    // The orb is at the origin's side; a wall at x = 1 hides it from x > 1.
    run.world = test::ProjectileScene().wall_x(1.0f, -5, 5, -5, 5, true).build();
    run.state.essence_orbs.push_back(orb_at(2, -1.0, 1.6, 0.0));
    run.step(0, siphon_key());
    ASSERT_TRUE(has_event(run.last.events, "siphon", 2));
    EXPECT_EQ(run.state.siphon_charges, 1);
    // The orb is used up when the siphon starts, yet its position still decides the line of sight
    // for the ticks that follow.
    EXPECT_TRUE(run.state.essence_orbs.empty());
    // The 50 points are spread evenly over 128 ticks, and the starting tick already heals.
    EXPECT_DOUBLE_EQ(run.last.health_add, 50.0 / 128.0);
    EXPECT_EQ(run.last.health_cap, 125.0);

    run.eye = {2.0, 1.6, 0.0};  // hidden for 31 ticks: heal paused, siphon kept
    for (std::int64_t t = 1; t <= 31; ++t) {
        run.step(t);
        ASSERT_EQ(run.last.health_add, 0.0) << t;
        ASSERT_TRUE(run.last.events.empty()) << t;
    }
    run.eye = {0.0, 1.6, 0.0};
    run.step(32);
    EXPECT_DOUBLE_EQ(run.last.health_add, 50.0 / 128.0);
    // Seeing the orb again clears the loss time to -1, so the next hiding gets a full grace period
    // rather than what was left of this one.
    EXPECT_EQ(run.state.siphon_sight_lost, -1);

    run.eye = {2.0, 1.6, 0.0};  // hidden for the whole grace: ends
    // Sight is lost at tick 33. The last tick of this loop is 64, 31 ticks later and still within
    // the grace; tick 65 makes it 32 and ends the siphon.
    for (std::int64_t t = 33; t < 33 + 32; ++t) run.step(t);
    EXPECT_TRUE(run.last.events.empty());
    run.step(33 + 32);
    EXPECT_TRUE(has_event(run.last.events, "lineOfSight", 3));
    EXPECT_LT(run.state.siphon_start, 0);
    EXPECT_EQ(run.state.siphon_end, 0);
}

TEST(VesperSiphon, OverhealHoldsThenDecaysToTheMaximum) {
    VesperRun run;
    run.world = ProjectileBvh{};
    run.state.essence_orbs.push_back(orb_at(2, 0.0, 1.6, -1.0));
    run.step(0, siphon_key());
    // Ticks 0 to 127 heal 0.390625 each. Health reaches 125 after 64 of them and the cap absorbs
    // the rest.
    for (std::int64_t t = 1; t < 128; ++t) run.step(t);
    EXPECT_EQ(run.health, 125.0);  // 50 of heal, capped at 100 + overhealMax
    run.step(128);
    EXPECT_TRUE(has_event(run.last.events, "siphon", 3));
    const std::int64_t hold_end = run.state.overheal_hold_end;
    // The hold is counted from the last healing tick, 127, not from tick 128 where the siphon's
    // end is reported.
    EXPECT_EQ(hold_end, 127 + 64);
    for (std::int64_t t = 129; t <= hold_end; ++t) {
        run.step(t);
        ASSERT_NEAR(run.health, 125.0, 1e-9) << t;
    }
    // The hold's end tick, 191, still keeps the full amount; the first loss comes on tick 192.
    run.step(hold_end + 1);
    EXPECT_EQ(run.health, 125.0 - 0.125);
    std::int64_t t = hold_end + 2;
    // The 25 points last 200 ticks, from hold_end + 1 to hold_end + 200, and the loop adds one
    // more before it stops. The bound of 1000 keeps a decay that never finishes from hanging the
    // test.
    for (; run.state.overheal > 0.0 && t < hold_end + 1000; ++t) run.step(t);
    EXPECT_EQ(t, hold_end + 201);  // 200 decay ticks of 0.125
    EXPECT_EQ(run.health, 100.0);
    run.step(t);
    EXPECT_EQ(run.last.health_add, 0.0);
}

TEST(VesperVanish, ReleaseOnlyAfterTheReleaseTimeThenTheWeaponReturns) {
    VesperRun run;
    run.state.essence_orbs.push_back(orb_at(2, 0.0, 1.6, -1.0));
    run.step(100, vanish_key());
    ASSERT_TRUE(has_event(run.last.events, "vanish", 2));
    EXPECT_EQ(run.state.vanish_end, 100 + 256);
    EXPECT_TRUE(run.last.weapon_blocked);
    EXPECT_EQ(run.last.speed_scale, 2.0);
    run.step(163, vanish_key());  // 63 ticks: before vanishReleaseAfterSeconds
    EXPECT_TRUE(run.last.events.empty());
    EXPECT_EQ(run.state.vanish_end, 356);
    run.step(164, vanish_key());
    EXPECT_TRUE(has_event(run.last.events, "release", 3));
    EXPECT_EQ(run.state.vanish_end, 164);
    // Releasing early starts the recovery from the release tick, not from the planned end at 356.
    // The weapon stays blocked through 195 and is free on 196.
    EXPECT_EQ(run.state.reequip_end, 164 + 32);
    EXPECT_TRUE(run.last.weapon_blocked);
    EXPECT_EQ(run.last.speed_scale, 1.0);
    run.step(195);
    EXPECT_TRUE(run.last.weapon_blocked);
    run.step(196);
    EXPECT_TRUE(has_event(run.last.events, "reequip", 3));
    EXPECT_FALSE(run.last.weapon_blocked);
}

TEST(VesperVanish, RunsOutWithTheSpeedFallingFromTwoToOne) {
    VesperRun run;
    run.state.essence_orbs.push_back(orb_at(2, 0.0, 1.6, -1.0));
    run.step(0, vanish_key());
    double previous = 2.0;
    for (std::int64_t t = 1; t < 256; ++t) {
        run.step(t);
        const double p = static_cast<double>(t) / 256.0;
        // The speed holds at 2 for the first 60 percent, up to tick 153 of 256. After that only
        // the direction and bounds of the fall are checked, not its exact curve.
        if (p <= 0.6) {
            ASSERT_EQ(run.last.speed_scale, 2.0) << t;
        } else {
            ASSERT_LE(run.last.speed_scale, previous) << t;
            ASSERT_GE(run.last.speed_scale, 1.0) << t;
        }
        previous = run.last.speed_scale;
    }
    EXPECT_LT(previous, 1.05);
    run.step(256);
    EXPECT_TRUE(has_event(run.last.events, "vanish", 3));
    EXPECT_EQ(run.last.speed_scale, 1.0);
    EXPECT_EQ(run.state.reequip_end, 256 + 32);
}

TEST(VesperVanish, BreaksARunningSiphonAndNeedsAnOrb) {
    VesperRun run;
    run.step(0, vanish_key());
    EXPECT_TRUE(has_event(run.last.events, "noOrb", 1));
    // Two orbs are needed: the siphon uses one up and the vanish requires another.
    run.state.essence_orbs = {orb_at(2, 0.0, 1.6, -1.0), orb_at(3, 0.0, 1.6, 1.0)};
    // Starting on tick 1 rather than 0 lets the next check tell a running siphon from a zero start
    // value.
    run.step(1, siphon_key());
    ASSERT_GT(run.state.siphon_start, 0);
    run.step(2, vanish_key());
    EXPECT_TRUE(has_event(run.last.events, "vanish", 2));
    EXPECT_TRUE(has_event(run.last.events, "siphon", 3));
    EXPECT_LT(run.state.siphon_start, 0);
    EXPECT_EQ(run.last.health_add, 0.0);
}

TEST(VesperOrbs, ExpireOnTheirExpiryTick) {
    VesperRun run;
    run.state.essence_orbs.push_back(EssenceOrb{1, 0, 0, 0, 50});
    run.step(49);
    EXPECT_EQ(run.state.essence_orbs.size(), 1u);
    // The expiry tick itself is already too late: an orb with expiry 50 is last present on tick
    // 49.
    run.step(50);
    EXPECT_TRUE(run.state.essence_orbs.empty());
}

TEST(PrismFocus, SpendsAChargeAndIgnoresTheKeyWhileBusyOrFocusing) {
    PrismState prism;
    const PrismRules rules = prism_rules();
    AbilityStepResult r;
    step_prism(prism, rules, 100, vanish_key(), r);
    EXPECT_TRUE(has_event(r.events, "focus", 2));
    EXPECT_EQ(r.events[0].value, 0);
    EXPECT_TRUE(prism.shield);
    EXPECT_EQ(prism.focus_end, 100 + 384);
    EXPECT_TRUE(r.weapon_blocked);
    // Gives the second press a charge it could spend, so an unchanged count shows that the running
    // focus blocked it and not an empty supply.
    prism.charges = 1;
    AbilityStepResult again;
    step_prism(prism, rules, 200, vanish_key(), again);
    EXPECT_TRUE(again.events.empty());
    // The weapon is blocked only for the 64 ticks of casting, while the focus goes on to tick 484.
    EXPECT_FALSE(again.weapon_blocked);  // cast time over
    EXPECT_EQ(prism.charges, 1);
    AbilityStepResult end;
    // 484 is 100 + 384, so the focus and its unused shield end on the same tick.
    step_prism(prism, rules, 484, {}, end);
    EXPECT_TRUE(has_event(end.events, "prismFocusEnd", 3));
    EXPECT_TRUE(has_event(end.events, "prismShieldTimeout", 3));
    EXPECT_FALSE(prism.shield);
}

TEST(PrismKills, RechargeEverySecondKillNeverAboveTheRulesCharges) {
    PrismState prism;
    prism.charges = 0;
    const PrismRules rules = prism_rules();
    std::vector<AbilityEvent> events;
    const std::vector<KillVictim> victim{KillVictim{2, 0, 0, 0}};
    std::vector<std::int32_t> charges;
    for (int kill = 0; kill < 8; ++kill) {
        prism_on_kills(prism, rules, 10, 1, events, victim, Vec3{}, nullptr);
        charges.push_back(prism.charges);
    }
    // Kills 2 and 4 each restore a charge. From there the count stays at the maximum of 2, and
    // later kills announce nothing more.
    EXPECT_EQ(charges, (std::vector<std::int32_t>{0, 1, 1, 2, 2, 2, 2, 2}));
    EXPECT_EQ(prism.kills, 0);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const AbilityEvent& e) { return e.name == "prismReady"; }),
              2);
    // No focus: no orbs.
    EXPECT_TRUE(prism.orbs.empty());
    // Three kills at once restore one and keep one counted.
    prism.charges = 0;
    // The kill count is passed apart from the victim list: 3 kills with one listed victim give one
    // charge for two kills and carry one over.
    prism_on_kills(prism, rules, 10, 3, events, victim, Vec3{}, nullptr);
    EXPECT_EQ(prism.charges, 1);
    EXPECT_EQ(prism.kills, 1);
}

TEST(PrismKills, KillsDuringAFocusPlaceOrbsWithDistinctIds) {
    PrismState prism;
    // Sets the focus directly, without a key press. Orbs are placed because tick 100 lies before
    // its end.
    prism.focus_end = 500;
    const PrismRules rules = prism_rules();
    std::vector<AbilityEvent> events;
    // Identical victims, so only the differing orb ids can separate the two positions.
    const std::vector<KillVictim> victims{KillVictim{2, 0, 0, -10}, KillVictim{2, 0, 0, -10}};
    prism_on_kills(prism, rules, 100, 2, events, victims, Vec3{0, 1.6, 0}, nullptr);
    ASSERT_EQ(prism.orbs.size(), 2u);
    EXPECT_EQ(prism.orbs[0].id, 1);
    EXPECT_EQ(prism.orbs[1].id, 2);
    EXPECT_EQ(prism.orbs[0].expiry, 100 + 512);
    EXPECT_FALSE(prism.orbs[0].x == prism.orbs[1].x && prism.orbs[0].y == prism.orbs[1].y);
    EXPECT_TRUE(has_event(events, "prismOrbSpawn", 2));

    AbilityStepResult r;
    step_prism(prism, rules, 612, {}, r);
    // Counts by name, since the focus has also run out by tick 612 and may add events of its own.
    EXPECT_EQ(std::count_if(r.events.begin(), r.events.end(),
                            [](const AbilityEvent& e) { return e.name == "prismOrbTimeout"; }),
              2);
    EXPECT_TRUE(prism.orbs.empty());
}

void expect_orb_at(const PrismOrb& orb, const Vec3& want, const char* what) {
    EXPECT_NEAR(orb.x, want.x, 1e-12) << what;
    EXPECT_NEAR(orb.y, want.y, 1e-12) << what;
    EXPECT_NEAR(orb.z, want.z, 1e-12) << what;
}

// The first candidate of an orb for victim (0, 0, -10) seen from (0, 1, 0),
// id 1 at tick 5, with prism_rules() (its angle and reach do not depend on
// extraAngles, orbSize or orbMinMeters): worked out once.
const Vec3 kFirstCandidate{-0x1.3cc8a99af5452p+0, 0x1.1e6454cd7aa2ap+1, -10.0};

// Placements worked out once: the orb's id and tick choose its angle slot
// and side; the tick enters modulo 2^32.
TEST(PlacePrismOrb, WithoutAWorldTakesTheFirstCandidate) {
    const PrismRules rules = prism_rules();
    const KillVictim victim{2, 3.0, 0.0, -4.0};
    const Vec3 eye{0.0, 1.6, 0.0};
    struct Case {
        std::int64_t tick;
        std::int32_t id;
        Vec3 orb;
    };
    const Case cases[] = {
        {0, 1, {0x1.ae61601e02126p+1, 0x1.585e0cf2fd399p+1, -0x1.dd36f7e97e724p+1}},
        {1, 2, {0x1.ae61601e02126p+1, 0x1.585e0cf2fd399p+1, -0x1.dd36f7e97e724p+1}},
        {77, 3, {0x1.519e9fe1fdedap+1, 0x1.585e0cf2fd399p+1, -0x1.1164840b40c6ep+2}},
        {4294967296 + 77, 4, {0x1.d99999999999ap+1, 0x1.41fd5c5a6a18bp+1, -0x1.bcccccccccccdp+1}},
    };
    for (const Case& c : cases) {
        PrismState prism;
        // The new orb's id is the counter plus one. For the last case 4294967373 modulo 5 is 3,
        // which gives id 4.
        prism.orb_counter = static_cast<std::int32_t>(c.tick % 5);
        const PrismOrb orb = place_prism_orb(prism, rules, c.tick, victim, eye, nullptr);
        EXPECT_EQ(orb.id, c.id);
        expect_orb_at(orb, c.orb, std::to_string(c.tick).c_str());
    }
    PrismState a;
    PrismState b;
    // Two fresh states give both orbs id 1, so the ticks 2^32 apart are the only difference and
    // must not matter.
    const PrismOrb low = place_prism_orb(a, rules, 77, victim, eye, nullptr);
    const PrismOrb high = place_prism_orb(b, rules, 4294967296 + 77, victim, eye, nullptr);
    EXPECT_EQ(low.x, high.x);
    EXPECT_EQ(low.y, high.y);

    PrismRules one = rules;
    one.extraAngles = 0;
    PrismState first;
    expect_orb_at(place_prism_orb(first, one, 5, KillVictim{2, 0.0, 0.0, -10.0}, Vec3{0.0, 1.0, 0.0}, nullptr),
                  kFirstCandidate, "first candidate");
}

// Behind a floor and a wall some candidates are hidden: the placements,
// worked out once, depend on the geometry as well as on the id and tick.
TEST(PlacePrismOrb, PlacementsAroundGeometryAreFixedByIdAndTick) {
    const PrismRules rules = prism_rules();
    const ProjectileBvh world = test::ProjectileScene()
                                    .floor(2.2f, -3, 3, -13, -7, false)
                                    .wall_x(1.0f, 0, 4, -13, -7, false)
                                    .build();
    const KillVictim victim{2, 0.0, 0.0, -10.0};
    // Pairs of iteration and position, in ascending order because the loop below compares only the
    // next entry. The first lies straight above the centre at 1.95: the floor at 2.2 less the
    // orbSize of 0.25.
    const std::vector<std::pair<int, Vec3>> expected = {
        {0, {0.0, 0x1.f33334p+0, -10.0}},
        {4, {0x1.06ff90edeab75p-2, 0x1.f56179716e81dp+0, -10.0}},
        {6, {-0x1.05f1f73301886p+0, 0x1.02f8fb9980c44p+1, -10.0}},
        {8, {0x1.22b959574c325p-1, 0x1.fbc63e2f4f66ap+0, -10.0}},
        {13, {-0x1.06ff90edeab75p-2, 0x1.f56179716e81dp+0, -10.0}},
        {18, {0x1.a57d86660310dp-1, 0x1.d2bec33301887p+0, -10.0}},
        {19, {-0x1.b0bc19e5fa732p+0, 0x1.73f3704b052dfp+0, -10.0}},
    };
    PrismState prism;
    std::size_t next = 0;
    for (int i = 0; i < 20; ++i) {
        const PrismOrb orb = place_prism_orb(prism, rules, 1000 + i, victim, Vec3{0, 1.6, 0}, &world);
        EXPECT_EQ(orb.id, i + 1);
        if (next < expected.size() && expected[next].first == i) {
            expect_orb_at(orb, expected[next].second, std::to_string(i).c_str());
            ++next;
        }
    }
    // Confirms that every stored placement was reached and compared, not passed over.
    EXPECT_EQ(next, expected.size());
}

TEST(PlacePrismOrb, ShortensBlockedCandidatesAndFallsBackToTheCentre) {
    PrismRules rules = prism_rules();
    rules.extraAngles = 0;  // one candidate
    const KillVictim victim{2, 0.0, 0.0, -10.0};
    const Vec3 eye{0.0, 1.0, 0.0};
    // A pane between eye and victim, open in its middle around the sight line
    // to the victim's centre (0, 1, -10): far candidates are hidden, closer
    // ones show through the opening.
    const ProjectileBvh pane = test::ProjectileScene()
                                   .wall_z(-5.0f, -10, 10, 1.3f, 10, true)
                                   .wall_z(-5.0f, -10, 10, -10, 0.7f, true)
                                   .wall_z(-5.0f, -10, -0.3f, 0.7f, 1.3f, true)
                                   .wall_z(-5.0f, 0.3f, 10, 0.7f, 1.3f, true)
                                   .build();
    PrismState prism;
    // The pane is halfway, so a sight line crosses it at half the orb's offset. The first
    // candidate, 1.75 m out at 45 degrees, crosses about 0.62 off centre on both axes, outside the
    // 0.3 opening. In steps of 0.25 the first to fit is 0.75 m, crossing at about 0.27.
    const PrismOrb orb = place_prism_orb(prism, rules, 5, victim, eye, &pane);
    const Vec3 centre{0.0, 1.0, -10.0};
    const Vec3 offset = kFirstCandidate - centre;
    const Vec3 got = Vec3{orb.x, orb.y, orb.z} - centre;
    // Same direction, some whole number of orbSize steps shorter.
    const double full = length(offset);
    const double len = length(got);
    EXPECT_LT(len, full);
    EXPECT_GE(len, rules.orbMinMeters);
    // The small addition keeps a difference that rounds to just under a whole step from leaving a
    // remainder of nearly 0.25 instead of nearly 0.
    EXPECT_NEAR(std::fmod(full - len + 1e-9, rules.orbSize), 0.0, 1e-6);
    // This is the cosine of the angle between the two offsets, so 1 means the direction was kept.
    EXPECT_NEAR(dot(got, offset) / (len * full), 1.0, 1e-12);
    EXPECT_TRUE(pane.segment_clear(eye, Vec3{orb.x, orb.y, orb.z}, 0.03));

    // A solid pane hides every candidate: the orb sits at the centre.
    const ProjectileBvh solid = test::ProjectileScene().wall_z(-5.0f, -10, 10, -10, 10, true).build();
    PrismState blocked;
    const PrismOrb centred = place_prism_orb(blocked, rules, 5, victim, eye, &solid);
    EXPECT_EQ(centred.x, 0.0);
    EXPECT_EQ(centred.y, 1.0);
    EXPECT_EQ(centred.z, -10.0);
    // The fallback orb is still recorded in the state like any other.
    EXPECT_EQ(blocked.orbs.size(), 1u);
}

// A pane at z = -5 with a square hole around the sight line from the eye
// (0, 1, 0) to the victim's centre (0, 1, -10). A point C + D L beside the
// victim shows through the hole exactly when L < limit: its sight line crosses
// the pane at half its offset.
ProjectileBvh pane_with_hole(const Vec3& direction, double limit) {
    // Half the width of the hole. The larger component leaves a square first, so it sets the
    // limit: at 45 degrees and 1.125 this is about 0.398. The direction must have no z part, or
    // the crossing would not be at half the offset.
    const float w = static_cast<float>(
        limit * std::max(std::abs(direction.x), std::abs(direction.y)) / 2.0);
    // The first two walls cover the full width above and below the hole; the other two fill the
    // sides at the hole's height.
    return test::ProjectileScene()
        .wall_z(-5.0f, -10, 10, 1.0f + w, 10, true)
        .wall_z(-5.0f, -10, 10, -10, 1.0f - w, true)
        .wall_z(-5.0f, -10, -w, 1.0f - w, 1.0f + w, true)
        .wall_z(-5.0f, w, 10, 1.0f - w, 1.0f + w, true)
        .build();
}

TEST(PlacePrismOrb, RetriesShorterOffsetsUpToTheSixtyFourthCandidate) {
    PrismRules rules = prism_rules();
    rules.extraAngles = 0;  // one candidate, then its retries 1 cm shorter each
    rules.orbSize = 0.01;
    // Low enough that the minimum distance can't stop the retries before the candidate limit does.
    rules.orbMinMeters = 0.01;
    // 1.76 - 0.01 equals the 2.0 - 0.25 of prism_rules(), so the direction and length of
    // kFirstCandidate apply here too.
    rules.orbMaxMeters = 1.76;  // first candidate 1.75 m out
    const KillVictim victim{2, 0.0, 0.0, -10.0};
    const Vec3 eye{0.0, 1.0, 0.0};
    const Vec3 centre{0.0, 1.0, -10.0};
    const Vec3 direction = (kFirstCandidate - centre) / length(kFirstCandidate - centre);

    // The 64th candidate examined is 1.75 - 63 x 0.01 = 1.12 m out.
    PrismState within;
    // The limit lies between the 63rd candidate at 1.13, still hidden, and the 64th at 1.12, which
    // is therefore the first to show.
    const ProjectileBvh reachable = pane_with_hole(direction, 1.125);
    const PrismOrb found = place_prism_orb(within, rules, 5, victim, eye, &reachable);
    EXPECT_NEAR(length(Vec3{found.x, found.y, found.z} - centre), 1.12, 1e-9);

    PrismState beyond;
    // Now 1.12 is hidden as well. A 65th candidate at 1.11 would show, so landing on the centre
    // proves that the search stopped at 64.
    const ProjectileBvh unreachable = pane_with_hole(direction, 1.115);
    const PrismOrb fallback = place_prism_orb(beyond, rules, 5, victim, eye, &unreachable);
    EXPECT_EQ(fallback.x, centre.x);
    EXPECT_EQ(fallback.y, centre.y);
    EXPECT_EQ(fallback.z, centre.z);
}

TEST(VesperPrismBranches, StepAbilitiesAndOnKillsDispatchByAgent) {
    test::AbilityDriver vesper(Agent::vesper, test::ability_rules());
    std::vector<AbilityEvent> events;
    const KillVictim victim{2, 0.0, 0.0, -3.0};
    // The Vesper kill must come before the key press, because the siphon needs the orb it leaves.
    vesper.state.on_kills(vesper.rules, vesper.tick, 1, events, std::span(&victim, 1), Vec3{},
                          nullptr);
    ASSERT_EQ(vesper.state.essence_orbs.size(), 1u);
    const AbilityStepResult siphon = vesper.step(test::kKey1);
    EXPECT_EQ(test::describe(siphon.events), "siphon 2/1/1");
    EXPECT_GT(siphon.health_add, 0.0);

    test::AbilityDriver prism(Agent::prism, test::ability_rules());
    // The focus has to be running before the kills below, otherwise they would place no orb.
    const AbilityStepResult focus = prism.step(test::kKey2);
    EXPECT_EQ(test::describe(focus.events), "focus 2/2/0");
    EXPECT_TRUE(focus.weapon_blocked);
    events.clear();
    // Two kills with one listed victim: the count earns the charge, while the list yields a single
    // orb.
    prism.state.on_kills(prism.rules, prism.tick, 2, events, std::span(&victim, 1), Vec3{},
                         nullptr);
    EXPECT_EQ(test::describe(events), "prismReady 6/2/1, prismOrbSpawn 2/2/1");
    EXPECT_EQ(prism.state.prism.orbs.size(), 1u);
}

// Each candidate angle of a Prism orb costs a ray cast per kill: the rules
// refuse more than a half circle of whole-degree steps.
TEST(VesperPrismRules, ParseRefusesMoreThan180ExtraAngles) {
    nlohmann::json document = test::ability_document();
    document["abilities"]["prism"]["extraAngles"] = 180;
    EXPECT_EQ(parse_ability_rules(document).prism.extraAngles, 180);
    document["abilities"]["prism"]["extraAngles"] = 181;
    try {
        // The document differs from the accepted one in this value alone, so the exception can be
        // put down to the limit. FAIL runs only if parsing returns normally.
        parse_ability_rules(document);
        FAIL() << "extraAngles 181 was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "abilities.prism.extraAngles must be at most 180: each angle costs a ray cast "
                  "per kill");
    }
    // Negative values mean no candidates at all and stay allowed.
    document["abilities"]["prism"]["extraAngles"] = -1;
    EXPECT_EQ(parse_ability_rules(document).prism.extraAngles, -1);
}

}  // namespace
}  // namespace qz::sim
