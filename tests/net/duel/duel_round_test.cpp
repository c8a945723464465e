// The round state machine of a duel room, driven tick by tick through
// RoomSimulation: a whole duel (loading, freeze, fight, a kill, death,
// result, the next round, a time-out, the round limit, complete), skips,
// the scene deck, pause and resume, reset and close, and the duel on the
// sample map with its own scene list.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "net/duel/duel_room.h"
#include "tests/net/duel/duel_room_fixture.h"

namespace qz::net::duel_test {
namespace {

// Keeps the order in which the cues were sent; a seat without cues gives an empty list.
std::vector<std::uint8_t> cue_kinds(const std::vector<CueEvent>& cues, std::size_t seat) {
    std::vector<std::uint8_t> out;
    for (const CueEvent& cue : cues) {
        if (cue.seat == seat) out.push_back(cue.cue_kind);
    }
    return out;
}

TEST(DuelPhaseTable, AllowsExactlyTheListedChanges) {
    using P = DuelPhase;
    // No phase may change to itself, and Complete leads nowhere. Paused can return to Freeze,
    // Fight or Death, the same three phases that can be paused.
    const std::map<P, std::set<P>> allowed = {
        {P::Waiting, {P::Loading, P::Freeze, P::Complete}},
        {P::Loading, {P::Waiting, P::Freeze, P::Complete}},
        {P::Freeze, {P::Waiting, P::Fight, P::Result, P::Paused, P::Complete}},
        {P::Fight, {P::Waiting, P::Death, P::Result, P::Paused, P::Complete}},
        {P::Death, {P::Waiting, P::Result, P::Paused, P::Complete}},
        {P::Result, {P::Waiting, P::Loading, P::Freeze, P::Complete}},
        {P::Paused, {P::Waiting, P::Freeze, P::Fight, P::Death, P::Complete}},
        {P::Complete, {}},
    };
    for (const auto& [from, to] : allowed) {
        // Nine values are tried against eight phases, so at least one value that is no phase at
        // all must be refused from everywhere.
        for (std::uint8_t t = 0; t < 9; ++t) {
            const auto phase = static_cast<P>(t);
            EXPECT_EQ(duel_phase_change_allowed(from, phase), to.count(phase) == 1)
                << static_cast<int>(from) << " -> " << static_cast<int>(t);
        }
    }
}

TEST(DuelRound, AWholeDuelOfTwoRounds) {
    // Round 1 is won by a kill, round 2 runs out of time; the round limit
    // of 2 then completes the duel.
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX, 10.0, 640)}), "lancer", 2,
                           std::nullopt));
    // Tick 1: with both seats taken, the room leaves Waiting at once and asks for confirmation of
    // its own map.
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Loading);
    EXPECT_EQ(d.duel().map_changes, 1u);
    EXPECT_EQ(d.duel().next_map, "boxes");
    // The wait for confirmations is 11520 ticks. At 128 ticks a second (384 are 3 seconds) that is
    // 90 seconds.
    EXPECT_EQ(d.duel().deadline, 1u + 11'520);
    // Before round 1 each seat sees the other as an empty seat.
    EXPECT_EQ(d.snapshots[0].players[1].player_id, 0u);
    EXPECT_EQ(d.snapshots[1].players[0].player_id, 0u);
    d.steps(10);
    EXPECT_EQ(d.duel().phase, DuelPhase::Loading);  // nobody confirmed yet

    d.ready();
    // Taken before the step, because this is the tick the round starts in and step() moves `now`
    // past it.
    const std::uint64_t start = d.now;
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Freeze);
    EXPECT_EQ(d.duel().round, 1u);
    EXPECT_EQ(d.duel().deadline, start + 384);  // freezeSeconds 3
    EXPECT_EQ(d.duel().next_map, "");
    EXPECT_EQ(d.room().scene_id(), "lane");
    // Round 1 equips both seats with a cue.
    EXPECT_EQ(cue_kinds(d.last_of<CueEvent>(), 0), std::vector<std::uint8_t>{3});
    EXPECT_EQ(cue_kinds(d.last_of<CueEvent>(), 1), std::vector<std::uint8_t>{3});
    EXPECT_EQ(d.snapshots[0].players[1].player_id, kSeat1Id);
    EXPECT_EQ(d.snapshots[0].players[0].weapon.health, 10000);
    EXPECT_EQ(d.snapshots[0].duel->own_weapon, "lancer");
    EXPECT_EQ(d.snapshots[0].duel->opponent_weapon, "lancer");

    // In the freeze the players only look around.
    const sim::Vec3 spawn0 = d.states[0].movement.position;
    d.inputs[0].frame.input.move_x = 127;
    d.inputs[0].frame.input.buttons = kZoom;
    d.inputs[0].frame.input.pitch = 30000;  // beyond straight up
    d.inputs[0].frame.input.yaw = 16384;
    // Movement must have no effect. Yaw 16384 is a quarter turn and gives pi/2. Pitch 30000 would
    // be about 2.88 radians and is held at pi/2.
    d.steps(50);
    EXPECT_EQ(d.states[0].movement.position, spawn0);
    EXPECT_DOUBLE_EQ(d.states[0].movement.yaw, kPi / 2);
    EXPECT_DOUBLE_EQ(d.states[0].movement.pitch, kPi / 2);
    // Movement and pitch are cleared for the fight, but zoom stays pressed and yaw stays turned
    // aside until the aiming below. The reaction time checked later depends on that yaw.
    d.inputs[0].frame.input.move_x = 0;
    d.inputs[0].frame.input.pitch = 0;

    EXPECT_TRUE(d.step_until([&] { return d.duel().phase == DuelPhase::Fight; }, 400));
    // The fight begins in the very tick named by the freeze deadline, not the one after.
    EXPECT_EQ(d.now - 1, start + 384);
    EXPECT_EQ(d.duel().deadline, start + 384 + 640);

    // Seat 0 takes aim and kills.
    const sim::Vec3 head = d.states[1].movement.position + sim::Vec3{0, 1.62, 0};
    // Aims from the shooter's real eye point at a point 1.62 above the other player's position.
    aim_at(d.inputs[0].frame.input, eye_of(d.states[0].movement), head);
    // These steps are ticks start + 385 to start + 404, so the kill falls on start + 405.
    d.steps(20);
    d.inputs[0].frame.shot_count = 1;
    const std::uint64_t kill = d.now;
    d.step();
    // Inputs persist from step to step, so the count must be cleared or the seat would fire again
    // in the next one.
    d.inputs[0].frame.shot_count = 0;
    ASSERT_EQ(d.last_of<KillEvent>().size(), 1u);
    EXPECT_EQ(d.duel().phase, DuelPhase::Death);
    EXPECT_EQ(d.duel().kill_tick, kill);
    // Death and result share one span counted from the kill: Death up to kill + 154, Result up to
    // kill + 256, which is 2 seconds in all.
    EXPECT_EQ(d.duel().deadline, kill + 154);
    EXPECT_EQ(d.duel().result_end_tick, kill + 256);
    EXPECT_EQ(d.duel().score, (std::array<std::uint32_t, 2>{1, 0}));
    const DuelResult first = d.duel().last_result;
    EXPECT_EQ(first.round, 1u);
    // The winner is the seat number plus one: 1 is seat 0, and 0 means nobody won.
    EXPECT_EQ(first.winner, 1);
    EXPECT_EQ(first.reason, DuelEndReason::Elimination);
    EXPECT_EQ(first.scene, "lane");
    EXPECT_EQ(first.map, "boxes");
    EXPECT_EQ(first.mapGeneration, 1u);
    // Counted from the first fight tick: start + 405 less start + 384 gives 21. The reaction below
    // starts a tick later and gives 20.
    EXPECT_EQ(first.duration, kill - (start + 384));
    // More than the 10000 health of the victim: damage is recorded in full and not cut at what was
    // left.
    EXPECT_EQ(first.damage[0], 15000);
    EXPECT_EQ(first.damage[1], 0);
    EXPECT_TRUE(first.shots[0].fired);
    EXPECT_TRUE(first.shots[0].hit);
    EXPECT_EQ(first.shots[0].zoneHits[0], 1);
    EXPECT_FALSE(first.shots[1].fired);
    // Seat 0 looked aside at the fight's first tick and faced the other
    // from the next one on.
    EXPECT_EQ(first.reaction[0], static_cast<std::int32_t>(kill - (start + 384 + 1)));
    // -1 stands for no reaction; seat 1 never fired.
    EXPECT_EQ(first.reaction[1], -1);

    while (d.now < kill + 154) d.step();
    // The loop stops before tick kill + 154 is played, so the phase is still Death. The next step
    // plays that tick and changes it.
    EXPECT_EQ(d.duel().phase, DuelPhase::Death);
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Result);
    EXPECT_EQ(d.duel().deadline, kill + 256);
    while (d.now < kill + 256) d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Result);
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Freeze);
    EXPECT_EQ(d.duel().round, 2u);
    // The deadline is the current tick, so Freeze is still entered and seen for one step, and the
    // fight starts in the next.
    EXPECT_EQ(d.duel().deadline, kill + 256);  // no freeze after round 1
    EXPECT_EQ(d.snapshots[1].players[1].weapon.health, 10000);
    // The same weapon again: no equip cue after round 1.
    EXPECT_TRUE(d.last_of<CueEvent>().empty());
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Fight);
    const std::uint64_t fight2 = d.now - 1;

    // 700 steps leave room for the 640 ticks of the fight.
    EXPECT_TRUE(d.step_until([&] { return d.duel().phase == DuelPhase::Result; }, 700));
    EXPECT_EQ(d.duel().last_result.reason, DuelEndReason::Timeout);
    EXPECT_EQ(d.duel().last_result.winner, 0);
    EXPECT_EQ(d.duel().last_result.round, 2u);
    EXPECT_EQ(d.duel().last_result.duration, 640u);
    // A round that times out shows its result for 384 ticks, longer than the 256 ticks after a
    // kill, which already include the death phase.
    EXPECT_EQ(d.duel().deadline, fight2 + 640 + 384);  // resultSeconds 3
    // The round limit is reached here, but the room completes only when the result of the last
    // round has been shown.
    EXPECT_FALSE(d.room().is_complete());
    EXPECT_TRUE(d.step_until([&] { return d.room().is_complete(); }, 400));
    EXPECT_EQ(d.now - 1, fight2 + 640 + 384);
    EXPECT_EQ(d.duel().score, (std::array<std::uint32_t, 2>{1, 0}));
    EXPECT_EQ(d.duel().round, 2u);
    EXPECT_EQ(d.duel().deadline, 0u);
    // Nothing changes any more.
    const DuelState done = d.duel();
    // Complete is final: neither further ticks nor a close may alter any part of the duel state.
    d.steps(5);
    d.room().close(d.now);
    EXPECT_EQ(d.duel(), done);
}

