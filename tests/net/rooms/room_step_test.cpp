// Rooms::step: time-outs and deadlines, inputs, shots, events and snapshots.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "net/datagram_seal.h"
#include "net/hitbox_history.h"
#include "net/wire/message_kind.h"
#include "tests/net/rooms/rooms_harness.h"
#include "tests/support/debug_capture.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::MessageKind;

// The room and clients start out null: a test calls make first and then connects. Time is passed
// in by hand, so nothing moves until a packet is delivered or the harness steps.
class Step : public ::testing::Test {
protected:
    // Seats follow the order of connecting, so a holds seat 0 and b seat 1. A failed assertion
    // here leaves only this helper, and the calling test runs on.
    void join_both(std::uint64_t now = 100) {
        a = h.connect(peer(1), *room, now);
        b = h.connect(peer(2), *room, now);
        ASSERT_TRUE(a && b);
    }

    // The plain pointer is good only while the room exists. Tests that let the room be retired
    // copy its id first and look it up afterwards.
    void make(bool duel, const std::array<net::Bytes16, 2>& keys = {}) {
        made = h.make_room(duel, keys, 0);
        room = made.room;
    }

    // Both clients send a batch for `now` and take what the step sends.
    void tick(std::uint64_t now, std::int8_t move_a = 0, std::int8_t move_b = 0) {
        // Packets go in before the step so that the input for this tick is there when the
        // simulation asks for it. A batch acknowledges what the client was fed on earlier ticks,
        // so acknowledgements trail the snapshots by one tick.
        if (a) h.deliver(peer(1), a->moves(one_frame(now, move_a)), now);
        if (b) h.deliver(peer(2), b->moves(one_frame(now, move_b)), now);
        h.step(now);
        // Both clients read from this one list because taking the sent datagrams empties the
        // harness's store. A second call would leave b with nothing.
        const auto out = h.take_sent();
        if (a) h.feed(*a, peer(1), out);
        if (b) h.feed(*b, peer(2), out);
    }

    RoomsHarness h;
    RoomsHarness::Made made;
    net::Room* room = nullptr;
    std::unique_ptr<SessionClient> a;
    std::unique_ptr<SessionClient> b;
};

// Seat 0 was last heard at 100, so it stays through 739 and leaves at 100 + 640 = 740. The packet
// at 200 keeps seat 1 in. With no way back in, the duel ends at once: the simulation is closed and
// not reset.
TEST_F(Step, ASeatSilentFor640TicksTimesOutAndADuelRoomWithoutKeysFinishes) {
    make(true);
    join_both(100);
    h.deliver(peer(2), b->moves(one_frame(200)), 200);  // seat 1 last heard at 200
    h.step(739);
    EXPECT_TRUE(room->seats[0].occupied());
    h.step(740);
    EXPECT_FALSE(room->seats[0].occupied());
    EXPECT_TRUE(room->seats[1].occupied());
    EXPECT_EQ(room->finished_tick, 740u);
    EXPECT_EQ(made.sim->closes, 1);
    EXPECT_EQ(made.sim->resets, 0);
}

