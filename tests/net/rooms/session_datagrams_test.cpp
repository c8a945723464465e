// The sealed kinds a seated client sends, each with its sequence rule.
#include <gtest/gtest.h>

#include <functional>

#include "net/wire/message_kind.h"
#include "tests/net/rooms/rooms_harness.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::MessageKind;

// A duel room made at tick 0 with both seats taken at tick 100, before each test body runs. Tests
// send as seat 0 with sequences they choose themselves, then look straight at the seat, the room
// and the fake simulation.
class Session : public ::testing::Test {
protected:
    void SetUp() override { seat_both(); }

    // Client a connects first and so holds seat 0 at peer(1), while b holds seat 1 at peer(2). The
    // helpers below rely on that pairing.
    void seat_both() {
        a = h.connect(peer(1), room, 100);
        b = h.connect(peer(2), room, 100);
        ASSERT_TRUE(a && b);
    }

    net::Seat& seat0() { return room.seats[0]; }

    // Delivers a move batch of one frame for `tick` with a chosen sequence.
    void moves_at(std::uint64_t sequence, std::uint64_t tick, std::int8_t move_x, std::uint64_t now,
                  std::uint64_t ack = 0, net::MoveBatch batch = {}) {
        // A batch left at its default has tick 0 and is replaced by one frame built from tick and
        // move_x. A batch passed in is sent as it is, and then those two arguments have no effect.
        if (batch.frames[0].input.tick == 0) batch = one_frame(tick, move_x);
        h.deliver(peer(1), a->seal_as(MessageKind::Moves, sequence, ack, net::encode_move_batch(batch)), now);
    }

    // The input seat 0 got in the step of `now`.
    net::InputFrame stepped_input(std::uint64_t now) {
        h.step(now);
        // The fake simulation keeps the inputs of each step, so the last entry belongs to the step
        // just made and index 0 is seat 0.
        return made.sim->inputs.back()[0].frame;
    }

    // The order of these members matters: made calls into h, and room refers to what made holds.
    RoomsHarness h;
    RoomsHarness::Made made = h.make_room(true, {}, 0);
    net::Room& room = *made.room;
    std::unique_ptr<SessionClient> a;
    std::unique_ptr<SessionClient> b;
};

TEST_F(Session, MoveBatchesTakeEachSequenceOnceAndFillGapsInsideTheWindow) {
    moves_at(5, 110, 11, 100);
    EXPECT_EQ(seat0().packets, 1u);
    // Nothing came before sequence 5, so 1 to 4 count as missing: four gaps.
    EXPECT_EQ(seat0().sequence_gaps, 4u);
    moves_at(5, 111, 12, 100);  // a replay
    EXPECT_EQ(seat0().packets, 1u);

    // Older than the newest but inside the window: stored once, and it
    // counts no gap and changes no profile.
    net::MoveBatch older = one_frame(111, 13);
    older.profile = net::PlayerProfile{{"new", "", "", ""}};
    moves_at(3, 111, 13, 100, 0, older);
    EXPECT_EQ(seat0().packets, 2u);
    EXPECT_EQ(seat0().sequence_gaps, 4u);
    EXPECT_EQ(room.profiles[0], net::PlayerProfile{});
    // The older batch's 13 does not replace the 11 of the newest batch, although its frame is
    // stored for tick 111.
    EXPECT_EQ(seat0().received_axes[0], 11);
    moves_at(3, 111, 14, 100);
    EXPECT_EQ(seat0().packets, 2u);

    moves_at(69, 112, 15, 100);  // moves the window on by 64
    // Sequence 4 was never taken, so only its distance from 69 can be the reason it is refused.
    moves_at(4, 113, 16, 100);   // now outside it
    EXPECT_EQ(seat0().packets, 3u);

    // Steps up to the first stored tick. After that, tick 111 gives 13 and not the 12 or 14 of the
    // two refused repeats, and tick 113 has no frame because the 16 was refused.
    for (std::uint64_t t = 100; t < 110; ++t) h.step(t);
    EXPECT_EQ(stepped_input(110).input.move_x, 11);
    EXPECT_EQ(stepped_input(111).input.move_x, 13);
    EXPECT_EQ(stepped_input(112).input.move_x, 15);
    EXPECT_EQ(stepped_input(113).input.move_x, 15);  // none stored: the last repeats
}