TEST(DuelRound, ARoundTimingFreezeOfZeroRemovesTheFirstFreeze) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, 0));
    d.start_duel();
    EXPECT_EQ(d.duel().phase, DuelPhase::Freeze);
    // A freeze of zero ticks ends in the tick it began in, yet the phase still lasts one step.
    // That is why start_duel leaves the room in Freeze and one more step is needed.
    EXPECT_EQ(d.duel().deadline, d.now - 1);
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Fight);
}

TEST(DuelRound, SidesAreSwappedEveryOtherRoundWithoutAPlayerSide) {
    DuelScene scene = lane_scene("lane", kOpenLaneX);
    // Without a fixed player side the room decides which seat attacks.
    scene.player_side.reset();
    RoomDriver d(duel_room(box_map(), holder({scene}), "raider", 0, 0));
    d.start_duel();
    std::vector<std::uint8_t> attacker;
    for (int round = 0; round < 4; ++round) {
        attacker.push_back(d.snapshots[0].duel->viewer_attacker);
        EXPECT_NE(d.snapshots[0].duel->viewer_attacker, d.snapshots[1].duel->viewer_attacker);
        // The attacker spawns in the attacker area.
        const std::size_t seat = attacker.back() != 0 ? 0 : 1;
        // The lane puts the attacker at z 0 and the defender at z -10, so z alone shows who got
        // which area.
        EXPECT_DOUBLE_EQ(d.states[seat].movement.position.z, 0.0);
        d.act(0, 4);
        d.act(1, 4);
        // The duel counts rounds from 1: at loop index 0 round 1 is running and the wait is for
        // round 2.
        ASSERT_TRUE(d.step_until([&] { return d.duel().round == static_cast<std::uint32_t>(round + 2); }, 400));
    }
    // Compared in pairs only: the sides must change from round 1 to 2 and from 3 to 4. Nothing is
    // required from round 2 to 3.
    EXPECT_NE(attacker[0], attacker[1]);
    EXPECT_NE(attacker[2], attacker[3]);
}

