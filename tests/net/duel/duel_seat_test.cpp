// The seat simulation of duel and practice rooms: practice spawns and
// respawns, footstep and jump cues, ability weapons, agents and their
// views, hit-box frames and the seats' snapshot views.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "net/duel/duel_room.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "tests/net/duel/duel_room_fixture.h"

namespace qz::net::duel_test {
namespace {

constexpr std::uint32_t kJump = 1U << 0;
constexpr std::uint32_t kShardstormKey = 1U << 19;
constexpr std::uint32_t kNimbusKey = 1U << 16;
// The slot is a number stored from bit 6 up and not one bit for each slot, so 1 << 6 asks for the
// primary and 2 << 6 for the secondary.
constexpr std::uint32_t kSlot2Key = 2U << 6;  // slot value 2: the secondary slot

// The box map with practice spawns facing each other on the open lane.
std::shared_ptr<const MovementMap> practice_map(double yaw0 = 0.0) {
    // Changes a copy, so the box map that other tests use stays as it is. A yaw of 0 looks along
    // -z and kPi along +z, so the two spawns, 10 m apart, face each other unless yaw0 turns seat 0
    // away.
    auto map = std::make_shared<MovementMap>(*box_map());
    map->spawns[0].position = {kOpenLaneX, 0.0, 0.0};
    map->spawns[0].yaw = yaw0;
    map->spawns[1].position = {kOpenLaneX, 0.0, -10.0};
    map->spawns[1].yaw = kPi;
    return map;
}

// Looks at the events of the latest tick only, so a loop has to ask after every step. In these
// tests kind 0 is a jump, 1 a landing, 3 a spawn and 4 a footstep.
std::vector<CueEvent> cues_of(const RoomDriver& d, std::size_t seat, std::uint8_t kind) {
    std::vector<CueEvent> out;
    for (const CueEvent& cue : d.last_of<CueEvent>()) {
        if (cue.seat == seat && cue.cue_kind == kind) out.push_back(cue);
    }
    return out;
}

TEST(DuelPractice, PlayersSpawnAtTheMapsSpawnsAndRespawnAfterAKill) {
    RoomDriver d(make_practice_room(practice_map(), movement_rules(), sample_rules()));
    EXPECT_EQ(d.room().duel_state(), nullptr);
    EXPECT_TRUE(d.room().set_round_timing({}));
    RoundTiming timing;
    timing.freeze = 0;
    EXPECT_FALSE(d.room().set_round_timing(timing));

    d.step();
    EXPECT_EQ(cues_of(d, 0, 3).size(), 1u);
    EXPECT_EQ(cues_of(d, 1, 3).size(), 1u);
    EXPECT_EQ(d.states[1].movement.position.z, -10.0);
    EXPECT_FALSE(d.snapshots[0].duel.has_value());
    EXPECT_EQ(d.snapshots[0].players[1].weapon.health, 10000);
    EXPECT_EQ(d.snapshots[0].players[1].weapon.weapon_slot, 1);

    // A head shot with the raider kills through 50 armor.
    aim_at(d.inputs[0].frame.input, eye_of(d.states[0].movement), eye_of(d.states[1].movement));
    d.steps(3);
    d.inputs[0].frame.shot_count = 1;
    const std::uint64_t kill = d.now;
    d.step();
    d.inputs[0].frame.shot_count = 0;
    ASSERT_EQ(d.last_of<KillEvent>().size(), 1u);
    EXPECT_EQ(d.last_of<KillEvent>()[0].weapon_id, "raider");
    EXPECT_EQ(d.snapshots[0].players[1].weapon.health, 0);
    EXPECT_EQ(d.room().capture_hitboxes(d.states).seats[1].valid, 0);  // nothing to hit while dead

    d.inputs[1].frame.input.move_x = 127;  // a dead player does not move
    // The shot's step leaves now at kill + 1, so the loop runs the ticks up to kill + 255 and the
    // step after it runs kill + 256. The respawn comes on exactly that tick, 2 s after the kill at
    // 128 ticks a second.
    while (d.now < kill + 256) {
        d.step();
        EXPECT_TRUE(cues_of(d, 1, 3).empty());
        EXPECT_EQ(d.states[1].movement.position.z, -10.0);
    }
    d.step();
    EXPECT_EQ(cues_of(d, 1, 3).size(), 1u);
    EXPECT_EQ(d.snapshots[0].players[1].weapon.health, 10000);

    // Another player in seat 1 spawns at once.
    d.inputs[1].frame.input.move_x = 0;
    d.steps(20);
    // The changed id alone makes the room spawn the newcomer, with no wait.
    d.inputs[1].player_id = 77;
    d.step();
    EXPECT_EQ(cues_of(d, 1, 3).size(), 1u);
    EXPECT_EQ(d.states[1].player_id, 77u);
    EXPECT_NEAR(d.states[1].movement.position.x, kOpenLaneX, 1e-6);
    EXPECT_NEAR(d.states[1].movement.position.z, -10.0, 1e-6);

    // A reset keeps a practice room playable.
    d.room().reset(d.now);
    d.step();
    EXPECT_EQ(d.room().capture_hitboxes(d.states).seats[0].valid, 1);
}

TEST(DuelPractice, RunningMakesAFootstepEvery029SecondsAndWalkingNone) {
    // Facing -x along the open ground.
    RoomDriver d(make_practice_room(practice_map(kPi / 2), movement_rules(), sample_rules()));
    d.inputs[1].player_id = 0;
    d.step();
    d.inputs[0].frame.input.yaw = yaw_units(kPi / 2);
    d.inputs[0].frame.input.move_x = 127;
    const double run = sample_rules()->weapons.find_weapon("raider").baseRunSpeedMetersPerSecond;
    std::vector<int> cue_ticks;
    int running = 0;
    for (int i = 0; i < 200; ++i) {
        d.step();
        const sim::Vec3& v = d.states[0].movement.velocity;
        // Counts ticks at four fifths of the run speed or more, by horizontal speed, so that the
        // ticks spent speeding up do not shift the numbers checked below. The count goes up before
        // the cue is looked at, so a cue's own tick is included.
        if (std::hypot(v.x, v.z) >= 0.8 * run) ++running;
        if (!cues_of(d, 0, 4).empty()) cue_ticks.push_back(running);
    }
    ASSERT_GE(cue_ticks.size(), 4u);
    // 0.29 s x 128 = 37.12 ticks, so the first cue falls on the 38th running tick. Later gaps are
    // 37 or 38, as whole ticks land on either side of 37.12.
    EXPECT_EQ(cue_ticks[0], 38);
    for (std::size_t i = 1; i < cue_ticks.size(); ++i) {
        EXPECT_GE(cue_ticks[i] - cue_ticks[i - 1], 37);
        EXPECT_LE(cue_ticks[i] - cue_ticks[i - 1], 38);
    }

    RoomDriver walker(make_practice_room(practice_map(kPi / 2), movement_rules(), sample_rules()));
    walker.inputs[1].player_id = 0;
    walker.inputs[0].frame.input.yaw = yaw_units(kPi / 2);
    walker.inputs[0].frame.input.move_x = 127;
    walker.inputs[0].frame.input.buttons = kWalk;
    for (int i = 0; i < 200; ++i) {
        walker.step();
        EXPECT_TRUE(cues_of(walker, 0, 4).empty());
    }
}

TEST(DuelPractice, AJumpAndItsLandingGiveCues) {
    RoomDriver d(make_practice_room(practice_map(), movement_rules(), sample_rules()));
    d.inputs[1].player_id = 0;
    d.steps(3);
    d.inputs[0].frame.input.buttons = kJump;
    d.step();
    EXPECT_EQ(cues_of(d, 0, 0).size(), 1u);
    d.inputs[0].frame.input.buttons = 0;
    EXPECT_TRUE(d.step_until([&] { return !cues_of(d, 0, 1).empty(); }, 200));
    EXPECT_EQ(d.states[0].movement.on_ground, 1);
}

// Holds the driver in an optional because each test picks its own room, by fight() or by emplace.
// Emplacing again destroys the old driver, so a reference taken from fight() must not be used
// after it.
class DuelSeat : public ::testing::Test {
protected:
    RoomDriver& fight(std::uint8_t agent0 = 0) {
        driver_.emplace(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, 0));
        // The agent is set before the duel starts, so that round one already has it. The single
        // step after start_duel ends the freeze.
        driver_->room().set_agent(0, agent0);
        driver_->start_duel();
        driver_->step();
        EXPECT_EQ(driver_->duel().phase, DuelPhase::Fight);
        return *driver_;
    }
    std::optional<RoomDriver> driver_;
};

TEST_F(DuelSeat, TheShardstormKeyTakesTheKnivesOutAndPutsThemAway) {
    RoomDriver& d = fight(1);  // gale
    EXPECT_EQ(d.room().ability_state(0).agent, sim::Agent::gale);
    EXPECT_EQ(d.room().ability_state(0).shardstorm_knives, 5);
    // One step with the key and one without it, so that two calls are two separate presses. The
    // snapshots checked afterwards are those of the second step.
    const auto press = [&](std::uint32_t key) {
        d.inputs[0].frame.input.buttons = key;
        d.step();
        d.inputs[0].frame.input.buttons = 0;
        d.step();
    };
    press(kShardstormKey);
    EXPECT_EQ(d.snapshots[0].duel->own_weapon, "shardstorm");
    EXPECT_EQ(d.snapshots[1].duel->opponent_weapon, "shardstorm");
    EXPECT_EQ(d.snapshots[0].players[0].weapon.ammo, 5);
    EXPECT_EQ(d.room().ability_state(0).ability_weapon, "shardstorm");
    EXPECT_TRUE(d.room().ability_state(0).shardstorm_out);
    press(kShardstormKey);
    EXPECT_EQ(d.snapshots[0].duel->own_weapon, "raider");
    EXPECT_EQ(d.snapshots[0].players[0].weapon.ammo, 30);
    EXPECT_EQ(d.room().ability_state(0).ability_weapon, "");

    // Out again, then a slot key brings the saved inventory back first.
    press(kShardstormKey);
    ASSERT_EQ(d.snapshots[0].duel->own_weapon, "shardstorm");
    // One step does both: the knives give way to the saved inventory, then the key picks slot 2 in
    // it. The weapon name still reads raider in that step, while the slot is already 2.
    d.inputs[0].frame.input.buttons = kSlot2Key;
    d.step();
    EXPECT_EQ(d.snapshots[0].duel->own_weapon, "raider");
    EXPECT_EQ(d.snapshots[0].players[0].weapon.weapon_slot, 2);
}

TEST_F(DuelSeat, AnAgentIsRenewedWithFullChargesAndAnInactiveSeatShowsNothing) {
    RoomDriver& d = fight(3);  // baron
    const sim::AbilityView view = d.room().ability_state(0);
    EXPECT_TRUE(view.active);
    EXPECT_EQ(view.sharpshot_rounds, 8);
    EXPECT_EQ(view.finale_rounds, 40);
    EXPECT_EQ(d.room().ability_state(1).agent, sim::Agent::none);
    EXPECT_FALSE(d.room().ability_state(1).active);
    // Values beyond the six agents play without one.
    d.room().set_agent(1, 7);
    EXPECT_FALSE(d.room().ability_state(1).active);
    // Seats are 0 and 1, and a number past them gives a view without an agent.
    EXPECT_EQ(d.room().ability_state(2).agent, sim::Agent::none);
}

TEST_F(DuelSeat, AGaleNimbusJoinsTheViewsSmokesUpToSix) {
    // Five scheduled smokes; seat 0 plays gale and throws a Nimbus.
    DuelScene scene = lane_scene("lane", kOpenLaneX);
    // Written straight into the scene, so the checks on parsed setups do not apply. The agents run
    // 0, 1, 2, 3, 0 and x goes from 30 to 34, which lets the comparison below notice a changed
    // order.
    for (int i = 0; i < 5; ++i) scene.smokes.push_back(DuelSmoke{static_cast<std::uint8_t>(i % 4), 30.0 + i, 1, 30, 0});
    driver_.emplace(duel_room(box_map(), holder({scene}), "raider", 0, 0));
    RoomDriver& d = *driver_;
    d.room().set_agent(0, 1);
    d.start_duel();
    d.step();
    EXPECT_EQ(d.snapshots[0].duel->smokes.size(), 5u);
    d.inputs[0].frame.input.pitch = pitch_units(-0.6);  // at the floor ahead
    d.inputs[0].frame.input.buttons = kNimbusKey;
    d.step();
    d.inputs[0].frame.input.buttons = 0;
    ASSERT_TRUE(d.step_until([&] { return d.snapshots[1].duel->smokes.size() == 6; }, 400));
    const std::vector<SmokeView>& smokes = d.snapshots[1].duel->smokes;
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(smokes[i], d.duel().smokes[i]);
    // 3 is gale in the numbering of smokes; set_agent above used 1 for the same agent.
    EXPECT_EQ(smokes[5].agent, 3);
    EXPECT_LE(smokes[5].start_tick, d.now);
    EXPECT_EQ(d.duel().smokes.size(), 5u);  // the room's own record keeps the scheduled ones

    // A second Nimbus has no room left in the view.
    d.inputs[0].frame.input.buttons = kNimbusKey;
    d.step();
    d.inputs[0].frame.input.buttons = 0;
    for (int i = 0; i < 200; ++i) {
        d.step();
        EXPECT_EQ(d.snapshots[1].duel->smokes.size(), 6u);
    }
}

TEST_F(DuelSeat, HitboxFramesHoldLivingPlayersInTheFightOnly) {
    driver_.emplace(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, 0));
    RoomDriver& d = *driver_;
    d.start_duel();
    HitboxFrame frame = d.room().capture_hitboxes(d.states);
    EXPECT_EQ(frame.seats[0].valid, 0);  // freeze
    d.step();
    frame = d.room().capture_hitboxes(d.states);
    for (std::size_t seat = 0; seat < 2; ++seat) {
        EXPECT_EQ(frame.seats[seat].valid, 1);
        EXPECT_EQ(frame.seats[seat].player_id, d.states[seat].player_id);
        EXPECT_EQ(frame.seats[seat].movement.position, d.states[seat].movement.position);
        EXPECT_EQ(frame.seats[seat].shape_count, 0u);
    }
    // Only the copy of the states loses the player, which shows that the capture goes by the ids
    // it is handed.
    std::array<PlayerState, 2> states = d.states;
    states[1].player_id = 0;
    EXPECT_EQ(d.room().capture_hitboxes(states).seats[1].valid, 0);
}

