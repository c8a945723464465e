// Room life: the event queue, the state events, result collection,
// finishing, new simulations and vacated seats.
#include "net/rooms/room.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/net/rooms/rooms_harness.h"

namespace qz::test {
namespace {

using net::DuelPhase;
using net::GameEvent;

// The default seat 0 gives a body that push_event accepts. Passing 2, a seat beyond the room's
// two, gives one it refuses.
net::ShotEvent shot(std::uint8_t shooter = 0) {
    net::ShotEvent event;
    event.shot_id = 1;
    event.shooter_seat = shooter;
    event.weapon_slot = 1;
    return event;
}

net::CueEvent cue(std::uint8_t seat) {
    net::CueEvent event;
    event.seat = seat;
    return event;
}

// The result is the position of the body's type in the variant, so the bare numbers below depend
// on the order of its alternatives: 3 is a phase, 4 a pause, 5 a skip and 6 a flag. Reordering
// them breaks those expectations.
std::size_t type_of(const GameEvent& event) { return event.body.index(); }

// A shot pushed at 100 ends at 100 + 32 = 132 and a cue pushed at 102 ends at 134, while a phase
// event has no end and keeps 0. The generation is the room's own at the time of the push, so it
// has to be set first.
TEST(RoomEvents, StartAndEndTicksGenerationAndSequence) {
    RoomsHarness h;
    net::Room& room = *h.make_room().room;
    room.generation = 3;
    EXPECT_TRUE(room.push_event(100, shot()));
    EXPECT_TRUE(room.push_event(101, net::PhaseEvent{2}));
    EXPECT_TRUE(room.push_event(102, cue(1)));
    ASSERT_EQ(room.events.size(), 3u);
    EXPECT_EQ(room.events[0].sequence, 1u);
    EXPECT_EQ(room.events[0].start_tick, 100u);
    EXPECT_EQ(room.events[0].end_tick, 132u);
    EXPECT_EQ(room.events[1].end_tick, 0u);
    EXPECT_EQ(room.events[2].end_tick, 134u);
    EXPECT_EQ(room.events[2].generation, 3u);
    // The counter holds the last number given out, not the next one, so it equals the sequence of
    // the newest event.
    EXPECT_EQ(room.event_sequence, 3u);
}

TEST(RoomEvents, TheSixtyFifthDropsTheFirst) {
    RoomsHarness h;
    net::Room& room = *h.make_room().room;
    // All pushes share tick 5, so it is the count and not the age that drops an event. After 65
    // pushes the queue holds sequences 2 to 65.
    for (int i = 0; i < 65; ++i) room.push_event(5, net::PauseEvent{static_cast<std::uint8_t>(i % 2)});
    ASSERT_EQ(room.events.size(), 64u);
    EXPECT_EQ(room.events.front().sequence, 2u);
    EXPECT_EQ(room.events.back().sequence, 65u);
}

// The body is checked before a sequence number is taken. If a refused event used one up, the phase
// event pushed at 3 would get 4 instead of 2, and a receiver counting sequences would see a hole.
TEST(RoomEvents, ABodyTheReceiverWouldRefuseIsNeverQueued) {
    RoomsHarness h;
    net::Room& room = *h.make_room().room;
    room.push_event(1, net::PhaseEvent{1});
    net::DamageEvent bad;
    bad.attacker_seat = 0;
    bad.victim_seat = 0;  // not the other seat
    EXPECT_FALSE(room.push_event(2, bad));
    EXPECT_FALSE(room.push_event(2, shot(2)));
    EXPECT_TRUE(room.push_event(3, net::PhaseEvent{2}));
    ASSERT_EQ(room.events.size(), 2u);
    EXPECT_EQ(room.events[1].sequence, 2u);  // no gap left behind
}

// The member order matters: made is built from h, and room and state refer into what made points
// to. The state is the simulation's live one, so a test writes to it and then calls
// emit_state_events to have the change noticed.
class StateEvents : public ::testing::Test {
protected:
    RoomsHarness h;
    RoomsHarness::Made made = h.make_room();
    net::Room& room = *made.room;
    net::DuelState& state = *made.sim->state;

