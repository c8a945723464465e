// Shots and damage of a duel room, driven through RoomSimulation on a flat
// map with a penetrable wall and an impenetrable block: armor arithmetic,
// kills through walls, class 7 stopping a shot, one shot per seat and tick,
// shots after a kill, double kills, kill volumes and armor regeneration.

#include <gtest/gtest.h>

#include <cmath>

#include "net/duel/duel_room.h"
#include "sim/collision/movement_map.h"
#include "tests/net/duel/duel_room_fixture.h"

namespace qz::net::duel_test {
namespace {

class DuelShots : public ::testing::Test {
protected:
    // A duel on one lane scene, in the fight phase with both seats standing.
    RoomDriver& fight(double lane_x, std::string_view loadout = "raider", double distance = 10.0,
                      std::shared_ptr<const MovementMap> map = box_map()) {
        driver_.emplace(duel_room(std::move(map), holder({lane_scene("lane", lane_x, distance)}), loadout));
        driver_->start_duel();
        driver_->step();  // freeze 0: the fight begins
        EXPECT_EQ(driver_->duel().phase, DuelPhase::Fight);
        return *driver_;
    }

    // Seat `seat` aims at a point of the other seat, `height` above its feet.
    void aim(std::size_t seat, double height) {
        RoomDriver& d = *driver_;
        const sim::MovementState& self = d.states[seat].movement;
        sim::Vec3 target = d.states[1 - seat].movement.position;
        target.y += height;
        aim_at(d.inputs[seat].frame.input, eye_of(self), target);
    }
    void fire(std::size_t seat, bool on = true) { driver_->inputs[seat].frame.shot_count = on ? 1 : 0; }

    std::optional<RoomDriver> driver_;
};

TEST_F(DuelShots, ArmorTakesItsRatioOfABodyShotAndHealthTheRest) {
    RoomDriver& d = fight(kOpenLaneX);
    aim(0, 1.2);
    d.step();  // the aim takes effect in the move
    fire(0);
    d.step();
    fire(0, false);

    const auto damage = d.last_of<DamageEvent>();
    ASSERT_EQ(damage.size(), 1u);
    // 40 damage against 50 armor of ratio 0.66: 26.4 armor, 13.6 health.
    EXPECT_EQ(damage[0].attacker_seat, 0);
    EXPECT_EQ(damage[0].victim_seat, 1);
    EXPECT_EQ(damage[0].hit_zone, 1);
    EXPECT_EQ(damage[0].damage, 4000);
    EXPECT_EQ(damage[0].armor_damage, 2640);
    EXPECT_EQ(d.snapshots[0].players[1].weapon.health, 8640);
    EXPECT_EQ(d.snapshots[0].players[1].weapon.armor, 2360);
    EXPECT_TRUE(d.shot_results[0]);
    const auto shots = d.last_of<ShotEvent>();
    ASSERT_FALSE(shots.empty());
    EXPECT_EQ(shots[0].shot_id, damage[0].shot_id);
    EXPECT_EQ(shots[0].weapon_slot, 1);
}

TEST_F(DuelShots, AChosenArmorKindSetsAmountAndRatio) {
    driver_.emplace(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)})));
    RoomDriver& d = *driver_;
    d.start_duel();
    ASSERT_EQ(d.duel().phase, DuelPhase::Freeze);
    d.act(1, 14, "light");  // 25 armor taking half of each hit
    d.step();
    ASSERT_EQ(d.duel().phase, DuelPhase::Fight);
    EXPECT_EQ(d.snapshots[0].players[1].weapon.armor, 2500);
    aim(0, 1.2);
    d.step();
    fire(0);
    d.step();
    const auto damage = d.last_of<DamageEvent>();
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].damage, 4000);
    EXPECT_EQ(damage[0].armor_damage, 2000);
    EXPECT_EQ(d.snapshots[0].players[1].weapon.health, 8000);
    EXPECT_EQ(d.snapshots[0].players[1].weapon.armor, 500);
}

TEST_F(DuelShots, RegeneratingArmorReturnsTenPerSecondFromThreeSecondsAfterTheLastHit) {
    driver_.emplace(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)})));
    RoomDriver& d = *driver_;
    d.start_duel();
    d.act(1, 14, "regen");  // 50 armor of ratio 0.66 with a pool of 25
    d.step();
    aim(0, 1.2);
    d.step();
    fire(0);
    const std::uint64_t hit = d.now;
    d.step();
    fire(0, false);
    ASSERT_EQ(d.last_of<DamageEvent>().size(), 1u);
    const auto armor = [&] { return d.snapshots[0].players[1].weapon.armor; };
    EXPECT_EQ(armor(), 2360);
    while (d.now < hit + 384) d.step();
    EXPECT_EQ(armor(), 2360);  // tick hit + 383
    d.step();
    EXPECT_EQ(armor(), 2368);  // 23.6 + 0.078125
    while (d.now <= hit + 703) d.step();
    EXPECT_EQ(armor(), 4860);  // the pool of 25 is used up
    d.steps(100);
    EXPECT_EQ(armor(), 4860);
}