TEST(DuelRound, SkipsEndTheRoundWhenBothSeatsOrASoloSeatZeroAsk) {
    struct Case {
        bool solo;
        std::vector<std::size_t> seats;
        bool skipped;
    };
    // In a normal duel one vote is not enough, from either seat. In solo the vote of seat 0
    // decides alone and that of seat 1 does not count.
    const std::vector<Case> cases = {
        {false, {0, 1}, true}, {false, {0}, false}, {false, {1}, false}, {true, {0}, true}, {true, {1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "solo " << c.solo << " seats " << c.seats.size());
        // The freeze is not overridden, so the round is still in Freeze when the votes are handled
        // and a refused skip is plain to see.
        RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, std::nullopt));
        d.room().set_solo(c.solo);
        d.start_duel();
        ASSERT_EQ(d.duel().phase, DuelPhase::Freeze);
        for (std::size_t seat : c.seats) d.act(seat, 4);
        const std::uint64_t at = d.now;
        d.step();
        if (c.skipped) {
            EXPECT_EQ(d.duel().phase, DuelPhase::Result);
            EXPECT_EQ(d.duel().last_result.reason, DuelEndReason::Skipped);
            EXPECT_EQ(d.duel().last_result.winner, 0);
            // A skipped round shows its result for 256 ticks, counted from the step that acted on
            // the votes.
            EXPECT_EQ(d.duel().deadline, at + 256);
            // The votes are used up by the skip, so they cannot end the next round too. A vote
            // that was not enough stays in the mask, as the other branch checks.
            EXPECT_EQ(d.duel().skip_mask, 0);
        } else {
            EXPECT_EQ(d.duel().phase, DuelPhase::Freeze);
            EXPECT_NE(d.duel().skip_mask, 0);
        }
    }
}

