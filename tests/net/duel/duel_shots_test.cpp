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

}  // namespace
}  // namespace qz::net::duel_test