TEST_F(DuelShots, AHeadShotThroughAPenetrableWallKills) {
    RoomDriver& d = fight(kWallLaneX, "lancer");
    d.inputs[0].frame.input.buttons = kZoom;
    aim(0, 1.62);
    d.steps(64);
    fire(0);
    d.step();
    fire(0, false);

    const auto damage = d.last_of<DamageEvent>();
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].hit_zone, 0);
    // All of 100 health and 50 armor go.
    EXPECT_EQ(damage[0].damage, 15000);
    EXPECT_EQ(damage[0].armor_damage, 5000);
    // The wall cost the shot part of its 255 head damage.
    EXPECT_GT(d.duel().kill_damage[1], 150);
    EXPECT_LT(d.duel().kill_damage[1], 255);
    const auto kills = d.last_of<KillEvent>();
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].killer_seat, 0);
    EXPECT_EQ(kills[0].victim_seat, 1);
    EXPECT_TRUE(kills[0].headshot);
    EXPECT_EQ(kills[0].weapon_id, "lancer");
    EXPECT_EQ(d.duel().phase, DuelPhase::Death);
    EXPECT_EQ(d.duel().kill_zone[1], 0);
    EXPECT_EQ(d.duel().last_result.winner, 1);
    EXPECT_EQ(d.duel().last_result.reason, DuelEndReason::Elimination);
    // The wall's entry and exit surfaces are follow-up impacts of the pellet.
    std::size_t follow_ups = 0;
    for (const ShotEvent& shot : d.last_of<ShotEvent>()) {
        if (shot.follow_up) {
            ++follow_ups;
            EXPECT_EQ(shot.surface_class, 4);
            EXPECT_NEAR(shot.impact_point.z, -5.0, 0.25);
        }
    }
    EXPECT_EQ(follow_ups, 2u);
}

TEST_F(DuelShots, AnImpenetrableBlockStopsTheShot) {
    RoomDriver& d = fight(kBlockLaneX, "lancer");
    d.inputs[0].frame.input.buttons = kZoom;
    aim(0, 1.62);
    d.steps(64);
    fire(0);
    d.step();
    EXPECT_TRUE(d.last_of<DamageEvent>().empty());
    EXPECT_FALSE(d.shot_results[0]);
    const auto shots = d.last_of<ShotEvent>();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_TRUE(shots[0].has_impact);
    EXPECT_EQ(shots[0].surface_class, 7);
    EXPECT_NEAR(shots[0].impact_point.z, -4.5, 0.01);
    EXPECT_EQ(d.snapshots[0].players[1].weapon.health, 10000);
}

TEST_F(DuelShots, ASeatFiresOncePerTick) {
    RoomDriver& d = fight(kOpenLaneX);
    aim(0, 1.2);
    d.step();
    d.inputs[0].frame.shot_count = 2;
    d.step();
    std::size_t pellets = 0;
    for (const ShotEvent& shot : d.last_of<ShotEvent>()) pellets += shot.follow_up ? 0 : 1;
    EXPECT_EQ(pellets, 1u);
    EXPECT_EQ(d.last_of<DamageEvent>().size(), 1u);
}

TEST_F(DuelShots, KillingEachOtherInOneTickIsADraw) {
    RoomDriver& d = fight(kOpenLaneX, "lancer");
    d.inputs[0].frame.input.buttons = kZoom;
    d.inputs[1].frame.input.buttons = kZoom;
    aim(0, 1.62);
    aim(1, 1.62);
    d.steps(64);
    fire(0);
    fire(1);
    d.step();
    EXPECT_EQ(d.last_of<KillEvent>().size(), 2u);
    EXPECT_EQ(d.duel().phase, DuelPhase::Death);
    EXPECT_EQ(d.duel().last_result.winner, 0);
    EXPECT_EQ(d.duel().last_result.reason, DuelEndReason::Elimination);
    EXPECT_EQ(d.duel().score, (std::array<std::uint32_t, 2>{0, 0}));
}