TEST_F(Session, RefusedDatagramsChangeNothing) {
    // A valid batch under sequence 7. Most cases below alter one thing in it or send it from the
    // wrong place, so each refusal has a single cause.
    const Bytes good = a->seal_as(MessageKind::Moves, 7, 0, net::encode_move_batch(one_frame(101, 5)));
    struct Case {
        const char* what;
        Bytes datagram;
        net::UdpEndpoint from;
    };
    Bytes forged_tag = good;
    forged_tag.back() ^= 1;
    Bytes changed_payload = good;
    changed_payload[40] ^= 1;
    Bytes other_session = good;
    // The session id starts at byte 5 with its low byte, and swapping that byte is enough here
    // because the two sessions have the ids 1 and 2.
    other_session[5] = static_cast<std::uint8_t>(b->session_id());
    Bytes short_stamp(good.begin(), good.begin() + 12);
    Bytes as_snapshot = good;
    as_snapshot[4] = net::kind_byte(MessageKind::Snapshot);
    // Sealed properly under a fresh sequence, so it gets past the seal and fails only when the
    // payload is decoded.
    Bytes bad_batch = a->seal_as(MessageKind::Moves, 8, 0, Bytes{1, 2, 3});
    const std::vector<Case> cases = {
        {"another endpoint", good, peer(3)},
        {"the other seat's endpoint", good, peer(2)},
        {"forged tag", forged_tag, peer(1)},
        {"changed payload", changed_payload, peer(1)},
        {"another session id", other_session, peer(1)},
        {"stamp cut short", short_stamp, peer(1)},
        {"a server kind", as_snapshot, peer(1)},
        {"an undecodable batch", bad_batch, peer(1)},
    };
    // All three values are checked after each case, so a datagram that slips through is named by
    // its own case. Seat 1 is included because some cases use its endpoint or its session id.
    for (const Case& c : cases) {
        h.deliver(c.from, c.datagram, 101);
        EXPECT_EQ(seat0().packets, 0u) << c.what;
        EXPECT_EQ(room.seats[1].packets, 0u) << c.what;
        EXPECT_EQ(seat0().replay_window.highest, 0u) << c.what;
    }
    // The undecodable batch left the window alone, so its sequence is free.
    h.deliver(peer(1), a->seal_as(MessageKind::Moves, 8, 0, net::encode_move_batch(one_frame(101, 5))), 101);
    EXPECT_EQ(seat0().packets, 1u);
}

TEST_F(Session, LeaveNeedsAnEmptyPayloadAndANewerSequenceWhichItDoesNotRecord) {
    moves_at(10, 101, 1, 100);
    h.deliver(peer(1), a->seal_as(MessageKind::Leave, 11, 0, Bytes{0}), 100);
    h.deliver(peer(1), a->seal_as(MessageKind::Leave, 10, 0, Bytes{}), 100);
    // Sequence 9 is unused and a move batch could still take it inside the window. A leave is
    // stricter: it must be above the highest sequence, so both 10 and 9 are refused.
    h.deliver(peer(1), a->seal_as(MessageKind::Leave, 9, 0, Bytes{}), 100);
    EXPECT_TRUE(seat0().occupied());
    EXPECT_EQ(seat0().replay_window.highest, 10u);

    // A duel room is finished by a leave, then the seat is freed.
    h.deliver(peer(1), a->seal_as(MessageKind::Leave, 11, 0, Bytes{}), 105);
    EXPECT_FALSE(seat0().occupied());
    // The room finishes at the tick at which the leave was delivered, and the simulation is closed
    // once.
    EXPECT_EQ(room.finished_tick, 105u);
    EXPECT_EQ(made.sim->closes, 1);
    EXPECT_TRUE(room.seats[1].occupied());
}