TEST_F(DuelSeat, AShotAtAHalfOfAnotherPlayerHitsOnlyTheWorld) {
    RoomDriver& d = fight();
    aim_at(d.inputs[0].frame.input, eye_of(d.states[0].movement),
           d.states[1].movement.position + sim::Vec3{0, 1.2, 0});
    d.step();
    HitboxFrame frame = d.room().capture_hitboxes(d.states);
    frame.seats[1].player_id = 99;  // the rewound half of a player who left
    d.inputs[0].frame.shot_count = 1;
    // Calls the room directly, so that the shot is tested against the altered frame.
    d.room().tick(d.now, d.inputs);
    // The frame's id 99 is not the id now in seat 1, so the player on the line of fire does not
    // count as a hit.
    EXPECT_FALSE(d.room().apply_shot(d.inputs[0], 0, frame));
    d.room().resolve_hits();
    for (const GameEventBody& body : d.room().events()) EXPECT_FALSE(std::holds_alternative<DamageEvent>(body));
}

TEST_F(DuelSeat, BeforeRoundOneTheOpponentIsAnEmptySeat) {
    driver_.emplace(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)})));
    RoomDriver& d = *driver_;
    d.step();
    for (std::size_t seat = 0; seat < 2; ++seat) {
        // Both ids are filled in first, so the 0 found for the other seat below was written by
        // fill_snapshot.
        ServerSnapshot snapshot;
        snapshot.players[0].player_id = kSeat0Id;
        snapshot.players[1].player_id = kSeat1Id;
        d.room().fill_snapshot(snapshot, seat);
        EXPECT_EQ(snapshot.players[1 - seat].player_id, 0u);
        EXPECT_EQ(snapshot.players[1 - seat].weapon.health, 0);
        EXPECT_EQ(snapshot.players[seat].weapon.health, 0);  // no vitals before the round either
        ASSERT_TRUE(snapshot.duel.has_value());
        EXPECT_EQ(snapshot.duel->viewer_seat, seat);
        EXPECT_EQ(snapshot.duel->viewer_attacker, 0);
        EXPECT_EQ(snapshot.duel->phase, DuelPhase::Loading);
    }
}

