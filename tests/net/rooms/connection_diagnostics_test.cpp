// Connection diagnostics: which issue a seat shows, when a record goes out,
// and what it holds.
#include "net/rooms/connection_diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/wire/message_kind.h"
#include "server/hex_id.h"
#include "tests/net/rooms/rooms_harness.h"

namespace qz::test {
namespace {

using net::DuelPhase;
using nlohmann::json;

// Calls connection_issue directly on hand-built seats, with no room or stepping. Rows on both
// sides of a limit pin it down: 31 and 32 ticks for packets and fresh moves, 63 and 64 for
// standing still.
TEST(ConnectionIssue, FollowsItsPrecedence) {
    // The three ages count back from kNow; the loop turns them into the tick numbers that a seat
    // stores.
    struct Case {
        const char* what;
        std::uint64_t packet_age;
        std::uint64_t fresh_age;
        std::uint64_t join_age;
        std::string_view input_issue;
        std::uint64_t still;
        bool moving;
        DuelPhase phase;
        std::uint64_t rewinds;
        std::string_view expected;
    };
    // Larger than the greatest age in the table, 600, so the unsigned subtractions below cannot
    // wrap.
    constexpr std::uint64_t kNow = 10'000;
    // Early rows also meet the conditions of later ones, which is what tests the order. The first
    // has a late input, 70 still ticks, a freeze and missing rewinds, yet must give packet_gap.
    // Freshness counts from the later of the last fresh input and the join: with ages 600 and 31
    // the seat is still fresh, with 600 and 32 it is not.
    const std::vector<Case> cases{
        {"packet gap first", 32, 40, 500, net::kIssueLateInput, 70, true, DuelPhase::Freeze, 3, "packet_gap"},
        {"packet gap not yet", 31, 31, 500, {}, 0, false, DuelPhase::Fight, 0, ""},
        {"the input issue", 31, 32, 500, net::kIssueLateInput, 70, true, DuelPhase::Freeze, 3, "late_input"},
        {"no fresh move", 31, 32, 500, {}, 70, true, DuelPhase::Freeze, 3, "no_fresh_move"},
        {"a recent join counts as fresh", 0, 600, 31, {}, 0, false, DuelPhase::Fight, 0, ""},
        {"the join ages too", 0, 600, 32, net::kIssueEarlyInput, 0, false, DuelPhase::Fight, 0, "early_input"},
        {"still against a wall", 0, 0, 500, {}, 64, true, DuelPhase::Fight, 3, "input_without_displacement"},
        {"not still long enough", 0, 0, 500, {}, 63, true, DuelPhase::Fight, 0, ""},
        {"moving in freeze", 0, 0, 500, {}, 63, true, DuelPhase::Freeze, 3, "phase_locked"},
        {"moving while loading", 0, 0, 500, {}, 0, true, DuelPhase::Loading, 0, "phase_locked"},
        {"moving while paused", 0, 0, 500, {}, 0, true, DuelPhase::Paused, 0, "phase_locked"},
        {"standing in freeze", 0, 0, 500, {}, 0, false, DuelPhase::Freeze, 0, ""},
        {"moving in death", 0, 0, 500, {}, 0, true, DuelPhase::Death, 0, ""},
        {"a missing rewind", 0, 0, 500, {}, 0, true, DuelPhase::Fight, 1, "rewind_missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net::Seat seat;
        seat.last_packet_tick = kNow - c.packet_age;
        seat.last_fresh_input_tick = kNow - c.fresh_age;
        seat.join_tick = kNow - c.join_age;
        seat.input_issue = c.input_issue;
        seat.still_ticks = c.still;
        // A negative axis value has to count as moving just as a positive one would.
        seat.applied_axes = {static_cast<std::int8_t>(c.moving ? -5 : 0), 0};
        seat.rewinds_missing = c.rewinds;
        EXPECT_EQ(net::connection_issue(seat, c.phase, kNow), c.expected);
    }
}

TEST(SeatKeyFingerprint, IsTheHeadOfTheKeysDigest) {
    // Bytes 0 to 15. The keyed seat test further down uses the same key and expects the same
    // fingerprint in its record.
    net::Bytes16 counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    net::Bytes16 same{};
    same.fill(0xAB);
    // SHA-256 of the 16 bytes, first four bytes in hex.
    EXPECT_EQ(net::seat_key_fingerprint(counting), "be45cb26");
    EXPECT_EQ(net::seat_key_fingerprint(same), "5a2cfe8a");
    EXPECT_EQ(net::seat_key_fingerprint(net::Bytes16{}), "00000000");
}

// Drives one client in seat 0 of a duel room and collects what the sink receives. Most tests
// connect at tick 100, run a range of ticks and compare events() with the expected list. made is
// built from h, so h must stay declared first.
class Diagnostics : public ::testing::Test {
protected:
    // The sink is set before a client connects, so the first record is caught. Both forms are
    // kept: the raw text for exact comparison, the parsed one for single fields. Text that is not
    // valid JSON makes parse throw and fails the test.
    void SetUp() override {
        h.rooms.set_diagnostics_sink([this](std::string text) {
            texts.push_back(text);
            records.push_back(json::parse(text));
        });
        // Fight is the starting phase because moving during Freeze, Loading or Paused would itself
        // be reported as phase_locked.
        made.sim->state->phase = DuelPhase::Fight;
    }

    void connect(std::uint64_t now = 100) {
        a = h.connect(peer(1), *made.room, now);
        ASSERT_NE(a, nullptr);
    }

    // One tick: the client's batch (unless `send` is false; `frame_tick` 0
    // means the tick itself), the step, and the snapshots back to the client.
    void tick(std::uint64_t now, std::int8_t move_x = 0, bool send = true, std::uint64_t frame_tick = 0) {
        // The batch is delivered before the step so that a frame for this tick arrives in time.
        // Since 0 stands for the current tick, a frame for tick 0 cannot be asked for at a later
        // tick.
        if (send) h.deliver(peer(1), a->moves(one_frame(frame_tick == 0 ? now : frame_tick, move_x)), now);
        h.step(now);
        h.feed(*a, peer(1), h.take_sent());
    }

    // Both ends are included: 100 to 109 is ten ticks.
    void ticks(std::uint64_t from, std::uint64_t to, std::int8_t move_x = 0, bool send = true) {
        for (std::uint64_t t = from; t <= to; ++t) tick(t, move_x, send);
    }

    // "event@tick" of every record so far.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const json& r : records) out.push_back(r["event"].get<std::string>() + "@" + std::to_string(r["tick"].get<std::uint64_t>()));
        return out;
    }

    // Reads through made.room, so it must not be called once that room has been retired.
    net::Seat& seat() { return made.room->seats[0]; }

    RoomsHarness h;
    RoomsHarness::Made made = h.make_room(true, {}, 0);
    std::unique_ptr<SessionClient> a;
    std::vector<std::string> texts;
    std::vector<json> records;
};

TEST_F(Diagnostics, TheFirstCheckReportsConnectedWithEveryKey) {
    connect();
    tick(100, 30);
    ASSERT_EQ(records.size(), 1u);
    // The position is read from the seat because the dump must match to the last digit; its value
    // is checked separately below with a tolerance.
    const json expected{
        {"event", "connected"},   {"room", server::hex_id(made.room->id)},
        {"peer", a->session_id()}, {"session", "00000000"},
        {"seat", 0},              {"tick", 100},
        {"map", "atrium"},        {"scene", "scene-a"},
        {"round", 0},             {"phase", "fight"},
        {"pingMs", -1},           {"packetAge", 0},
        {"ackAge", 0},            {"maxGap", 0},
        {"packets", 1},           {"sequenceGaps", 0},
        {"heldTicks", 0},         {"late", 0},
        {"early", 0},             {"missingAck", 0},
        {"wrongRound", 0},        {"rewinds", 0},
        {"received", {30, 0}},    {"applied", {30, 0}},
        {"position", json::array({seat().position.x, 0.0, 0.0})},
        {"stillTicks", 0},        {"issue", ""},
    };
    // Compact, keys in sorted order.
    EXPECT_EQ(texts[0], expected.dump());
    // An axis value of 30 for one tick at 0.01 m per unit gives 0.3 m.
    EXPECT_NEAR(seat().position.x, 0.3, 1e-12);
    EXPECT_EQ(seat().last_report_tick, 100u);
    // Writing a record resets the counters: the text says 1 packet, and the seat is back at 0.
    EXPECT_EQ(seat().packets, 0u);
}

TEST_F(Diagnostics, ASilentSeatShowsAPacketGapThenTimesOut) {
    connect();
    ticks(100, 109, 10);
    // The last packet came at 109, so the gap reaches 32 ticks at 141. The issue then stays the
    // same, which is why no second record follows before the timeout.
    ticks(110, 748, 0, false);
    EXPECT_EQ(events(), (std::vector<std::string>{"connected@100", "packet_gap@141"}));
    EXPECT_EQ(records[1]["packetAge"], 32);
    EXPECT_EQ(records[1]["maxGap"], 32);
    EXPECT_EQ(records[1]["heldTicks"], 32);
    // Ticks 101 to 109; the packet of tick 100 went into the connected record. The held ticks are
    // 110 to 141, which makes 32.
    EXPECT_EQ(records[1]["packets"], 9);
    EXPECT_EQ(records[1]["issue"], "packet_gap");
    // Copied now because the next tick retires the room, after which made.room can no longer be
    // read.
    const net::Bytes16 id = made.room->id;
    // 749 is 640 ticks after the last packet at 109. The run above stopped one tick short of that.
    tick(749, 0, false);
    EXPECT_EQ(events().back(), "timeout@749");
    // The duel room without seat keys finished and, empty, was retired.
    EXPECT_EQ(h.impl().find_room(id), nullptr);
    EXPECT_EQ(h.rooms.session_count(), 0u);
}

TEST_F(Diagnostics, ALeaveReportsDisconnected) {
    connect();
    ticks(100, 104, 10);
    // No step follows: the record is written while the Leave is being handled, with the tick
    // passed to deliver.
    h.deliver(peer(1), a->seal(net::MessageKind::Leave, {}), 105);
    EXPECT_EQ(events(), (std::vector<std::string>{"connected@100", "disconnected@105"}));
}

TEST_F(Diagnostics, LateBatchesReportLateInputAndFreshOnesRecovered) {
    connect();
    ticks(100, 109, 10);
    // Every batch three ticks behind: packets keep coming, fresh inputs don't.
    for (std::uint64_t t = 110; t <= 150; ++t) tick(t, 10, true, t - 3);
    // Fresh again from 151; the change waits until 32 ticks after the last record.
    ticks(151, 200, 10);
    // The last fresh input is from 109, so late_input is due at 141. Inputs are fresh again at
    // 151, but the earliest tick for the next record is 141 + 32 = 173.
    EXPECT_EQ(events(), (std::vector<std::string>{"connected@100", "late_input@141", "recovered@173"}));
    // The late batches of ticks 110 to 141, both included. The record then clears the count, which
    // leaves 9 for the next one.
    EXPECT_EQ(records[1]["late"], 32);
    EXPECT_EQ(records[1]["heldTicks"], 32);
    EXPECT_EQ(records[1]["issue"], "late_input");
    EXPECT_EQ(records[2]["issue"], "");
    EXPECT_EQ(records[2]["late"], 9);  // 142 to 150
}

TEST_F(Diagnostics, HoldingAKeyAgainstAWallReportsNoDisplacement) {
    // The fake moves a player 0.01 m per axis unit and tick; undo it, as a wall would.
    made.sim->on_tick = [](FakeRoomSimulation& sim, std::uint64_t) { sim.states[0].movement.position.x -= 0.3; };
    connect();
    // The axis value must be 30 here, as the 0.3 m taken back on each tick cancels exactly that
    // much movement.
    ticks(100, 170, 30);
    // Tick 100 already counts as still, so the 64th still tick is 163.
    EXPECT_EQ(events(), (std::vector<std::string>{"connected@100", "input_without_displacement@163"}));
    EXPECT_EQ(records[1]["stillTicks"], 64);
}

TEST_F(Diagnostics, MovingDuringFreezeIsPhaseLocked) {
    made.sim->state->phase = DuelPhase::Freeze;
    connect();
    ticks(100, 109, 0);
    // The player starts moving at 110, but a change has to wait until 32 ticks after the connected
    // record, hence 132.
    ticks(110, 140, 30);
    EXPECT_EQ(events(), (std::vector<std::string>{"connected@100", "phase_locked@132"}));
    EXPECT_EQ(records[1]["phase"], "freeze");
    EXPECT_EQ(records[1]["stillTicks"], 0);
}

TEST_F(Diagnostics, PositionCorrectionsAppearAfterTheFirstReport) {
    connect();
    tick(100, 5);
    // The count travels as eight bytes with the lowest first, so a 5 in byte 0 reads as 5.
    net::Bytes count(8, 0);
    count[0] = 5;
    h.deliver(peer(1), a->seal(net::MessageKind::CorrectionReport, count), 101);
    ticks(101, 140, 0, false);
    // The gap is counted from the moves at 100 and not from the correction report at 101: 132 -
    // 100 = 32. A correction report therefore does not keep a seat from showing a packet gap.
    ASSERT_EQ(events(), (std::vector<std::string>{"connected@100", "packet_gap@132"}));
    // The key is left out until a correction has been reported, which is why the full record
    // tested earlier does not list it.
    EXPECT_FALSE(records[0].contains("positionCorrections"));
    EXPECT_EQ(records[1]["positionCorrections"], 5);
}

TEST_F(Diagnostics, AnUnchangedSeatIsSummarisedEvery1280Ticks) {
    connect();
    // The issue stays empty throughout, so the next record is the summary at 100 + 1280 = 1380.
    ticks(100, 1'380, 10);
    EXPECT_EQ(events(), (std::vector<std::string>{"connected@100", "summary@1380"}));
    // The counters cover the interval since the previous record.
    EXPECT_EQ(records[1]["packets"], 1'280);
    EXPECT_EQ(records[1]["heldTicks"], 0);
    EXPECT_EQ(seat().packets, 0u);
}

TEST_F(Diagnostics, ASeatKeyAppearsOnlyAsItsFingerprint) {
    net::Bytes16 key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    net::Bytes16 other{};
    other.fill(0x77);
    // A second room beside the fixture's own, which stays empty in this test and so adds no
    // records.
    RoomsHarness::Made keyed = h.make_room(true, {key, other}, 0);
    keyed.sim->state->phase = DuelPhase::Fight;
    // The ticket id is derived from the first key and eight further bytes, which is how the join
    // is tied to that key.
    const net::Bytes16 ticket_id = net::ticket_id_for_seat_key(key, {1, 2, 3, 4, 5, 6, 7, 8});
    a = h.connect_with(peer(1), h.ticket(*keyed.room, ticket_id), 100);
    ASSERT_NE(a, nullptr);
    h.deliver(peer(1), a->moves(one_frame(100)), 100);
    h.step(100);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["session"], "be45cb26");
    // These are the key's first four bytes in hex. Searching the raw text covers the whole record
    // and not just the session field.
    EXPECT_EQ(texts[0].find("00010203"), std::string::npos);
}

TEST_F(Diagnostics, NothingGoesOutWithoutASinkOrForTheBotClient) {
    connect();
    // Removed after the client connects but before the first step, so even the connected record
    // has nowhere to go.
    h.rooms.set_diagnostics_sink(nullptr);
    ticks(100, 140, 10);
    EXPECT_TRUE(records.empty());
    // One packet for each tick from 100 to 140.
    EXPECT_EQ(seat().packets, 41u);  // no record reset them

    h.rooms.set_diagnostics_sink([this](std::string text) { records.push_back(json::parse(text)); });
    const net::UdpEndpoint real = seat().endpoint;
    // An empty endpoint marks the bot client. The record is requested directly, without a step,
    // and the same call is repeated with the real endpoint, so the endpoint alone accounts for the
    // different result.
    seat().endpoint = net::UdpEndpoint{};
    h.impl().emit_diagnostic(*made.room, 0, 141, "summary");
    EXPECT_TRUE(records.empty());
    seat().endpoint = real;
    h.impl().emit_diagnostic(*made.room, 0, 141, "summary");
    EXPECT_EQ(records.size(), 1u);
}

}  // namespace
}  // namespace qz::test