// Rounds skipped one after another: the scene ids in play order.
std::vector<std::string> play_rounds(RoomDriver& d, int rounds) {
    // Each id is read before its round is skipped. On return one more round has already started,
    // which is not in the list; its scene comes first in the next call. The 400 steps cover the
    // 256 ticks of each skipped result.
    std::vector<std::string> ids;
    for (int i = 0; i < rounds; ++i) {
        ids.emplace_back(d.room().scene_id());
        d.act(0, 4);
        d.act(1, 4);
        const std::uint32_t next = d.duel().round + 1;
        EXPECT_TRUE(d.step_until([&] { return d.duel().round == next; }, 400));
    }
    return ids;
}

TEST(DuelRound, TheDeckPlaysEverySceneOncePerPassAndNeverTheSameTwiceInARow) {
    std::vector<DuelScene> scenes;
    // The scenes differ only in their ids, since the order of play is all that matters here.
    for (const char* id : {"a", "b", "c"}) scenes.push_back(lane_scene(id, kOpenLaneX));
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
        SCOPED_TRACE(seed);
        RoomDriver d(duel_room(box_map(), holder(scenes), "raider", 0, 0, {}, {}, seed));
        d.start_duel();
        // Nine rounds are three passes over three scenes: ids 0 to 2, 3 to 5 and 6 to 8.
        const std::vector<std::string> ids = play_rounds(d, 9);
        for (std::size_t pass = 0; pass < 3; ++pass) {
            std::set<std::string> seen(ids.begin() + 3 * pass, ids.begin() + 3 * pass + 3);
            EXPECT_EQ(seen.size(), 3u);
        }
        // This also covers the border between passes: ids 2 and 3, for example, belong to
        // different passes and must still differ.
        for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_NE(ids[i], ids[i - 1]);
    }
}

TEST(DuelRound, AOneSceneListRepeatsItsScene) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("only", kOpenLaneX)}), "raider", 0, 0));
    d.start_duel();
    // With a single scene the rule against repeats has to give way, or no round could follow the
    // first.
    EXPECT_EQ(play_rounds(d, 3), (std::vector<std::string>{"only", "only", "only"}));
}