    // New events are found by the growth of the queue, which works only below its limit of 64. At
    // the limit each push drops an older event, the size stays the same and this would return
    // nothing.
    std::vector<std::size_t> emitted_types(std::uint64_t now) {
        const std::size_t before = room.events.size();
        room.emit_state_events(now);
        std::vector<std::size_t> types;
        for (std::size_t i = before; i < room.events.size(); ++i) types.push_back(type_of(room.events[i]));
        return types;
    }
};

TEST_F(StateEvents, UnchangedStateMakesNothing) {
    // The first call brings the room's marks level with the state, and clearing removes whatever
    // it queued, so the second call compares two equal states.
    room.emit_state_events(1);
    room.events.clear();
    EXPECT_TRUE(emitted_types(2).empty());
}

// The generation is raised before the event is pushed, so the phase event already carries the new
// number. Pushed first, it would belong to the round that has just ended.
TEST_F(StateEvents, ANewRoundInTheSamePhaseIsAPhaseEventAndANewGeneration) {
    state.phase = DuelPhase::Freeze;
    state.round = 1;
    room.emit_state_events(1);
    const std::uint32_t generation = room.generation;
    state.round = 2;
    EXPECT_EQ(emitted_types(2), std::vector<std::size_t>{3});
    EXPECT_EQ(std::get<net::PhaseEvent>(room.events.back().body).phase, 2);
    EXPECT_EQ(room.generation, generation + 1);
    EXPECT_EQ(room.events.back().generation, generation + 1);
}

// Going from 0 to 4 takes over the number and the map name but leaves the generation alone, since
// there was no earlier map to replace. Going from 4 to 5 raises it by one.
TEST_F(StateEvents, MapGenerationFromZeroIsNoNewGenerationBetweenValuesItIs) {
    state.map_generation = 0;
    room.emit_state_events(1);
    const std::uint32_t generation = room.generation;
    state.map_generation = 4;
    state.map = "bonsai";
    room.emit_state_events(2);
    EXPECT_EQ(room.generation, generation);
    EXPECT_EQ(room.map_generation, 4u);
    EXPECT_EQ(room.map, "bonsai");
    state.map_generation = 5;
    room.emit_state_events(3);
    EXPECT_EQ(room.generation, generation + 1);
    EXPECT_EQ(room.map_generation, 5u);
    state.map.clear();  // an empty name keeps the room's map
    room.emit_state_events(4);
    EXPECT_EQ(room.map, "bonsai");
}

TEST_F(StateEvents, PauseSkipAndFlagInThisOrderWithTheSceneId) {
    room.emit_state_events(1);
    state.paused = 1;
    state.skip_mask = 2;
    state.flagged_mask = 1;
    // The scene belongs to the simulation and not to the duel state, and it is read when the flag
    // event is made.
    made.sim->scene = "north-gate";
    EXPECT_EQ(emitted_types(2), (std::vector<std::size_t>{4, 5, 6}));
    const auto& flag = std::get<net::FlagEvent>(room.events.back().body);
    EXPECT_EQ(flag.flagged_mask, 1);
    EXPECT_EQ(flag.scene_id, "north-gate");
}

// Room::emit_state_events as it was when the room kept a whole copy of the
// duel state: the reference the marks must follow event for event.
struct ReferenceStateEvents {
    net::DuelState previous_duel_state;
    std::uint32_t generation = 0;
    std::uint32_t map_generation = 0;
    std::string map;
    // This list has no limit, unlike the room's queue, so it keeps the full history for the
    // comparison at the end.
    std::vector<net::GameEventBody> pushed;