TEST(SessionLeave, APracticeRoomWithoutSeatKeysOnlyFreesTheSeatWithKeysItFinishes) {
    // Both runs make the same practice room and send the same leave; only the seat keys differ, so
    // they alone decide whether the room finishes.
    for (const bool keyed : {false, true}) {
        RoomsHarness h;
        const net::Bytes16 key = id16(0x31);
        auto made = h.make_room(false, keyed ? std::array<net::Bytes16, 2>{key, id16(0x32)} : std::array<net::Bytes16, 2>{},
                                0);
        // In the keyed run the ticket id is derived from the first seat key so that it fits that
        // seat. In the other run there are no keys to match, and a plain id will do.
        const net::RoomTicket ticket =
            h.ticket(*made.room, keyed ? net::ticket_id_for_seat_key(key, {9, 9, 9, 9, 9, 9, 9, 9}) : id16(1));
        auto a = h.connect_with(peer(1), ticket, 10);
        ASSERT_NE(a, nullptr);
        h.deliver(peer(1), a->seal(MessageKind::Leave, Bytes{}), 20);
        EXPECT_FALSE(made.room->seats[0].occupied());
        EXPECT_EQ(made.room->finished(), keyed);
        EXPECT_EQ(made.sim->closes, keyed ? 1 : 0);
    }
}

TEST_F(Session, CorrectionReportsKeepTheirOwnSequence) {
    auto report = [&](std::uint64_t sequence, Bytes payload) {
        h.deliver(peer(1), a->seal_as(MessageKind::CorrectionReport, sequence, 0, payload), 101);
    };
    Bytes count(8, 0);
    // The count is eight bytes with the low byte first, so this array stands for 42.
    count[0] = 42;
    // Refused lengths leave the report sequence at 0, which is why the correct report below can
    // use 10 again.
    report(10, Bytes(7, 0));  // not 8 bytes
    report(10, Bytes(9, 0));
    EXPECT_EQ(seat0().correction_report_sequence, 0u);
    report(10, count);
    EXPECT_EQ(seat0().correction_report_sequence, 10u);
    EXPECT_EQ(seat0().position_corrections, 42u);
    EXPECT_EQ(seat0().replay_window.highest, 0u);  // the window is not used

    // Not above the previous report: ignored, though the window would take it.
    count[0] = 43;
    report(10, count);
    // Sequence 4 is unused but below the last report. Taking it would let a delayed report replace
    // a newer count.
    report(4, count);
    EXPECT_EQ(seat0().position_corrections, 42u);
    report(11, count);
    EXPECT_EQ(seat0().position_corrections, 43u);
    // The move batch with a report's sequence is still fresh.
    moves_at(10, 101, 1, 101);
    EXPECT_EQ(seat0().packets, 1u);
}

TEST_F(Session, ArenaKindsAreIgnoredOutsideTheArena) {
    const Bytes blob{1, 2, 3};
    // The four arena kinds are sealed properly by a seated client, so the room not being an arena
    // is what stops them. The window stays at 0, which means that ignored kinds use up no
    // sequence.
    h.deliver(peer(1), a->seal(MessageKind::ClientBlob, blob), 101);
    h.deliver(peer(1), a->seal(MessageKind::AgentChoice, Bytes{1}), 101);
    h.deliver(peer(1), a->seal(MessageKind::PlayerName, Bytes{'x'}), 101);
    Bytes command(9, 0);
    h.deliver(peer(1), a->seal(MessageKind::PodCommand, command), 101);
    EXPECT_TRUE(seat0().client_blob.empty());
    EXPECT_EQ(seat0().agent, 0);
    EXPECT_EQ(seat0().replay_window.highest, 0u);
}