TEST(DuelRound, TheDeckFollowsAReplacedSceneList) {
    std::vector<DuelScene> scenes;
    for (const char* id : {"a", "b", "c", "d"}) scenes.push_back(lane_scene(id, kOpenLaneX));
    // The test keeps this pointer to the holder it gives the room, so it can replace the list
    // while the duel runs.
    auto lists = holder(scenes);
    RoomDriver d(duel_room(box_map(), lists, "raider", 0, 0));
    d.start_duel();
    const std::string first(d.room().scene_id());

    // A new revision adds "e" and drops every scene not yet played but one.
    std::vector<DuelScene> next = {lane_scene(first, kOpenLaneX), lane_scene("e", kOpenLaneX)};
    std::string kept;
    for (const char* id : {"a", "b", "c", "d"}) {
        if (id != first && kept.empty()) {
            kept = id;
            next.push_back(lane_scene(id, kOpenLaneX));
        }
    }
    auto list = std::make_shared<DuelSceneList>();
    list->revision = 2;
    list->scenes = next;
    // The new list is swapped in as a separate object; the old one is not altered.
    lists->current = list;

    // Three rounds finish the pass that was running during the swap. A dropped scene must not
    // appear in it, and the new scene joins it at once.
    const std::vector<std::string> ids = play_rounds(d, 3);
    EXPECT_EQ(ids[0], first);
    // The rest of the pass is "e" and the one kept scene, in some order.
    EXPECT_EQ((std::set<std::string>{ids[1], ids[2]}), (std::set<std::string>{"e", kept}));
    // The next pass is over the new list.
    const std::vector<std::string> later = play_rounds(d, 3);
    EXPECT_EQ(std::set<std::string>(later.begin(), later.end()), (std::set<std::string>{first, "e", kept}));
}

TEST(DuelRound, PauseAndResumeShiftTimersAndSmokes) {
    DuelScene scene = lane_scene("smoky", kOpenLaneX, 10.0, 1000);
    scene.smokes.push_back(DuelSmoke{0, kOpenLaneX + 5, 1.0, -5.0, 2.0});
    RoomDriver d(duel_room(box_map(), holder({scene}), "raider", 0, 0));
    d.start_duel();
    // Ticks 1 and 2 belong to start_duel; this is tick 3, the first of the fight, so the deadline
    // checked below is 1003.
    d.step();
    ASSERT_EQ(d.duel().phase, DuelPhase::Fight);
    const std::uint64_t end = d.duel().deadline;
    ASSERT_EQ(d.duel().smokes.size(), 1u);
    const std::uint32_t smoke_start = d.duel().smokes[0].start_tick;
    // The round started at tick 2, so the smoke is due at tick 258.
    EXPECT_EQ(smoke_start, d.now - 2 + 256);  // the round started a tick before the fight

    while (d.now < end - 100) d.step();
    // This is tick 903, with 100 ticks of the fight left. The pause acts at once, without a step.
    const std::uint64_t paused_at = d.now;
    d.act(0, 2);
    EXPECT_EQ(d.duel().phase, DuelPhase::Paused);
    EXPECT_EQ(d.duel().paused, 1);
    // While paused no timer runs, which a deadline of 0 expresses. The 1000 steps below would
    // otherwise have ended the round.
    EXPECT_EQ(d.duel().deadline, 0u);
    d.steps(1000);
    EXPECT_EQ(d.duel().phase, DuelPhase::Paused);
    d.act(1, 3);  // only seat 0 resumes
    EXPECT_EQ(d.duel().deadline, 0u);
    const std::uint64_t resumed_at = d.now;
    d.act(0, 3);
    // Resuming starts a countdown of 384 ticks, and the phase remains Paused until it is over.
    EXPECT_EQ(d.duel().deadline, resumed_at + 384);
    while (d.now < resumed_at + 384) d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Paused);
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Fight);
    EXPECT_EQ(d.duel().paused, 0);
    // The countdown belongs to the shift: 1903 + 384 - 903 is 1384. The fight deadline moves from
    // 1003 to 2387 and the smoke from 258 to 1642, so both keep their distance to the fight.
    const std::uint64_t shift = resumed_at + 384 - paused_at;
    EXPECT_EQ(d.duel().deadline, resumed_at + 384 + 100);
    EXPECT_EQ(d.duel().smokes[0].start_tick, smoke_start + shift);
    EXPECT_TRUE(d.step_until([&] { return d.duel().phase == DuelPhase::Result; }, 200));
    EXPECT_EQ(d.now - 1, resumed_at + 384 + 100);
    EXPECT_EQ(d.duel().last_result.duration, 1000u);  // the pause does not count
}