// The snapshot payload of a view coded whole, so that two views compare bit
// for bit.
Bytes coded(const ServerSnapshot& snapshot) {
    // The ring is empty, so there is no earlier snapshot to code differences from. It is made once
    // for all calls.
    static const auto nothing = std::make_unique<SnapshotRing>();
    std::uint64_t written = 0;
    return encode_server_snapshot(snapshot, 0, *nothing, 0, {}, written);
}

// Views filled with a share of the tick equal the views filled alone (the
// driver's), into fresh records and into one record reused seat after seat
// and tick after tick as the room step reuses its own, over random play:
// rounds, deaths, weapon slots, shots, a gale's Nimbus smokes, in a duel and
// in a practice room.
void expect_shared_views_as_alone(RoomDriver& d, std::uint64_t seed, int ticks) {
    std::mt19937_64 rng(seed);
    // Lives outside the loops on purpose: what one seat or tick leaves behind in it would show in
    // the next comparison.
    ServerSnapshot reused;
    int shown = 0;
    for (int tick = 0; tick < ticks; ++tick) {
        for (std::size_t seat = 0; seat < 2; ++seat) {
            sim::PlayerInput& input = d.inputs[seat].frame.input;
            // Zero in a third of the draws, otherwise -127 to 127. The cast to int comes before
            // the subtraction, which would wrap below zero in the unsigned type.
            input.move_x = static_cast<std::int8_t>(rng() % 3 == 0 ? 0 : static_cast<int>(rng() % 255) - 127);
            input.move_y = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
            // Turns by up to 1000 units either way. Going below 0 wraps as a full turn does: 10
            // with a draw of 0 gives -990, stored as 64546.
            input.yaw = static_cast<std::uint16_t>(input.yaw + rng() % 2001 - 1000);
            input.pitch = static_cast<std::int16_t>(static_cast<int>(rng() % 4001) - 2000);
            std::uint32_t buttons = 0;
            if (rng() % 40 == 0) buttons |= kSlot2Key;
            if (rng() % 60 == 0) buttons |= 1U << 6;  // back to the primary slot
            if (rng() % 90 == 0) buttons |= kNimbusKey;
            if (rng() % 8 == 0) buttons |= kWalk;
            input.buttons = buttons;
            d.inputs[seat].frame.shot_count = rng() % 5 == 0 ? 1 : 0;
        }
        d.step();
        // A share serves both seats of one tick and is new for the next. Each of the two records
        // has its own, so neither gets help from the other's fill.
        SnapshotViewShare fresh_share;
        SnapshotViewShare reused_share;
        for (std::size_t seat = 0; seat < 2; ++seat) {
            ServerSnapshot fresh;
            for (ServerSnapshot* record : {&fresh, &reused}) {
                record->tick = d.now - 1;
                record->players = d.states;
            }
            d.room().fill_snapshot_sharing(fresh, seat, fresh_share);
            d.room().fill_snapshot_sharing(reused, seat, reused_share);
            const Bytes want = coded(d.snapshots[seat]);
            // Two failed encodings would both be empty and compare equal, so an empty one is
            // refused first.
            ASSERT_FALSE(want.empty());
            ASSERT_EQ(coded(fresh), want) << "tick " << tick << " seat " << seat;
            ASSERT_EQ(coded(reused), want) << "tick " << tick << " seat " << seat;
            shown += d.snapshots[seat].players[1 - seat].weapon.health != 0 ? 1 : 0;
        }
        // Seat 1 first, with a share of its own, is seat 1's view too.
        SnapshotViewShare own_share;
        ServerSnapshot alone;
        alone.tick = d.now - 1;
        alone.players = d.states;
        // In the loop above seat 1 gets the share that seat 0 has used; here it has to reach the
        // same view from an unused one.
        d.room().fill_snapshot_sharing(alone, 1, own_share);
        ASSERT_EQ(coded(alone), coded(d.snapshots[1])) << "tick " << tick;
    }
    // Guards against comparing views that show no opponent. Each tick adds up to 2, so 3000 ticks
    // can reach 6000 and need more than 1500.
    EXPECT_GT(shown, ticks / 2);  // most views showed the other player's vitals
}

TEST(DuelViews, SharedViewsAreTheViewsAloneInADuel) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX, 10.0, 600)}), "raider", 0, 0));
    d.room().set_agent(0, 1);  // gale
    d.start_duel();
    expect_shared_views_as_alone(d, 17, 3000);
    EXPECT_GE(d.duel().round, 2u);
}

TEST(DuelViews, SharedViewsAreTheViewsAloneInPractice) {
    RoomDriver d(make_practice_room(practice_map(), movement_rules(), sample_rules()));
    d.inputs[0].player_id = kSeat0Id;
    d.inputs[1].player_id = kSeat1Id;
    // 1500 ticks of a room without rounds, so the views compared here carry no duel part.
    expect_shared_views_as_alone(d, 23, 1500);
}

}  // namespace
}  // namespace qz::net::duel_test