TEST_F(Session, ClientBlobsInAnArenaRoomFollowTheReplayWindowAndTheirCap) {
    // The flag is set after both clients are seated; from here on the same client's blobs are
    // accepted.
    room.arena = true;
    auto blob = [&](std::uint64_t sequence, std::size_t size, std::uint8_t fill) {
        h.deliver(peer(1), a->seal_as(MessageKind::ClientBlob, sequence, 0, Bytes(size, fill)), 101);
    };
    // One byte above the cap of 768. The refusal does not use up sequence 5, so the next blob can
    // carry it.
    blob(5, 769, 1);  // over the cap
    EXPECT_TRUE(seat0().client_blob.empty());
    blob(5, 768, 2);
    EXPECT_EQ(seat0().client_blob, Bytes(768, 2));
    blob(5, 10, 3);  // a replay
    blob(4, 10, 3);  // older: must be newer
    EXPECT_EQ(seat0().client_blob.size(), 768u);
    blob(6, 0, 0);  // an empty blob empties it
    EXPECT_TRUE(seat0().client_blob.empty());
}

TEST_F(Session, AgentChoicesNeedAnAgentTheArenaAllows) {
    room.arena = true;
    // The step sends snapshot 2, and the choice below acknowledges it, so a missing
    // acknowledgement cannot be what refuses the choice.
    h.step(101);  // a snapshot to acknowledge
    h.deliver(peer(1), a->seal_as(MessageKind::AgentChoice, 3, 2, Bytes{1}), 102);
    EXPECT_EQ(seat0().agent, 0);  // no abilities, no agent mask
    EXPECT_EQ(seat0().replay_window.highest, 0u);
}

TEST(SessionBotClient, ArenaKindsFromTheBotsEndpointAreIgnored) {
    RoomsHarness h;
    auto made = h.make_room(false, {}, 0);
    made.room->arena = true;
    // A client at 0.0.0.0:0 can only come in through the step's own path.
    auto greet = [&](net::ByteView bytes) { h.impl().handle_datagram({}, bytes, 10, h.unix_now, h.send); };
    SessionClient bot(id16(0xB0));
    greet(bot.hello());
    // The first datagram sent is the answer to the hello. With no answer, at(0) throws and the
    // test fails instead of reading past the end.
    ASSERT_TRUE(bot.take_cookie(h.take_sent().at(0).bytes));
    greet(bot.join(h.ticket(*made.room, id16(1)), {}));
    ASSERT_TRUE(bot.take_welcome(h.take_sent().at(0).bytes));
    // A small blob like this is stored for a client with an ordinary endpoint in an arena room, so
    // here the endpoint makes the difference.
    greet(bot.seal(MessageKind::ClientBlob, Bytes{1}));
    EXPECT_TRUE(made.room->seats[0].client_blob.empty());
}

TEST_F(Session, ProfilesChangeOnlyWhenTheShownProfileDiffers) {
    net::MoveBatch batch = one_frame(101);
    // The fourth string is not allowed in this room and is emptied before the profile is stored.
    batch.profile = net::PlayerProfile{{"gold", "", "", "tung"}};
    moves_at(1, 101, 0, 101, 0, batch);
    EXPECT_EQ(room.profiles[0].strings[0], "gold");
    EXPECT_EQ(room.profiles[0].strings[3], "");  // no custom models here
    EXPECT_EQ(made.sim->profile_calls, 1);
    ASSERT_FALSE(room.events.empty());
    const auto& event = std::get<net::ProfileEvent>(room.events.back().body);
    EXPECT_EQ(event.seat, 0);
    EXPECT_EQ(event.profile.strings[0], "gold");
    const std::uint64_t events = room.event_sequence;
    // The same batch again still names the fourth string. The comparison must use the emptied
    // form: comparing the raw profile would find a difference in every batch and push an event
    // each time.
    moves_at(2, 102, 0, 101, 0, batch);
    EXPECT_EQ(room.event_sequence, events);
    EXPECT_EQ(made.sim->profile_calls, 1);
}