TEST_F(Step, WithSeatKeysATimeOutResetsTheRoundAndWaitsForAReconnect) {
    const net::Bytes16 key0 = id16(0x11);
    const net::Bytes16 key1 = id16(0x22);
    make(true, {key0, key1});
    // The ticket id is made from the seat's key and eight further bytes. Those bytes differ
    // between tickets, and the id used for the return below still leads to the same seat.
    a = h.connect_with(peer(1), h.ticket(*room, net::ticket_id_for_seat_key(key0, {1, 0, 0, 0, 0, 0, 0, 0})), 100);
    b = h.connect_with(peer(2), h.ticket(*room, net::ticket_id_for_seat_key(key1, {2, 0, 0, 0, 0, 0, 0, 0})), 100);
    ASSERT_TRUE(a && b);
    // With both seats taken no deadline runs, so the one found after the time-out was set by it.
    ASSERT_FALSE(room->deadline().has_value());
    room->hitbox_history.store(700, net::HitboxFrame{});
    // This input is for tick 745 but arrives at 700. It keeps seat 1 from timing out at 740 and
    // leaves something in its ring for the reset to throw away.
    h.deliver(peer(2), b->moves(one_frame(745)), 700);  // stored in seat 1's ring

    h.step(740);
    EXPECT_FALSE(room->seats[0].occupied());
    EXPECT_FALSE(room->finished());
    EXPECT_EQ(made.sim->resets, 1);
    // The wait is counted from the tick of the time-out, so it ends at 740 + 7'680 = 8'420.
    EXPECT_EQ(room->reconnect_deadline, 740u + 7'680);
    // The rings and the history start afresh: seat 1's stored input is gone.
    h.step(745);
    EXPECT_EQ(made.sim->inputs.back()[1].frame.input.tick, 745u);
    EXPECT_EQ(made.sim->inputs.back()[1].frame.input.move_x, 0);

    // The player may come back while the deadline runs, even to a room
    // whose duel was complete.
    made.sim->state->phase = net::DuelPhase::Complete;
    auto back = h.connect_with(peer(3), h.ticket(*room, net::ticket_id_for_seat_key(key0, {3, 0, 0, 0, 0, 0, 0, 0})), 800);
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(room->reconnect_deadline.has_value());  // full again
}

TEST_F(Step, AReconnectDeadlineThatPassesFinishesTheRoom) {
    const net::Bytes16 key0 = id16(0x11);
    make(true, {key0, id16(0x22)});
    a = h.connect_with(peer(1), h.ticket(*room, net::ticket_id_for_seat_key(key0, {1, 0, 0, 0, 0, 0, 0, 0})), 100);
    ASSERT_NE(a, nullptr);
    // Seat 1 never joins, so the join deadline is removed to leave the reconnect deadline as the
    // one that ends the room.
    room->join_deadline.reset();
    h.step(740);
    ASSERT_EQ(room->reconnect_deadline, 740u + 7'680);
    // The id is copied because the room may be gone after the last step, and reading it through
    // the pointer would then be invalid.
    const net::Bytes16 id = room->id;
    // Nobody has been seated since 740, far longer than the 1'280 ticks after which an emptied
    // room ends, yet the room is still open: the running reconnect deadline decides.
    h.step(740 + 7'679);
    EXPECT_FALSE(room->finished());
    h.step(740 + 7'680);
    EXPECT_EQ(h.impl().find_room(id), nullptr);  // finished, empty and retired
    ASSERT_NE(h.impl().find_recent_room(id), nullptr);
}

// One step is enough to drop both sessions and remove the room. A finished room is not simulated,
// so the step counts 0 rooms.
TEST_F(Step, AFinishedPracticeRoomLetsItsPlayersGoAndIsRetired) {
    make(false);
    join_both(100);
    const net::Bytes16 id = room->id;
    room->finish(150);
    EXPECT_EQ(h.step(151), 0u);
    EXPECT_EQ(h.rooms.session_count(), 0u);
    EXPECT_EQ(h.impl().find_room(id), nullptr);
}

TEST_F(Step, ARoomEmptiedOfItsPlayersFinishesAfter1280Ticks) {
    make(true);
    join_both(100);
    const net::Bytes16 id = room->id;
    // The seats are vacated directly and not by a time-out, so the room does not finish on the
    // spot. Empty since 200, it lasts through 1'479 and ends at 200 + 1'280 = 1'480.
    h.impl().disconnect_seat(*room, 0, 200);
    h.impl().disconnect_seat(*room, 1, 200);
    EXPECT_EQ(room->empty_since, 200u);
    h.step(1'479);
    EXPECT_FALSE(room->finished());
    h.step(1'480);
    EXPECT_EQ(h.impl().find_room(id), nullptr);
    EXPECT_NE(h.impl().find_recent_room(id), nullptr);
}

// A missing input is replaced by the last one with its tick rewritten. Held actions such as
// movement carry on, while one-time actions, the jump and the shots, are taken out so that they do
// not happen twice.
TEST_F(Step, InputsReachTheSimulationAndAMissingOneRepeatsTheLast) {
    make(true);
    join_both(100);
    // The batch is for tick 101 but arrives before step 100, which therefore finds nothing for its
    // own tick and counts one held tick.
    net::MoveBatch jump = one_frame(101, 50);
    jump.frames[0].input.buttons = 1 | 2;  // jump, crouch
    jump.frames[0].shot_count = 1;
    h.deliver(peer(1), a->moves(jump), 100);
    h.step(100);  // nothing stored for 100
    EXPECT_EQ(room->seats[0].held_ticks, 1u);
    h.step(101);
    const net::SeatInput fresh = made.sim->inputs.back()[0];
    EXPECT_EQ(fresh.player_id, a->session_id());
    EXPECT_EQ(fresh.frame.input.move_x, 50);
    EXPECT_EQ(fresh.frame.shot_count, 1);
    EXPECT_EQ(room->seats[0].last_fresh_input_tick, 101u);
    EXPECT_EQ(room->seats[0].applied_axes[0], 50);
    h.step(102);
    const net::SeatInput held = made.sim->inputs.back()[0];
    EXPECT_EQ(held.frame.input.tick, 102u);
    EXPECT_EQ(held.frame.input.move_x, 50);
    // Buttons 3 become 2: the jump bit is cleared and the crouch bit stays.
    EXPECT_EQ(held.frame.input.buttons, 2u);  // a jump happens once
    EXPECT_EQ(held.frame.shot_count, 0);
    // The fresh input at 101 did not set the counter back, so it is a running total of held ticks
    // and not the length of the current gap.
    EXPECT_EQ(room->seats[0].held_ticks, 2u);
}

TEST_F(Step, FreeSeatsGetNoPlayerAndEmptyRoomsAreNotCounted) {
    make(true);
    // The return value counts the rooms simulated. A room with no players is passed over, and its
    // simulation sees no tick.
    EXPECT_EQ(h.step(1), 0u);
    EXPECT_TRUE(made.sim->ticks.empty());
    a = h.connect(peer(1), *room, 5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(h.step(6), 1u);
    // The simulation still gets an entry for both seats. A free one has player id 0 and a default
    // input, whose tick stays 0.
    EXPECT_EQ(made.sim->inputs.back()[1].player_id, 0u);
    EXPECT_EQ(made.sim->inputs.back()[1].frame.input.tick, 0u);
}

// The client aimed for the old round, so repeating its last input unchanged would turn the player
// back. The kept input takes its yaw from the simulation and loses its movement.
TEST_F(Step, ANewRoundFacesRepeatedInputsTheNewWay) {
    make(true);
    join_both(100);
    h.deliver(peer(1), a->moves(one_frame(100, 20, 0, 1'000)), 100);
    h.step(100);
    made.sim->yaw_override[0] = std::numbers::pi / 2;
    // The round changes inside step 101, after that tick's inputs were handed over. The turned
    // input therefore shows up first in the repeat at 102.
    made.sim->on_tick = [](FakeRoomSimulation& sim, std::uint64_t) { sim.state->round = 1; };
    room->hitbox_history.store(100, net::HitboxFrame{});
    h.step(101);
    made.sim->on_tick = nullptr;
    h.step(102);
    const net::InputFrame repeated = made.sim->inputs.back()[0].frame;
    // A full turn is 65'536 units, so the quarter turn of pi / 2 is 16'384. It replaces the 1'000
    // the client had sent.
    EXPECT_EQ(repeated.input.yaw, 16'384);
    EXPECT_EQ(repeated.input.move_x, 0);
    EXPECT_EQ(room->generation, 1u);
}

TEST(StepWalk, ARoomErasedDuringAnotherRoomsTickIsSkippedAndTheWalkGoesOn) {
    RoomsHarness h;
    for (int i = 0; i < 3; ++i) {
        auto made = h.make_room(true, {}, 0);
        ASSERT_NE(h.connect(peer(i), *made.room, 10), nullptr);
    }
    // The walk follows the map's order, which need not be the order of creation. It is recorded
    // beforehand so that the first and second rooms are known by position.
    std::vector<net::Bytes16> order;
    std::vector<FakeRoomSimulation*> ordered;
    for (const auto& [id, room] : h.impl().rooms) {
        order.push_back(id);
        // The cast holds because the harness gives each of these rooms a fake simulation.
        ordered.push_back(static_cast<FakeRoomSimulation*>(room->simulation.get()));
    }
    // The first room's tick closes the second one, as an arena split would.
    ordered[0]->on_tick = [&](FakeRoomSimulation&, std::uint64_t) {
        h.impl().erase_room(h.impl().rooms.find(order[1]));
    };
    // Three rooms existed when the walk began, but the second is gone before its turn, so two are
    // counted. The third must still get its tick, and the erased room's session goes with it.
    EXPECT_EQ(h.step(11), 2u);
    EXPECT_EQ(h.impl().find_room(order[1]), nullptr);
    EXPECT_EQ(ordered[0]->ticks.size(), 1u);
    EXPECT_EQ(ordered[2]->ticks.size(), 1u);
    EXPECT_EQ(h.rooms.session_count(), 2u);
}

class Shots : public Step {
protected:
    void SetUp() override {
        make(true);
        join_both(100);
    }

    // Seat 1 walks one metre along x each tick from 100; seat 0 shoots in
    // the tick given, with the rewinds given.
    void walk(std::uint64_t from, std::uint64_t to) {
        // A move of 100 is one metre a tick and the first step is at 100, so after tick t seat 1
        // stands at t - 99: at 4 after 103 and at 7 after 106.
        for (std::uint64_t t = from; t <= to; ++t) tick(t, 0, 100);
    }

    void shoot(std::uint64_t now, std::uint8_t shots, std::optional<net::ShotRewind> rewind = std::nullopt) {
        net::MoveBatch batch = one_frame(now);
        batch.frames[0].shot_count = shots;
        // The codes count up from 70, so a shot can be told from its neighbours by its place in
        // the batch.
        for (std::uint8_t i = 0; i < shots; ++i) batch.frames[0].shot_codes[i] = static_cast<std::uint16_t>(70 + i);
        // Only the first shot gets the rewind. Any further shots in the batch are traced at the
        // current pose.
        batch.rewinds[0] = rewind;
        h.deliver(peer(1), a->moves(batch), now);
        // Seat 1 keeps walking in the tick of the shot, so the current pose differs from each
        // earlier one and shows which of them was used.
        h.deliver(peer(2), b->moves(one_frame(now, 100)), now);
        h.step(now);
        // The snapshots are dropped without being fed to the clients.
        h.take_sent();
    }
};

TEST_F(Shots, EachReportedShotIsAppliedWithItsCode) {
    walk(100, 101);
    shoot(102, 3);
    ASSERT_EQ(made.sim->shots.size(), 3u);
    EXPECT_EQ(made.sim->shots[0].shot_code, 70);
    EXPECT_EQ(made.sim->shots[2].shot_code, 72);
    EXPECT_EQ(made.sim->shots[0].shooter.player_id, a->session_id());
    // The shots are resolved one at a time, so three reports give three calls.
    EXPECT_EQ(made.sim->resolves, 3);
}

TEST_F(Shots, AWeaponThatKeepsFiringIsAppliedOnceWithoutAReport) {
    // No shot is reported in this batch. The simulation alone says that seat 1's weapon is still
    // firing, and that is worth one shot for the tick.
    made.sim->firing[1] = true;
    walk(100, 100);
    ASSERT_EQ(made.sim->shots.size(), 1u);
    EXPECT_EQ(made.sim->shots[0].shooter.player_id, b->session_id());
}

TEST_F(Shots, ARewoundShotSeesTheTargetBetweenTheTwoSnapshots) {
    walk(100, 105);  // snapshot sequence s shows tick s + 98
    // Sequence 5 shows tick 103 and sequence 6 tick 104. The fraction 32'768 of 65'536 lies half
    // way between them, which gives 4 + 0.5 = 4.5.
    shoot(106, 1, net::ShotRewind{103, 32'768, 6, 5});
    ASSERT_EQ(made.sim->shots.size(), 1u);
    const net::HitboxFrame& pose = made.sim->shots[0].pose;
    EXPECT_DOUBLE_EQ(pose.seats[1].movement.position.x, 4.5);  // at 103 it stood at 4, at 104 at 5
    EXPECT_EQ(room->seats[0].rewinds_missing, 0u);
}

TEST_F(Shots, ARewindWhoseSnapshotsAreGoneIsLoggedAndTracedNow) {
    walk(100, 235);  // sequence 2 left the ring long ago
    // The capture starts after the long walk, so the single line expected below comes from the
    // shot.
    DebugCapture capture;
    shoot(236, 2, net::ShotRewind{101, 0, 3, 2});
    ASSERT_EQ(made.sim->shots.size(), 2u);
    // The old pose cannot be found, so the shot is not lost but traced where the target stands
    // now: 236 - 99 = 137.
    EXPECT_DOUBLE_EQ(made.sim->shots[0].pose.seats[1].movement.position.x, 137.0);  // the current pose
    EXPECT_EQ(room->seats[0].rewinds_missing, 1u);  // only the first shot had a rewind
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(net::kRewindMissingSnapshot), std::string::npos);
}

TEST_F(Shots, ARewindNewerThanTheAcknowledgementLosesItsRewind) {
    walk(100, 105);
    DebugCapture capture;
    // Acknowledges sequence 7 (tick 105) but names sequence 9.
    shoot(106, 1, net::ShotRewind{103, 0, 9, 5});
    // A rewind naming a snapshot the client has not acknowledged is dropped before any lookup. It
    // is neither counted as missing nor logged, and the shot is traced at the current position,
    // 106 - 99 = 7.
    EXPECT_EQ(room->seats[0].rewinds_missing, 0u);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_DOUBLE_EQ(made.sim->shots[0].pose.seats[1].movement.position.x, 7.0);
}

TEST(ShotsRewindOff, EveryShotIsTracedNowWithoutLookingAnythingUp) {
    RoomsHarness h(test_lobby_secret(), 1);
    auto made = h.make_room(true, {}, 0);
    auto a = h.connect(peer(1), *made.room, 100);
    ASSERT_NE(a, nullptr);
    // The client sends nothing for these 140 ticks, which is well below the 640 that would cost it
    // the seat. It still reads its snapshots, so sequence 2 is as old as in the test of the
    // missing snapshot.
    for (std::uint64_t t = 100; t < 240; ++t) {
        h.step(t);
        h.feed(*a, peer(1), h.take_sent());
    }
    DebugCapture capture;
    net::MoveBatch batch = one_frame(240);
    batch.frames[0].shot_count = 1;
    batch.rewinds[0] = net::ShotRewind{101, 0, 3, 2};
    h.deliver(peer(1), a->moves(batch), 240);
    h.step(240);
    EXPECT_EQ(made.sim->shots.size(), 1u);
    // The same rewind counts as missing and is logged when rewinding is on. Here both stay at
    // nothing, which shows that the lookup was not tried.
    EXPECT_EQ(made.room->seats[0].rewinds_missing, 0u);
    EXPECT_TRUE(capture.lines().empty());
}

class Snapshots : public Step {
protected:
    void SetUp() override {
        make(true);
        join_both(100);
    }

    // The events wait in the simulation's own queue, and the next step moves them to the room,
    // where they get their sequence and ticks. Nothing is in the room's queue until then.
    void queue_cues(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            net::GameEventBody& body = made.sim->queued_events.emplace_back(std::in_place_type<net::CueEvent>);
            std::get<net::CueEvent>(body).seat = static_cast<std::uint8_t>(i % 2);
            std::get<net::CueEvent>(body).cue_kind = 4;
        }
    }
};

TEST_F(Snapshots, SequencesStartAtTwoAndTheStampAcknowledgesTheSeatsHighest) {
    // The packet is sealed with sequence 9 so that the acknowledgement in the reply can be
    // recognised. Seat 1 has sent nothing since joining, so its reply acknowledges 0.
    h.deliver(peer(1), a->seal_as(MessageKind::Moves, 9, 0, net::encode_move_batch(one_frame(100))), 100);
    h.step(100);
    const auto out = h.take_sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(h.feed(*a, peer(1), out), 1);
    EXPECT_EQ(a->latest_snapshot_sequence(), 2u);
    EXPECT_EQ(a->last_stamp_ack(), 9u);
    EXPECT_EQ(a->last_baseline(), 0u);
    ASSERT_TRUE(a->latest()->duel.has_value());
    EXPECT_EQ(a->latest()->duel->viewer_seat, 0);
    EXPECT_EQ(a->latest()->tick, 100u);
    EXPECT_EQ(a->latest()->players[0].player_id, a->session_id());
    EXPECT_EQ(a->latest()->players[1].player_id, b->session_id());
    h.feed(*b, peer(2), out);
    EXPECT_EQ(b->last_stamp_ack(), 0u);
}

// A baseline of 0 means a full snapshot. Tick 100 sends sequence 2 in full, the batch at 101
// acknowledges it and sequence 3 is a delta against 2, and at 102 the baseline is 3.
TEST_F(Snapshots, DeltasFollowTheAcknowledgedBaseline) {
    tick(100, 10, 0);
    EXPECT_EQ(a->last_baseline(), 0u);
    tick(101, 10, 0);  // acknowledges 2 before the step
    EXPECT_EQ(a->last_baseline(), 2u);
    tick(102, 10, 0);
    EXPECT_EQ(a->last_baseline(), 3u);
    EXPECT_DOUBLE_EQ(a->latest()->players[0].movement.position.x, 0.1 + 0.1 + 0.1);
}

TEST_F(Snapshots, ALostBaselineGivesAFullSnapshot) {
    tick(100);
    tick(101);
    tick(102);
    ASSERT_EQ(a->last_baseline(), 3u);
    // The client's acknowledgements stop arriving for 130 ticks: the ring
    // overwrites the baseline the seat last acknowledged.
    a->acknowledge = false;
    for (std::uint64_t t = 103; t < 103 + 130; ++t) tick(t);
    // Snapshots 5 to 134 were sent meanwhile, but the seat's acknowledgement is still 3. That one
    // has been overwritten, so the room cannot build a delta against it and sends everything.
    EXPECT_EQ(room->seats[0].acknowledged_snapshot, 3u);
    EXPECT_EQ(a->last_baseline(), 0u);
    EXPECT_EQ(a->latest()->tick, 232u);
    a->acknowledge = true;
    tick(233);
    tick(234);
    // The batch at 233 acknowledges again, and by 234 the deltas are back to using the snapshot
    // just before.
    EXPECT_EQ(a->last_baseline(), a->latest_snapshot_sequence() - 1);
}

TEST_F(Snapshots, AtMostSixEventsPerSnapshotUntilAcknowledged) {
    queue_cues(8);
    a->acknowledge = false;
    tick(100);
    EXPECT_EQ(a->last_events().events.size(), 6u);
    // The base is the number before the first event sent, so 0 means that the list starts at event
    // 1.
    EXPECT_EQ(a->last_events().base_sequence, 0u);
    tick(101);  // nothing acknowledged: the same six again
    EXPECT_EQ(a->last_events().events.front().sequence, 1u);
    // Sending the same six again does not raise this mark. Events 7 and 8 wait until the first six
    // are acknowledged.
    EXPECT_EQ(room->seats[0].highest_event_sent, 6u);
    a->acknowledge = true;
    tick(102);  // acknowledges event 6 before the step
    ASSERT_EQ(a->last_events().events.size(), 2u);
    EXPECT_EQ(a->last_events().events.front().sequence, 7u);
    EXPECT_EQ(a->events().size(), 8u);
    const net::GameEvent& first = a->events().at(1);
    EXPECT_EQ(first.start_tick, 100u);
    EXPECT_EQ(first.end_tick, 132u);
    EXPECT_TRUE(std::holds_alternative<net::CueEvent>(first.body));
}

TEST_F(Snapshots, ASeatThatMissedDroppedEventsGetsAFullSnapshotAndTheOldestKept) {
    queue_cues(8);
    // The datagrams of this step are thrown away, so neither client has seen the eight events at
    // this point.
    h.step(100);
    h.take_sent();
    // Seat 0 acknowledges snapshots but never events.
    auto keep_alive = [&](std::uint64_t now) {
        net::MoveBatch batch = one_frame(now);
        // The batch is encoded and sealed by hand because moves would add the event
        // acknowledgement. The seal still acknowledges snapshots, which keeps the deltas going.
        h.deliver(peer(1), a->seal(MessageKind::Moves, net::encode_move_batch(batch)), now);
        h.deliver(peer(2), b->moves(one_frame(now)), now);
    };
    for (std::uint64_t t = 101; t < 740; ++t) {
        // Event 9 is made at 500, so at 740 it is 240 ticks old and stays while the first eight
        // are dropped.
        if (t == 500) queue_cues(1);
        keep_alive(t);
        h.step(t);
        const auto out = h.take_sent();
        h.feed(*a, peer(1), out);
        h.feed(*b, peer(2), out);
    }
    EXPECT_NE(a->last_baseline(), 0u);
    EXPECT_EQ(room->events.size(), 9u);
    keep_alive(740);
    h.step(740);  // events 1 to 8 are 640 ticks old now
    h.feed(*a, peer(1), h.take_sent());
    ASSERT_EQ(room->events.size(), 1u);
    EXPECT_EQ(a->last_baseline(), 0u);
    // Seat 0 never acknowledged events 1 to 8 and they can no longer be sent. The base of 8 tells
    // the client to go on from 9, and the full snapshot makes up for what those events would have
    // told it.
    EXPECT_EQ(a->last_events().base_sequence, 8u);
    ASSERT_EQ(a->last_events().events.size(), 1u);
    EXPECT_EQ(a->last_events().events[0].sequence, 9u);
    // Seat 1 acknowledged everything, so its deltas go on.
    h.deliver(peer(2), b->moves(one_frame(741)), 741);
    h.step(741);
    h.feed(*b, peer(2), h.take_sent());
    EXPECT_NE(b->last_baseline(), 0u);
}

TEST_F(Snapshots, StateEventsAndTheGenerationReachTheClient) {
    tick(100);
    made.sim->state->phase = net::DuelPhase::Freeze;
    made.sim->state->round = 1;
    tick(101);
    tick(102);
    ASSERT_FALSE(a->events().empty());
    // The client's events are kept by sequence, so the last entry is the newest one.
    const net::GameEvent& phase = a->events().rbegin()->second;
    ASSERT_TRUE(std::holds_alternative<net::PhaseEvent>(phase.body));
    EXPECT_EQ(std::get<net::PhaseEvent>(phase.body).phase, 2);
    // The round went from 0 to 1, which raised the generation before the event was made. Event and
    // snapshot therefore agree on 1.
    EXPECT_EQ(phase.generation, 1u);
    EXPECT_EQ(a->latest()->generation, 1u);
}

TEST_F(Snapshots, AFailingRoomIsClosedAndTheOthersGoOn) {
    auto other = h.make_room(true, {}, 0);
    auto c = h.connect(peer(3), *other.room, 100);
    ASSERT_NE(c, nullptr);
    const net::Bytes16 failing = room->id;
    made.sim->throw_on_tick = true;
    DebugCapture capture;
    // The exception is caught for the one room, so the walk reaches the other and counts it alone.
    EXPECT_EQ(h.step(100), 1u);
    const auto out = h.take_sent();
    EXPECT_EQ(h.feed(*c, peer(3), out), 1);
    // The failed room sends nothing for this tick, not even to the seat whose input was in order.
    for (const SentDatagram& d : out) EXPECT_EQ(d.to, peer(3));
    EXPECT_EQ(h.impl().find_room(failing), nullptr);
    EXPECT_NE(h.impl().find_recent_room(failing), nullptr);
    EXPECT_EQ(h.rooms.session_count(), 1u);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[error] Room "), std::string::npos);
    EXPECT_NE(lines[0].find(" failed: scripted failure"), std::string::npos);
    // Its clients are strangers now; the other room plays on.
    h.deliver(peer(1), a->moves(one_frame(101)), 101);
    EXPECT_EQ(h.step(101), 1u);
}

TEST_F(Snapshots, AFailingActionClosesTheRoomToo) {
    tick(100);
    const net::Bytes16 id = room->id;
    struct Throwing : FakeRoomSimulation {
        void player_action(std::size_t, std::uint8_t, const net::DuelState&, std::uint64_t,
                           std::string_view) override {
            throw std::logic_error("bad action");
        }
    };
    // Swapping keeps the clients' sessions; the new simulation throws.
    room->set_simulation(std::make_unique<Throwing>());
    DebugCapture capture;
    net::MoveBatch batch = one_frame(101);
    // The action is handled when the packet arrives, so the exception comes out of the delivery
    // and not out of a step.
    batch.action = 3;
    h.deliver(peer(1), a->moves(batch), 101);
    // The room is finished and its sessions are dropped at once, but it stays in the map until the
    // next step retires it. That keeps the pointer valid for this check.
    EXPECT_TRUE(room->finished());
    EXPECT_EQ(h.rooms.session_count(), 0u);
    h.step(101);
    EXPECT_EQ(h.impl().find_room(id), nullptr);
    ASSERT_EQ(capture.lines().size(), 1u);
}

TEST_F(Snapshots, APodFollowingAMatchShowsItRelaysItsEventsAndForwardsTheBlob) {
    net::Room& match = *room;
    match.arena = true;
    auto pod = h.make_room(false, {}, 0);
    pod.room->arena = true;
    pod.room->pod = true;
    auto watcher = h.connect(peer(3), *pod.room, 100);
    ASSERT_NE(watcher, nullptr);
    // The pod follows a player by session id, and this link is what leads from the pod to the
    // match and to the seat being watched.
    pod.room->linked_session = a->session_id();
    h.deliver(peer(1), a->seal(MessageKind::ClientBlob, Bytes{7, 7, 7}), 100);
    // The match only stores the blob on the sender's seat; sending it on is left to the steps
    // below.
    ASSERT_EQ(match.seats[0].client_blob, (Bytes{7, 7, 7}));
    queue_cues(1);

    std::vector<std::uint64_t> blob_sequences;
    for (std::uint64_t t = 100; t < 126; ++t) {
        h.deliver(peer(1), a->moves(one_frame(t, 10)), t);
        h.deliver(peer(2), b->moves(one_frame(t)), t);
        h.deliver(peer(3), watcher->moves(one_frame(t)), t);
        h.step(t);
        const auto out = h.take_sent();
        h.feed(*a, peer(1), out);
        h.feed(*b, peer(2), out);
        for (const SentDatagram& d : out) {
            if (d.to != peer(3)) continue;
            // The watcher gets two kinds of datagram, and only the snapshots may go to
            // take_snapshot. The blob is opened here with the watcher's own session key.
            if (datagram_kind(d.bytes) == net::kind_byte(MessageKind::ClientBlob)) {
                net::PacketStamp stamp{};
                net::ByteView payload;
                ASSERT_TRUE(net::open_datagram(30, d.bytes, watcher->session_key(), stamp, payload));
                EXPECT_EQ(Bytes(payload.begin(), payload.end()), (Bytes{7, 7, 7}));
                // For a watcher the acknowledgement field carries the session id of the player
                // followed and not a sequence.
                EXPECT_EQ(stamp.ack, a->session_id());
                blob_sequences.push_back(stamp.sequence);
            } else {
                watcher->take_snapshot(d.bytes);
            }
        }
    }
    EXPECT_EQ(watcher->last_snapshot_kind(), net::kind_byte(MessageKind::LinkedSnapshot));
    EXPECT_EQ(watcher->last_stamp_ack(), a->session_id());
    ASSERT_TRUE(watcher->latest()->duel.has_value());  // the match's, though the pod has none
    EXPECT_EQ(watcher->latest()->players[0].player_id, a->session_id());
    // The followed player gains 0.1 a tick, so a value above that shows that the watched pose
    // keeps moving after the first snapshot.
    EXPECT_GT(watcher->latest()->players[0].movement.position.x, 0.1);
    // In 26 ticks the blob goes out just twice, so it is spaced out and not sent with every
    // snapshot.
    EXPECT_EQ(blob_sequences, (std::vector<std::uint64_t>{12, 24}));
    // The match's cue reached the watcher through the pod's own queue.
    bool relayed = false;
    for (const auto& [sequence, event] : watcher->events()) {
        relayed = relayed || std::holds_alternative<net::CueEvent>(event.body);
    }
    EXPECT_TRUE(relayed);
    // The mark has caught up with the match's newest event, so nothing is left to relay.
    EXPECT_EQ(pod.room->last_linked_event, match.event_sequence);
}

}  // namespace
}  // namespace qz::test