    // Three things happen in a fixed order: the generation and map are brought up to date, the
    // changed fields become events in the order phase, pause, skip, flag, and last the state is
    // kept for the next call.
    void emit(const net::DuelState& d, std::string_view scene_id) {
        // This is a reference and not a copy, so previous_duel_state must stay untouched until the
        // last line. Assigned earlier, it would make every comparison below find the state equal
        // to itself.
        const net::DuelState& previous = previous_duel_state;
        // A round and a map that change together raise the generation once. The previous map
        // number may be 0 again later: in the run 2, 0, 1 the step to 0 raises the generation and
        // the step to 1 does not.
        if (d.round != previous.round ||
            (previous.map_generation != 0 && d.map_generation != previous.map_generation)) {
            ++generation;
        }
        // A zero leaves the last known number in place, so map_generation can differ from the one
        // in previous_duel_state.
        if (d.map_generation != 0) map_generation = d.map_generation;
        if (!d.map.empty() && d.map != map) map = d.map;
        // A phase and a round that change in the same tick still make a single phase event.
        if (d.phase != previous.phase || d.round != previous.round) {
            pushed.emplace_back(net::PhaseEvent{static_cast<std::uint8_t>(d.phase)});
        }
        if (d.paused != previous.paused) pushed.emplace_back(net::PauseEvent{d.paused});
        if (d.skip_mask != previous.skip_mask) pushed.emplace_back(net::SkipEvent{d.skip_mask});
        // A new scene alone makes no event; its name travels with the next change of the flags.
        if (d.flagged_mask != previous.flagged_mask) {
            pushed.emplace_back(net::FlagEvent{d.flagged_mask, std::string(scene_id)});
        }
        previous_duel_state = d;
    }
};

// The seed is fixed, so a failure comes back at the same tick. Room and reference see the same
// state each tick, and both the bodies and the values kept between ticks must agree.
TEST_F(StateEvents, RandomStatesMakeTheEventsAndGenerationsOfTheWholeCopy) {
    std::mt19937 rng(77);
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    ReferenceStateEvents reference;
    // The reference starts with an empty map name, but the room already has one. Without this copy
    // the two would differ until the first named map.
    reference.map = room.map;
    std::vector<net::GameEventBody> made_bodies;
    for (std::uint64_t now = 1; now <= 4'000; ++now) {
        // Mostly unchanged ticks, as in play, with every field changing now and then.
        if (pick(3) == 0) state.phase = static_cast<DuelPhase>(pick(8));
        if (pick(5) == 0) state.round = pick(4);
        // With just the values 0, 1 and 2, moves to and from zero come up often, which is where
        // the generation rule is easiest to get wrong.
        if (pick(5) == 0) state.map_generation = pick(3);
        if (pick(7) == 0) state.paused = static_cast<std::uint8_t>(pick(2));
        if (pick(7) == 0) state.skip_mask = static_cast<std::uint8_t>(pick(4));
        if (pick(7) == 0) state.flagged_mask = static_cast<std::uint8_t>(pick(4));
        if (pick(9) == 0) state.map = pick(2) == 0 ? std::string() : std::string(pick(2) == 0 ? "bonsai" : "atrium");
        if (pick(9) == 0) made.sim->scene = pick(2) == 0 ? "scene-a" : "scene-b";
        if (pick(11) == 0) state.deadline = now;  // fields that make no event
        if (pick(11) == 0) state.score[pick(2)] = pick(9);
        // New events are counted by sequence because the size of a full queue stays at 64. A call
        // makes at most four, so the queue cannot have dropped any of them yet.
        const std::uint64_t sequence_before = room.event_sequence;
        room.emit_state_events(now);
        reference.emit(state, made.sim->scene);
        // The queue drops its oldest at 64: the new ones are its last.
        const auto made_now = static_cast<std::size_t>(room.event_sequence - sequence_before);
        for (std::size_t i = room.events.size() - made_now; i < room.events.size(); ++i) {
            made_bodies.push_back(room.events[i].body);
        }
        ASSERT_EQ(room.generation, reference.generation) << now;
        ASSERT_EQ(room.map_generation, reference.map_generation) << now;
        ASSERT_EQ(room.map, reference.map) << now;
        ASSERT_EQ(room.previous_duel_state, net::duel_state_marks(reference.previous_duel_state)) << now;
    }
    // Equal lengths are asserted first because the loop below indexes both lists.
    ASSERT_EQ(made_bodies.size(), reference.pushed.size());
    // This guards against a run in which hardly anything changed and the comparison proved little.
    EXPECT_GT(made_bodies.size(), 1'000u);
    for (std::size_t i = 0; i < made_bodies.size(); ++i) EXPECT_EQ(made_bodies[i], reference.pushed[i]) << i;
}

// Both calls have to cope with a simulation that has no duel state: the first queues nothing and
// the second returns false.
TEST(StateEventsPractice, ARoomWithoutDuelStateMakesNone) {
    RoomsHarness h;
    net::Room& room = *h.make_room(false).room;
    room.emit_state_events(1);
    EXPECT_TRUE(room.events.empty());
    EXPECT_FALSE(room.collect_results(nullptr));
}

class Results : public StateEvents {
protected:
    // This only writes the result into the state, where it stays visible on later ticks until it
    // is overwritten. The result's map and scene are left as they were.
    void end_round(std::uint32_t round, std::uint8_t winner, net::DuelEndReason reason = net::DuelEndReason::Timeout) {
        state.last_result.round = round;
        state.last_result.winner = winner;
        state.last_result.reason = reason;
    }
};

// The hook is told when a round is taken into the list. Round 1 was taken with no hook, so the
// later steps find it known and stay silent; round 2 is taken by step 7, and step 8 adds nothing.
TEST_F(Results, TheSameRoundIsCollectedOnceHoweverOftenCollectionRuns) {
    end_round(1, 1);
    EXPECT_TRUE(room.collect_results(nullptr));
    EXPECT_FALSE(room.collect_results(nullptr));
    h.step(5);
    h.step(6);
    EXPECT_EQ(room.results.size(), 1u);
    EXPECT_TRUE(h.collected.empty());  // collected above without the hook
    end_round(2, 2);
    h.step(7);
    h.step(8);
    ASSERT_EQ(room.results.size(), 2u);
    EXPECT_EQ(room.results[1].round, 2u);
    ASSERT_EQ(h.collected.size(), 1u);
    EXPECT_EQ(h.collected[0].room_id, room.id);
    EXPECT_EQ(h.collected[0].map, "atrium");  // the result names none
    EXPECT_EQ(h.collected[0].result.round, 2u);
}

// Winners 1 and 2 give each seat one win and one loss, and winner 0 gives both a draw, hence 1, 1,
// 1. The skipped and the abandoned round leave the tallies alone but are still kept and still
// reach the hook.
TEST_F(Results, TalliesCountWinsLossesAndDrawsButNotSkipsOrAborts) {
    end_round(1, 1);
    room.collect_results(h.impl().on_duel_state);
    end_round(2, 2);
    room.collect_results(h.impl().on_duel_state);
    end_round(3, 0);
    room.collect_results(h.impl().on_duel_state);
    end_round(4, 1, net::DuelEndReason::Skipped);
    room.collect_results(h.impl().on_duel_state);
    end_round(5, 2, net::DuelEndReason::Abandoned);
    state.last_result.map = "bonsai";
    state.last_result.scene = "s5";
    room.collect_results(h.impl().on_duel_state);
    EXPECT_EQ(room.results_per_seat[0], (net::SeatTally{1, 1, 1}));
    EXPECT_EQ(room.results_per_seat[1], (net::SeatTally{1, 1, 1}));
    EXPECT_EQ(room.results.size(), 5u);
    ASSERT_EQ(h.collected.size(), 5u);
    EXPECT_EQ(h.collected[4].map, "bonsai");
    EXPECT_EQ(h.collected[4].scene, "s5");
}

// A pod keeps the result in its own list, as the size of 1 shows, and just leaves the hook out.
TEST_F(Results, APodTellsNoHookAndAnOlderRoundIsIgnored) {
    room.pod = true;
    end_round(3, 1);
    room.collect_results(h.impl().on_duel_state);
    EXPECT_TRUE(h.collected.empty());
    end_round(2, 1);  // a result older than the last kept one
    EXPECT_FALSE(room.collect_results(h.impl().on_duel_state));
    EXPECT_EQ(room.results.size(), 1u);
}

// Room::collect_results's check as it was, on the list itself: the
// reference the kept round must follow.
bool reference_collects(const std::vector<net::DuelResult>& results, const net::DuelResult& result) {
    if (result.round == 0) return false;
    // The round must be strictly higher than the last one kept, which turns away repeats as well
    // as older rounds.
    return results.empty() || results.back().round < result.round;
}

TEST_F(Results, RandomRoundsAreCollectedAsTheListItselfWouldSay) {
    std::mt19937 rng(5);
    std::vector<net::DuelResult> reference;
    // The fixture's state belongs to the first simulation, which the room gives up at the first
    // swap. From then on results must be written through this pointer.
    net::DuelState* shown = &state;
    for (int step = 0; step < 3'000; ++step) {
        if (rng() % 97 == 0) {
            // A new simulation starts the list afresh.
            auto next = std::make_unique<FakeRoomSimulation>(true);
            // The address is taken before the move. Moving the unique_ptr hands over ownership but
            // leaves the simulation where it is, so the pointer stays good.
            shown = &*next->state;
            room.set_simulation(std::move(next));
            reference.clear();
        }
        // Rounds run from 0 to 39, so the kept round soon gets close to 39 and nearly everything
        // is refused. The swaps, about one in 97 steps, let it start low again.
        shown->last_result.round = static_cast<std::uint32_t>(rng() % 40);
        shown->last_result.winner = static_cast<std::uint8_t>(rng() % 3);
        const bool expected = reference_collects(reference, shown->last_result);
        if (expected) reference.push_back(shown->last_result);
        ASSERT_EQ(room.collect_results(nullptr), expected) << step;
        ASSERT_EQ(room.results, reference) << step;
        ASSERT_EQ(room.last_result_round, reference.empty() ? 0u : reference.back().round) << step;
    }
}

// The first call fixes the tick at 50, closes the simulation and clears both deadlines. The second
// must not move the tick or close again.
TEST(RoomFinish, FinishingTwiceClosesOnce) {
    RoomsHarness h;
    auto made = h.make_room(true, {}, 0);
    made.room->finish(50);
    made.room->finish(60);
    EXPECT_EQ(made.sim->closes, 1);
    EXPECT_EQ(made.room->finished_tick, 50u);
    EXPECT_FALSE(made.room->join_deadline.has_value());
    EXPECT_FALSE(made.room->reconnect_deadline.has_value());
}

TEST(RoomSimulationSwap, GenerationAndMapGenerationRiseAndTheOldRoundIsForgotten) {
    RoomsHarness h;
    auto made = h.make_room(true, {}, 0);
    net::Room& room = *made.room;
    EXPECT_EQ(room.generation, 0u);  // the first simulation raises none
    room.push_event(1, net::PhaseEvent{1});
    made.sim->state->last_result.round = 1;
    room.collect_results(nullptr);
    room.hitbox_history.store(1, net::HitboxFrame{});
    // The mark is set by hand so that the reset to default marks after the swap can be seen.
    room.previous_duel_state.round = 9;

    room.set_simulation(std::make_unique<FakeRoomSimulation>(true));
    EXPECT_EQ(room.generation, 1u);
    EXPECT_EQ(room.map_generation, 2u);
    EXPECT_TRUE(room.results.empty());
    EXPECT_EQ(room.previous_duel_state, net::DuelStateMarks{});
    EXPECT_EQ(room.events.size(), 1u);  // events carry on
    // The sequence is not restarted either, so an event after the swap cannot reuse a number that
    // a client has already seen.
    EXPECT_EQ(room.event_sequence, 1u);
}

TEST(RoomSeats, VacatingSeatsSetsEmptySinceOnceNoHumanIsLeft) {
    RoomsHarness h;
    auto made = h.make_room(true, {}, 0);
    net::Room& room = *made.room;
    auto a = h.connect(peer(1), room, 10, net::PlayerProfile{{"p", "s", "m", ""}});
    auto b = h.connect(peer(2), room, 11);
    ASSERT_TRUE(a && b);
    // The count is taken after both players have joined, so events made by joining do not disturb
    // the comparison.
    const std::uint64_t events = room.event_sequence;

    h.impl().disconnect_seat(room, 0, 20);
    EXPECT_FALSE(room.seats[0].occupied());
    EXPECT_EQ(room.profiles[0], net::PlayerProfile{});
    EXPECT_EQ(room.event_sequence, events);  // no event for the emptied profile
    EXPECT_FALSE(room.empty_since.has_value());
    EXPECT_EQ(room.emptied_tick, 0u);
    EXPECT_EQ(h.rooms.session_count(), 1u);

    // Only now are both seats free, so the tick of this second departure, 30, is recorded and not
    // the 20 of the first.
    h.impl().disconnect_seat(room, 1, 30);
    EXPECT_EQ(room.empty_since, 30u);
    EXPECT_EQ(room.emptied_tick, 30u);
    EXPECT_EQ(h.rooms.session_count(), 0u);
    // A default seat again: ping unknown, snapshots from sequence 2.
    EXPECT_EQ(room.seats[1].ping, -1);
    EXPECT_EQ(room.seats[1].next_snapshot_sequence, 2u);
}

TEST(RoomSeats, ProfileEventsForEveryOccupiedSeat) {
    RoomsHarness h;
    auto made = h.make_room(true, {}, 0);
    auto a = h.connect(peer(1), *made.room, 1, net::PlayerProfile{{"a", "", "", ""}});
    ASSERT_TRUE(a);
    // Events left from the join are cleared, so the one counted below comes from the direct call.
    // The free seat 1 gets none.
    made.room->events.clear();
    h.impl().emit_profile_events(*made.room, 9);
    ASSERT_EQ(made.room->events.size(), 1u);
    const auto& event = std::get<net::ProfileEvent>(made.room->events[0].body);
    EXPECT_EQ(event.seat, 0);
    EXPECT_EQ(event.profile.strings[0], "a");
}

}  // namespace
}  // namespace qz::test