TEST_F(Session, AcknowledgementsOfEventsAndSnapshotsAndThePing) {
    h.step(100);  // snapshot 2 of tick 100 for each seat
    room.push_event(100, net::PhaseEvent{1});
    // Marks the event as sent by hand, since no step follows that would send it. An
    // acknowledgement only counts up to this number.
    seat0().highest_event_sent = room.event_sequence;
    net::MoveBatch batch = one_frame(113);
    batch.event_ack = room.event_sequence + 5;  // beyond what was sent: ignored
    moves_at(1, 113, 0, 113, 2, batch);
    // An acknowledgement that is too high is dropped, not cut down to the highest event sent. The
    // snapshot acknowledged by the same batch still counts.
    EXPECT_EQ(seat0().acknowledged_event, 0u);
    EXPECT_EQ(seat0().acknowledged_snapshot, 2u);
    // The acknowledged snapshot was made at tick 100 and the batch arrived at 113, which gives the
    // 13 ticks.
    EXPECT_EQ(seat0().ping, 101);  // 13 ticks
    EXPECT_EQ(seat0().last_ack_tick, 113u);

    batch.event_ack = room.event_sequence;
    // The event acknowledgement is now valid and is taken, while snapshot 2 was acknowledged
    // before and so does not move last_ack_tick to 114.
    moves_at(2, 114, 0, 114, 2, batch);
    EXPECT_EQ(seat0().acknowledged_event, room.event_sequence);
    EXPECT_EQ(seat0().last_ack_tick, 113u);  // not a new acknowledgement
    // The highest snapshot sent is far below 99, so the number is ignored and 2 stays.
    moves_at(3, 115, 0, 115, 99);  // a snapshot never sent
    EXPECT_EQ(seat0().acknowledged_snapshot, 2u);
}

TEST_F(Session, ActionsNeedAnEchoAndReachTheSimulationWithTheirText) {
    h.step(100);
    made.sim->state->round = 0;
    net::MoveBatch map_change = one_frame(101);
    map_change.action = 11;
    map_change.map_name = "bonsai";
    // This batch still uses up sequence 1, so the retry with an acknowledgement needs a new one.
    moves_at(1, 101, 0, 101, 0, map_change);  // acknowledges nothing: no echo
    EXPECT_TRUE(made.sim->actions.empty());
    moves_at(2, 101, 0, 101, 2, map_change);
    ASSERT_EQ(made.sim->actions.size(), 1u);
    EXPECT_EQ(made.sim->actions[0].action, 11);
    // Action 11 passes on the batch's map_name as its text, while action 13 further down passes on
    // choice_name.
    EXPECT_EQ(made.sim->actions[0].text, "bonsai");
    EXPECT_EQ(made.sim->actions[0].now, 101u);
    EXPECT_EQ(made.sim->actions[0].echo.viewer_seat, 0);

    net::MoveBatch weapon = one_frame(102);
    weapon.action = 13;
    weapon.choice_name = "raider";
    // A flag waiting in the simulation is collected when the next action is handled and goes to
    // the harness hook together with the room's map name.
    made.sim->queued_flags.push_back(net::DuelFlag{0, net::DuelFlagReason::Other, 0, 1, 101, "scene-a"});
    // Makes the hook answer false, so that the flag has to be handed back to the simulation as
    // failed.
    h.accept_flags = false;
    moves_at(3, 102, 0, 101, 2, weapon);
    ASSERT_EQ(made.sim->actions.size(), 2u);
    EXPECT_EQ(made.sim->actions[1].text, "raider");
    ASSERT_EQ(h.flags.size(), 1u);
    EXPECT_EQ(h.flags[0].first, "atrium");
    ASSERT_EQ(made.sim->failed_flags.size(), 1u);  // the hook refused it

    // An older batch carries no action.
    moves_at(2, 101, 0, 101, 2, weapon);
    EXPECT_EQ(made.sim->actions.size(), 2u);
}

TEST_F(Session, TheArenaIgnoresPauseMapChangeAndItsFollower) {
    room.arena = true;
    h.step(100);
    std::uint64_t sequence = 0;
    // Each action gets its own sequence and acknowledges snapshot 2, so no batch is lost as a
    // replay or for want of an echo. Of the four only 3 reaches the simulation.
    for (const std::uint8_t action : {2, 11, 12, 3}) {
        net::MoveBatch batch = one_frame(101);
        batch.action = action;
        if (action == 11) batch.map_name = "bonsai";
        moves_at(++sequence, 101, 0, 101, 2, batch);
    }
    ASSERT_EQ(made.sim->actions.size(), 1u);
    EXPECT_EQ(made.sim->actions[0].action, 3);
}