TEST_F(DuelShots, TheSurvivorsShotsAfterAKillHitOnlyTheWorld) {
    RoomDriver& d = fight(kOpenLaneX, "lancer");
    d.inputs[0].frame.input.buttons = kZoom;
    aim(0, 1.62);
    d.steps(64);
    fire(0);
    d.step();
    ASSERT_EQ(d.duel().phase, DuelPhase::Death);
    fire(0, false);
    // Lancer cycles slowly; once it may fire again, the survivor shoots on.
    bool shot = false;
    for (int i = 0; i < 400 && !shot; ++i) {
        fire(0, true);
        d.step();
        shot = !d.last_of<ShotEvent>().empty();
        EXPECT_TRUE(d.last_of<DamageEvent>().empty());
    }
    EXPECT_TRUE(shot);
    // Still the same round: the death phase, or the result after the kill.
    EXPECT_TRUE(d.duel().phase == DuelPhase::Death || d.duel().phase == DuelPhase::Result);
    EXPECT_EQ(d.duel().round, 1u);
    // The fallen seat does not shoot.
    fire(1);
    d.step();
    for (const ShotEvent& e : d.last_of<ShotEvent>()) EXPECT_EQ(e.shooter_seat, 0);
}

TEST_F(DuelShots, StandingInAKillVolumeDiesWithoutWeaponStrings) {
    auto map = std::make_shared<MovementMap>(*box_map());
    // A kill box around seat 1's spawn on the open lane.
    const float x0 = -21, x1 = -19, y0 = -1, y1 = 3, z0 = -11, z1 = -9;
    const sim::Vec3f c[8] = {{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0},
                             {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
    const int faces[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 3, 7}, {1, 5, 6, 2}, {3, 2, 6, 7}, {4, 5, 1, 0}};
    std::vector<sim::CollisionTriangle> triangles;
    for (const auto& f : faces) {
        triangles.push_back({c[f[0]], c[f[1]], c[f[2]]});
        triangles.push_back({c[f[0]], c[f[2]], c[f[3]]});
    }
    build_kill_volume(*map, triangles);
    driver_.emplace(duel_room(map, holder({lane_scene("lane", kOpenLaneX)})));
    RoomDriver& d = *driver_;
    d.start_duel();
    EXPECT_TRUE(d.all_of<KillEvent>().empty());  // no death in the freeze
    d.step();
    const auto kills = d.all_of<KillEvent>();
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].victim_seat, 1);
    EXPECT_FALSE(kills[0].headshot);
    EXPECT_EQ(kills[0].weapon_id, "");
    EXPECT_EQ(kills[0].profile_string, "");
    EXPECT_EQ(d.duel().last_result.winner, 1);
    EXPECT_TRUE(d.all_of<DamageEvent>().empty());
}

TEST_F(DuelShots, APrismShieldAbsorbsOneHit) {
    driver_.emplace(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)})));
    RoomDriver& d = *driver_;
    d.room().set_agent(1, 5);  // prism
    d.start_duel();
    d.step();
    d.inputs[1].frame.input.buttons = 1U << 18;  // focus: the shield goes up
    d.step();
    d.inputs[1].frame.input.buttons = 0;
    EXPECT_TRUE(d.room().ability_state(1).shielded);
    EXPECT_TRUE(d.room().ability_state(1).busy);  // casting blocks the weapon
    aim(0, 1.2);
    d.step();
    fire(0);
    d.step();
    fire(0, false);
    EXPECT_TRUE(d.last_of<DamageEvent>().empty());
    EXPECT_FALSE(d.room().ability_state(1).shielded);
    EXPECT_EQ(d.snapshots[0].players[1].weapon.health, 10000);
    // The next hit lands.
    ASSERT_TRUE(d.step_until([&] { return d.snapshots[0].players[0].weapon.shot_age > 128 + 20; }, 100));
    fire(0);
    d.step();
    EXPECT_EQ(d.last_of<DamageEvent>().size(), 1u);
}

TEST_F(DuelShots, TheFirstShotNotesCounterStrafing) {
    for (const bool against : {true, false}) {
        SCOPED_TRACE(against);
        RoomDriver& d = fight(kOpenLaneX);
        aim(0, 1.2);
        d.inputs[0].frame.input.move_y = 127;  // strafe right
        d.steps(40);
        // Keys against the motion on the tick of the shot, or still with it.
        d.inputs[0].frame.input.move_y = against ? -127 : 127;
        fire(0);
        d.step();
        fire(0, false);
        d.act(0, 4);
        d.act(1, 4);
        d.step();
        const DuelResult& result = d.duel().last_result;
        ASSERT_EQ(result.reason, DuelEndReason::Skipped);
        EXPECT_TRUE(result.shots[0].fired);
        EXPECT_EQ(result.shots[0].counterStrafe, against);
        EXPECT_FALSE(result.shots[1].fired);
    }
}

}  // namespace
}  // namespace qz::net::duel_test