TEST(DuelRound, ResetAbandonsTheRoundAndWaits) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, 0));
    d.start_duel();
    d.steps(20);
    ASSERT_EQ(d.duel().phase, DuelPhase::Fight);
    d.room().reset(d.now);
    // The reset acts at once, before any step, and leaves no timer running.
    EXPECT_EQ(d.duel().phase, DuelPhase::Waiting);
    EXPECT_EQ(d.duel().last_result.round, 1u);
    EXPECT_EQ(d.duel().last_result.reason, DuelEndReason::Abandoned);
    EXPECT_EQ(d.duel().last_result.winner, 0);
    EXPECT_EQ(d.duel().deadline, 0u);
    // The players come back: a new map confirmation, then round 2.
    d.step();
    EXPECT_EQ(d.duel().phase, DuelPhase::Loading);
    d.ready();
    d.step();
    // The round count goes on after a reset; the abandoned round 1 is not played again.
    EXPECT_EQ(d.duel().round, 2u);
    EXPECT_EQ(d.duel().phase, DuelPhase::Freeze);
}

TEST(DuelRound, AnEmptySeatOrANewPlayerEndsARunningDuel) {
    // Variant 0 empties seat 1, variant 1 puts a player with another id on it. Either ends the
    // duel in the next step, without going back to Waiting.
    for (int variant = 0; variant < 2; ++variant) {
        RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, 0));
        d.start_duel();
        d.steps(5);
        if (variant == 0) {
            d.inputs[1].player_id = 0;
        } else {
            d.inputs[1].player_id = 99;
        }
        d.step();
        EXPECT_TRUE(d.room().is_complete());
        EXPECT_EQ(d.duel().last_result.reason, DuelEndReason::Abandoned);
        if (variant == 0) {
            EXPECT_EQ(d.states[1].player_id, 0u);
        }
    }
}

TEST(DuelRound, ASeatAloneWaits) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)})));
    d.inputs[1].player_id = 0;
    d.steps(10);
    EXPECT_EQ(d.duel().phase, DuelPhase::Waiting);
    // A missing player completes the room only once a duel is running. Before that the room just
    // waits for the second seat.
    EXPECT_FALSE(d.room().is_complete());
}

TEST(DuelRound, RoundsOnTheSampleMapSpawnInsideTheirAreas) {
    auto lists = std::make_shared<DuelSceneLists>();
    lists->current = atrium_scenes();
    // With an empty list the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(lists->current->scenes.empty());
    RoomDriver d(duel_room(atrium(), lists, "random-end", 0, 0));
    d.start_duel();
    const double r = movement_rules().capsule.radius;
    // One round for each scene is exactly one pass of the deck, so each scene of the list has its
    // turn.
    for (std::size_t round = 0; round < lists->current->scenes.size(); ++round) {
        const DuelScene* scene = nullptr;
        for (const DuelScene& s : lists->current->scenes) {
            if (s.id == d.room().scene_id()) scene = &s;
        }
        // Null would mean that the room plays a scene that is not in the list.
        ASSERT_NE(scene, nullptr);
        const std::size_t attacker = d.snapshots[0].duel->viewer_attacker != 0 ? 0 : 1;
        for (std::size_t seat = 0; seat < 2; ++seat) {
            const DuelSpawnArea& area = seat == attacker ? scene->attacker : scene->defender;
            const sim::MovementState& m = d.states[seat].movement;
            EXPECT_EQ(m.on_ground, 1);
            // Positions may lie outside the area by up to the capsule radius. The yaw checks below
            // allow no such margin.
            EXPECT_GE(m.position.x, area.min.x - r);
            EXPECT_LE(m.position.x, area.max.x + r);
            EXPECT_GE(m.position.z, area.min.z - r);
            EXPECT_LE(m.position.z, area.max.z + r);
            EXPECT_GE(m.yaw, area.yaw_min);
            EXPECT_LE(m.yaw, area.yaw_max);
            // The random weapon of the "End" loadout, the same for both.
            EXPECT_EQ(d.snapshots[seat].duel->own_weapon, d.duel().own_weapon);
            // The hint lies within 4.5 m of the opponent's spawn.
            const auto& hint = d.snapshots[seat].duel->hint_point_mm;
            const sim::Vec3& other = d.states[1 - seat].movement.position;
            // The hint is in whole millimetres and holds x and z only, so it is divided by 1000
            // and height is left out. The extra 1e-3 is one millimetre for rounding.
            EXPECT_LE(std::hypot(hint[0] / 1000.0 - other.x, hint[1] / 1000.0 - other.z), 4.5 + 1e-3);
        }
        d.act(0, 4);
        d.act(1, 4);
        const std::uint32_t next = d.duel().round + 1;
        ASSERT_TRUE(d.step_until([&] { return d.duel().round == next; }, 400));
    }
}

}  // namespace
}  // namespace qz::net::duel_test