TEST_F(Session, InputIssuesAndWhetherTheInputIsStored) {
    // The snapshot to be echoed is made while the round is 0. When a case later sets the round to
    // 1, an echo of this snapshot belongs to another round.
    h.step(100);  // snapshot 2: round 0
    struct Case {
        const char* what;
        std::uint32_t round;
        std::uint64_t ack;
        std::uint64_t tick;
        std::string_view issue;
        bool stored;
    };
    // All batches arrive at tick 200. Tick 328 is 128 ahead and too early, 327 is the last one
    // allowed, and 199 is already past. The ticks differ, so a case cannot find another case's
    // frame in the ring.
    const Case cases[] = {
        {"in time", 0, 2, 205, "", true},
        {"late", 0, 2, 199, net::kIssueLateInput, false},  // below now: the ring refuses it anyway
        {"early", 0, 2, 328, net::kIssueEarlyInput, false},
        {"just not early", 0, 2, 327, "", true},
        {"round running, no acknowledgement", 1, 0, 206, net::kIssueMissingSnapshot, false},
        {"round running, echo of another round", 1, 2, 207, net::kIssueWrongRound, false},
    };
    std::uint64_t sequence = 0;
    for (const Case& c : cases) {
        // Set before the delivery, because the batch is judged against the round the simulation is
        // in when it arrives.
        made.sim->state->round = c.round;
        const std::uint64_t late = seat0().late;
        moves_at(++sequence, c.tick, 7, 200, c.ack);
        EXPECT_EQ(seat0().input_issue, c.issue) << c.what;
        net::FrameRewinds rewinds{};
        bool hit = false;
        // Takes the frame straight out of the ring without a step. The hit flag tells whether a
        // frame was really stored for this tick.
        seat0().input_ring.take(c.tick, &rewinds, &hit);
        EXPECT_EQ(hit, c.stored) << c.what;
        if (c.issue == net::kIssueLateInput) {
            EXPECT_EQ(seat0().late, late + 1);
        }
    }
    // One case leads to each of these counters, so a value of 1 shows that no other case was
    // counted under the wrong issue.
    EXPECT_EQ(seat0().early, 1u);
    EXPECT_EQ(seat0().missing_acknowledgements, 1u);
    EXPECT_EQ(seat0().wrong_round, 1u);
}

TEST_F(Session, AnAcknowledgementOverwrittenInTheRingCountsAsMissingWhileARoundRuns) {
    // The round is 1 before the first step, so snapshot 2 carries round 1 too and a wrong round
    // cannot be the reason for the refusal.
    made.sim->state->round = 1;
    for (std::uint64_t t = 100; t < 100 + 130; ++t) h.step(t);  // sequences 2 to 131
    // Tick 240 is only ten ahead of 230, neither late nor early, which leaves the lost snapshot as
    // the one thing wrong with this input.
    moves_at(1, 240, 3, 230, 2);  // snapshot 2 has been overwritten by 130
    EXPECT_EQ(seat0().input_issue, net::kIssueMissingSnapshot);
    EXPECT_EQ(seat0().missing_acknowledgements, 1u);
    bool hit = true;
    seat0().input_ring.take(240, nullptr, &hit);
    EXPECT_FALSE(hit);
}

TEST_F(Session, AbilityKeysAreClearedOutsideTheArena) {
    net::MoveBatch batch = one_frame(101, 4);
    // Sets bits 16 to 22 together with bits 1 and 2. Only the upper group may be cleared, so
    // 0x007F0006 reaches the simulation as 0x00000006.
    batch.frames[0].input.buttons = 0x007F'0000u | 0x0000'0006u;
    moves_at(1, 101, 4, 100, 0, batch);
    EXPECT_EQ(stepped_input(101).input.buttons, 0x0000'0006u);
}

}  // namespace
}  // namespace qz::test
