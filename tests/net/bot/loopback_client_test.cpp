// The loopback client against a server written by hand: handshake timing and
// its refusals, the snapshot stream with its drops, input lead, resets,
// prediction and reconciliation, and the opponent view.
#include "net/bot/loopback_client.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/net/bot/scripted_server.h"
#include "tests/support/expect_error.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::InputFrame;
using net::LoopbackClient;
using net::LoopbackState;
using net::MessageKind;
using net::ServerSnapshot;

constexpr std::uint64_t kOwn = ScriptedServer::kSessionId;
// A test snapshot lists the opponent as players[0] and the own player as players[1]. An id of 0 in
// either place stands for a player who is absent.
constexpr std::uint64_t kOpponent = 5;

// Its prediction hands the state back unmoved, so own_state() can be compared directly with the
// last server state.
std::unique_ptr<LoopbackClient> identity_client() { return net::make_loopback_client(scripted_ticket()); }

// Adds move_x centimetres to x per input, so that a test can count replays.
std::unique_ptr<LoopbackClient> walking_client() {
    return std::make_unique<LoopbackClient>(scripted_ticket(), [](net::PlayerState state, const sim::PlayerInput& in) {
        state.movement.position.x += 0.01 * in.move_x;
        return state;
    });
}

// The frame carries no tick of its own: the client stamps one when it builds the batch. The result
// is empty when nothing goes out, as after the client has closed.
Bytes send(LoopbackClient& client, std::uint64_t now, std::int8_t move_x = 0) {
    InputFrame frame;
    frame.input.move_x = move_x;
    return client.next_datagram(now, frame);
}

// A missing movement function is refused in the constructor, before the first prediction would
// have to call it.
TEST(LoopbackClientTest, EmptyMovementFunctionIsRefused) {
    EXPECT_THROW_MESSAGE(LoopbackClient(scripted_ticket(), net::MovementFunction{}), std::invalid_argument,
                         "Client prediction requires a movement function");
}

// Replies are matched to a client by its nonce, so two clients with the same one could take each
// other's cookie.
TEST(LoopbackClientTest, EachClientDrawsItsOwnNonce) {
    const auto a = identity_client();
    const auto b = identity_client();
    EXPECT_NE(a->client_nonce(), b->client_nonce());
}

// Cookie at 100, join and welcome both at 101: the shortest exchange. The first input is stamped 5
// ticks past the join tick in the welcome, 101 + 5 = 106.
TEST(LoopbackClientTest, InProcessHandshakeLeadsByFiveTicks) {
    auto client = identity_client();
    ScriptedServer server(*client);
    InputFrame frame;
    const Bytes hello = client->next_datagram(100, frame);
    // The whole hello is compared, so it carries the nonce and nothing that varies beyond it.
    ASSERT_EQ(hello, net::make_hello(MessageKind::Hello, client->client_nonce()));
    client->receive(server.cookie_reply(), 100);

    const Bytes join = client->next_datagram(101, frame);
    ASSERT_EQ(kind_of(join), net::kind_byte(MessageKind::Join));
    // Header, the nonce and cookie of the reply, the ticket and the profile.
    net::ByteReader reader(join);
    // The reader moves forward with each read, so the fields have to be taken in the order in
    // which the join lays them out.
    ASSERT_TRUE(reader.read_header());
    net::Bytes16 nonce{};
    net::Bytes16 cookie{};
    ASSERT_TRUE(reader.take16(nonce) && reader.take16(cookie));
    EXPECT_EQ(nonce, client->client_nonce());
    EXPECT_EQ(cookie, server.cookie());
    EXPECT_EQ(net::read_room_ticket(reader), scripted_ticket());
    net::PlayerProfile profile;
    ASSERT_TRUE(reader.read_profile(profile));
    // Nothing may follow the profile; a field added to the join shows up here as bytes left over.
    EXPECT_EQ(reader.remaining, 0u);

    // The two arguments are the join tick, from which input ticks are counted, and the seat.
    client->receive(server.welcome(101, 1), 101);
    ASSERT_EQ(client->state(), LoopbackState::Connected);
    EXPECT_EQ(client->session_id(), kOwn);
    EXPECT_EQ(client->own_state().player_id, kOwn);
    EXPECT_EQ(client->own_seat(), 1);
    // The join already carried the profile, so it counts as acknowledged from the start and the
    // first batch below leaves it out.
    EXPECT_TRUE(client->profile_acknowledged());

    const auto sent = server.open_moves(send(*client, 102));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->batch.frames[0].input.tick, 106u);  // join tick + 5
    EXPECT_EQ(sent->stamp.session_id, kOwn);
    // Batches are numbered from 1 after the welcome. The acknowledgement stays 0 until a snapshot
    // has been accepted.
    EXPECT_EQ(sent->stamp.sequence, 1u);
    EXPECT_EQ(sent->stamp.ack, 0u);
    EXPECT_FALSE(sent->batch.profile);
}

// The same exchange with the welcome two ticks later than in the in-process case: the lead grows
// by those two ticks, from 5 to 7, and the first input is 1000 + 7. A slower answer has to give a
// longer lead, or inputs would reach the room after their tick.
TEST(LoopbackClientTest, WelcomeThreeTicksAfterTheCookieLeadsBySeven) {
    auto client = identity_client();
    ScriptedServer server(*client);
    InputFrame frame;
    client->next_datagram(10, frame);
    client->receive(server.cookie_reply(), 10);
    client->next_datagram(11, frame);
    client->receive(server.welcome(1000, 0), 13);
    const auto sent = server.open_moves(send(*client, 14));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->batch.frames[0].input.tick, 1007u);
    EXPECT_EQ(client->own_seat(), 0);
}

// A reply that does not fit must neither start the join nor disturb the timing of the hello, which
// still repeats 16 ticks after the first one.
TEST(LoopbackClientTest, BadCookieRepliesAreIgnoredAndTheHelloRepeats) {
    auto client = identity_client();
    ScriptedServer server(*client);
    net::Bytes16 other = client->client_nonce();
    // One flipped bit is enough: the whole nonce has to match, not just its first bytes.
    other[3] ^= 1;
    InputFrame frame;
    ASSERT_EQ(kind_of(client->next_datagram(0, frame)), net::kind_byte(MessageKind::Hello));
    client->receive(server.cookie_reply(other), 0);
    client->receive(server.cookie_reply(std::nullopt, 31), 0);
    // Lengths 31 and 33 lie on either side of the 32 bytes of a nonce and a cookie, so both a
    // short and a long reply are covered.
    client->receive(server.cookie_reply(std::nullopt, 33), 0);
    client->receive(server.welcome(0, 0), 0);  // no cookie yet: not even opened
    // Ticks 1 to 15 stay silent. A refused reply that reset the timer or moved the client on to
    // joining would send something here.
    for (std::uint64_t t = 1; t < 16; ++t) EXPECT_TRUE(client->next_datagram(t, frame).empty()) << t;
    EXPECT_EQ(kind_of(client->next_datagram(16, frame)), net::kind_byte(MessageKind::Hello));
    EXPECT_EQ(client->state(), LoopbackState::Connecting);
}

// The first cookie stands. If a later reply could replace it, a repeated join might carry a
// different cookie from the one before.
TEST(LoopbackClientTest, SecondCookieReplyIsIgnored) {
    auto client = identity_client();
    ScriptedServer server(*client);
    InputFrame frame;
    client->next_datagram(0, frame);
    client->receive(server.cookie_reply(), 0);
    Bytes other = server.cookie_reply();
    other.back() ^= 0xFF;  // another cookie for the same nonce
    client->receive(other, 0);
    const Bytes join = client->next_datagram(1, frame);
    ASSERT_EQ(kind_of(join), net::kind_byte(MessageKind::Join));
    // The cookie begins at byte 21 of the join, after 5 header bytes and the 16 bytes of the
    // nonce.
    EXPECT_TRUE(std::equal(server.cookie().begin(), server.cookie().end(), join.begin() + 5 + 16));
}

// Each datagram in the list differs from a good welcome in one respect or is too short to be one.
// After every refusal the client must still be waiting, and the good welcome at the end must still
// get through.
TEST(LoopbackClientTest, RefusedWelcomesLeaveTheClientConnecting) {
    auto client = identity_client();
    ScriptedServer server(*client);
    InputFrame frame;
    client->next_datagram(0, frame);
    client->receive(server.cookie_reply(), 0);
    const net::PacketStamp stamp{ScriptedServer::kSessionId, 1, 0};
    // The payload and stamp stay correct; one bit of the key alone makes the datagram fail to
    // open.
    net::Bytes16 wrong_key = server.key();
    wrong_key[0] ^= 1;
    // One byte too many and one too few: the welcome's payload must have exactly its expected
    // length, although both are sealed with the right key.
    Bytes extra = server.welcome_payload(1, 0);
    extra.push_back(0);
    Bytes short_payload = server.welcome_payload(1, 0);
    short_payload.pop_back();
    // The Snapshot entry holds a valid welcome payload under another kind, so the kind has to be
    // part of the check. The last two entries are four bare bytes and nothing at all, which must
    // be dropped without reading past their end.
    const std::vector<Bytes> refused = {
        net::seal_datagram(MessageKind::Welcome, stamp, server.welcome_payload(1, 2), server.key()),  // seat 2
        net::seal_datagram(MessageKind::Welcome, stamp, extra, server.key()),
        net::seal_datagram(MessageKind::Welcome, stamp, short_payload, server.key()),
        net::seal_datagram(MessageKind::Welcome, stamp, server.welcome_payload(1, 0), wrong_key),
        net::seal_datagram(MessageKind::Snapshot, stamp, server.welcome_payload(1, 0), server.key()),
        Bytes{'Q', 'Z', '2', '0'},
        Bytes{},
    };
    for (const Bytes& datagram : refused) {
        client->receive(datagram, 1);
        EXPECT_EQ(client->state(), LoopbackState::Connecting);
    }
    // The same sequence number 1 was used by the refused datagrams, and their refusal must not
    // have spent it.
    client->receive(server.welcome(1, 0), 1);
    EXPECT_EQ(client->state(), LoopbackState::Connected);
}

// Moving from hello to join restarts the 16-tick rhythm, but the handshake as a whole still ends.
// The loop runs 700 ticks, past the limit from either start.
TEST(LoopbackClientTest, WithoutAWelcomeTheHandshakeGivesUpAfter640Ticks) {
    auto client = identity_client();
    ScriptedServer server(*client);
    InputFrame frame;
    std::vector<std::uint64_t> sent_at;
    for (std::uint64_t t = 50; t < 50 + 700; ++t) {
        if (!client->next_datagram(t, frame).empty()) sent_at.push_back(t);
        // The cookie arrives after the hello of tick 50 has been sent, so the first join can go
        // out at 51 at the earliest.
        if (t == 50) client->receive(server.cookie_reply(), t);  // joins from then on
    }
    // One hello and 40 joins. The joins leave at 51, 67 and so on up to 675; the next would be due
    // at 691, when the handshake has already given up.
    ASSERT_EQ(sent_at.size(), 41u);
    EXPECT_EQ(sent_at[0], 50u);
    EXPECT_EQ(sent_at[1], 51u);  // the join follows the cookie at once
    EXPECT_EQ(sent_at[2], 67u);
    EXPECT_EQ(sent_at.back(), 51u + 16 * 39);
    EXPECT_EQ(client->state(), LoopbackState::Closed);
    // Closed is final: even a good welcome does not bring the client back.
    client->receive(server.welcome(1, 0), 700);
    EXPECT_EQ(client->state(), LoopbackState::Closed);
}

// No server answers at all. Hellos leave at 0, 16, 32 and so on, 640 / 16 = 40 of them, and the
// one due at 640 is no longer sent.
TEST(LoopbackClientTest, HellosGoOutUntil624) {
    auto client = identity_client();
    InputFrame frame;
    std::vector<std::uint64_t> sent_at;
    for (std::uint64_t t = 0; t < 1000; ++t) {
        if (!client->next_datagram(t, frame).empty()) sent_at.push_back(t);
    }
    ASSERT_EQ(sent_at.size(), 40u);
    EXPECT_EQ(sent_at.back(), 624u);
}

// Starts each test with a client that has finished its handshake: the welcome came at local tick
// 101, the first batch is number 1 and its input tick is 106. Tests send inputs with send() from
// tick 102 on and feed snapshots through deliver(). Those that call server->snapshot() themselves
// choose the sequence number by hand, which leaves the fixture's counter behind.
class ConnectedClient : public ::testing::Test {
protected:
    void SetUp() override { connect(identity_client()); }

    // Tests call this again to swap in another kind of client. The server is built from the client
    // it will talk to, so the client has to be in place first. The sequence counter is not reset,
    // so a swap belongs before the first deliver().
    void connect(std::unique_ptr<LoopbackClient> made) {
        client = std::move(made);
        server = std::make_unique<ScriptedServer>(*client);
        server->connect(*client, 100);
    }

    // The server's next snapshot of the two players at `tick`.
    void deliver(const ServerSnapshot& snapshot, std::uint64_t now, std::uint64_t ack = 0) {
        // The number is used up even when the client refuses the snapshot, so the next delivery
        // has a newer one. With ack left at 0, no batch counts as acknowledged.
        client->receive(server->snapshot(++sequence, snapshot, ack), now);
    }

    std::unique_ptr<LoopbackClient> client;
    std::unique_ptr<ScriptedServer> server;
    // Starts at 1 and is raised before use, so the first delivered snapshot is number 2.
    std::uint64_t sequence = 1;
};

// Two orders have to hold at once: the sequence number must be newer than the latest accepted one,
// and so must the tick.
TEST_F(ConnectedClient, SnapshotsAreTakenInOrderAndStaleOnesDropped) {
    deliver(two_player_snapshot(110, kOwn, kOpponent), 110);
    EXPECT_EQ(client->accepted_snapshots(), 1u);
    EXPECT_EQ(client->latest_snapshot_sequence(), 2u);

    // The same sequence again, even with a newer tick.
    client->receive(server->snapshot(2, two_player_snapshot(111, kOwn, kOpponent), 0), 111);
    EXPECT_EQ(client->accepted_snapshots(), 1u);
    // A newer sequence with an older or equal tick.
    deliver(two_player_snapshot(110, kOwn, kOpponent), 111);
    // Numbers 3 and 4 go to these two deliveries. Both are newer than 2, so only their ticks, 110
    // and 109 against 110, can refuse them.
    deliver(two_player_snapshot(109, kOwn, kOpponent), 111);
    EXPECT_EQ(client->accepted_snapshots(), 1u);
    EXPECT_EQ(client->latest_snapshot().tick, 110u);

    deliver(two_player_snapshot(111, kOwn, kOpponent), 111);
    EXPECT_EQ(client->accepted_snapshots(), 2u);
    // Accepted snapshots need not have consecutive numbers: 5 follows 2 directly.
    EXPECT_EQ(client->latest_snapshot_sequence(), 5u);
    EXPECT_EQ(client->previous_snapshot().tick, 110u);
}

// Two records take turns, the accepted snapshot written over the previous:
// a refusal, before or after decoding, must leave both as they were.
TEST_F(ConnectedClient, RefusedSnapshotsLeaveTheLatestAndPreviousRecords) {
    // Builds snapshots whose x and deadline both follow from their arguments, so a record that was
    // partly overwritten would show in one of them. Quarter ticks such as 110 / 4 = 27.5 are exact
    // in binary and can be compared for equality.
    const auto at = [](std::uint64_t tick, double x) {
        ServerSnapshot snapshot = two_player_snapshot(tick, kOwn, kOpponent, true);
        snapshot.players[0].movement.position.x = x;
        snapshot.duel->deadline = tick + 1000;
        return snapshot;
    };
    for (std::uint64_t tick = 110; tick < 116; ++tick) {
        deliver(at(tick, static_cast<double>(tick) / 4.0), tick, sequence);
        // A stale tick (decoded, then refused) and a cut payload (refused by
        // the decoder) under newer sequences.
        deliver(at(tick, 99.0), tick);
        std::uint64_t written = 0;
        net::SnapshotRing nothing;
        // Tick + 50 would be new enough and the ring is empty with baseline 0, so the payload is a
        // whole snapshot. Nothing but the missing last byte can be the reason for its refusal.
        const Bytes whole = net::encode_server_snapshot(at(tick + 50, 98.0), 0, nothing, 0, {}, written);
        ASSERT_GT(whole.size(), 1u);
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() - 1));
        // The counter itself is not raised, so the next round's deliver() reuses this number. Its
        // acceptance shows that a snapshot the decoder refused does not spend its sequence number.
        client->receive(net::seal_datagram(MessageKind::Snapshot, {kOwn, sequence + 1, 0}, cut, server->key()), tick);
        // One acceptance per round: 1 at tick 110, 6 at tick 115.
        ASSERT_EQ(client->accepted_snapshots(), tick - 109);
        const ServerSnapshot& latest = client->latest_snapshot();
        EXPECT_EQ(latest.tick, tick);
        EXPECT_EQ(latest.players[0].movement.position.x, static_cast<double>(tick) / 4.0);
        EXPECT_EQ(latest.duel->deadline, tick + 1000);
        // In the first round only one snapshot has been accepted, so there is no previous record
        // to check.
        if (tick > 110) {
            const ServerSnapshot& previous = client->previous_snapshot();
            EXPECT_EQ(previous.tick, tick - 1);
            EXPECT_EQ(previous.players[0].movement.position.x, static_cast<double>(tick - 1) / 4.0);
            EXPECT_EQ(previous.duel->deadline, tick + 999);
        }
    }
}

// Tick 0 must not be taken for a stale one: with nothing accepted yet there is no earlier tick to
// compare with, and the local clock (102 here) plays no part.
TEST_F(ConnectedClient, FirstSnapshotMayHaveAnyTick) {
    deliver(two_player_snapshot(0, kOwn, kOpponent), 102);
    EXPECT_EQ(client->accepted_snapshots(), 1u);
}

// Another session, a wrong key, another kind and a cut payload, each under sequence 2. The good
// datagram at the end has the same number and is still accepted, so none of the refusals spent it.
TEST_F(ConnectedClient, ForeignOrForgedSnapshotsAreDropped) {
    const ServerSnapshot snapshot = two_player_snapshot(110, kOwn, kOpponent);
    net::Bytes16 wrong = server->key();
    wrong[5] ^= 0x10;
    std::uint64_t written = 0;
    net::SnapshotRing empty;
    // An empty ring and baseline 0 give a whole snapshot, which decodes without any earlier one.
    const Bytes payload = net::encode_server_snapshot(snapshot, 0, empty, 0, {}, written);
    client->receive(net::seal_datagram(MessageKind::Snapshot, {kOwn + 1, 2, 0}, payload, server->key()), 110);
    client->receive(net::seal_datagram(MessageKind::Snapshot, {kOwn, 2, 0}, payload, wrong), 110);
    client->receive(net::seal_datagram(MessageKind::Welcome, {kOwn, 2, 0}, payload, server->key()), 110);
    Bytes truncated(payload.begin(), payload.end() - 1);
    client->receive(net::seal_datagram(MessageKind::Snapshot, {kOwn, 2, 0}, truncated, server->key()), 110);
    EXPECT_EQ(client->accepted_snapshots(), 0u);
    client->receive(net::seal_datagram(MessageKind::Snapshot, {kOwn, 2, 0}, payload, server->key()), 110);
    EXPECT_EQ(client->accepted_snapshots(), 1u);
}

// A delta is built on a snapshot both sides hold. The server names its sequence number, and the
// client has to find that snapshot among those it kept.
TEST_F(ConnectedClient, DeltasDecodeAgainstTheAcknowledgedBaseline) {
    ServerSnapshot first = two_player_snapshot(110, kOwn, kOpponent, true);
    first.players[0].movement.position = {1, 2, 3};
    deliver(first, 110);
    ServerSnapshot second = first;
    second.tick = 111;
    second.players[0].movement.position.x = 4;
    // The delta is taken against number 2, the snapshot of tick 110, and only the tick and one x
    // have changed since.
    client->receive(server->snapshot(3, second, 0, /*baseline=*/2), 111);
    ASSERT_EQ(client->accepted_snapshots(), 2u);
    EXPECT_EQ(client->latest_snapshot().players[0].movement.position.x, 4.0);
    // The z of 3 did not change between the two, so it has to survive from the baseline rather
    // than fall back to a default.
    EXPECT_EQ(client->latest_snapshot().players[0].movement.position.z, 3.0);
    // A baseline the client never held refuses the snapshot.
    ServerSnapshot third = second;
    third.tick = 112;
    ScriptedServer other(*client);
    // Called for its effect on that server's ring; the datagram it returns is dropped, so the
    // client never sees number 9.
    other.snapshot(9, first, 0);  // stored in the other ring only
    client->receive(other.snapshot(4, third, 0, 9), 112);
    EXPECT_EQ(client->accepted_snapshots(), 2u);
}

// The event acknowledgement is the highest point reached, either by an event's own number or by
// the base of a block, and it does not go back.
TEST_F(ConnectedClient, BatchesAcknowledgeTheLatestSnapshotAndEvents) {
    std::vector<net::GameEvent> events(2);
    events[0].sequence = 8;
    events[0].body = net::PhaseEvent{3};
    events[1].sequence = 9;
    events[1].body = net::PauseEvent{1};
    // After the snapshot come the acknowledged batch, the baseline (0 for a whole snapshot), the
    // event base 7 and the events 8 and 9.
    client->receive(server->snapshot(2, two_player_snapshot(110, kOwn, kOpponent), 0, 0, 7, events), 110);
    ASSERT_EQ(client->accepted_snapshots(), 1u);
    EXPECT_EQ(client->latest_events().events.size(), 2u);
    EXPECT_EQ(client->event_ack(), 9u);
    // An empty block with a higher base still raises the acknowledgement.
    client->receive(server->snapshot(3, two_player_snapshot(111, kOwn, kOpponent), 0, 0, 12), 111);
    EXPECT_EQ(client->event_ack(), 12u);
    client->receive(server->snapshot(4, two_player_snapshot(112, kOwn, kOpponent), 0, 0, 3), 112);
    // Base 3 lies below 12 and is ignored, yet the snapshot around it is accepted: the next batch
    // acknowledges number 4.
    EXPECT_EQ(client->event_ack(), 12u);

    const auto sent = server->open_moves(send(*client, 112));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->stamp.ack, 4u);
    EXPECT_EQ(sent->batch.event_ack, 12u);
}

// Repeating frames lets an input survive three lost datagrams in a row. At t = 105 the batch holds
// ticks 109, 108, 107 and 106 with move_x 5, 4, 3 and 2; at t = 106 the frame of 106 drops out.
TEST_F(ConnectedClient, BatchesRepeatTheLastFourFramesNewestFirst) {
    std::vector<std::uint64_t> counts;
    for (std::uint64_t t = 102; t < 108; ++t) {
        const auto sent = server->open_moves(send(*client, t, static_cast<std::int8_t>(t - 100)));
        ASSERT_TRUE(sent);
        counts.push_back(sent->batch.count);
        // The first send, at 102, is batch 1, so the number is t - 101.
        EXPECT_EQ(sent->stamp.sequence, t - 101);
        for (std::size_t i = 0; i < sent->batch.count; ++i) {
            // Index 0 is the newest frame. Its tick is t + 4, as the input for 106 is sent at 102,
            // and each step back is one tick older.
            EXPECT_EQ(sent->batch.frames[i].input.tick, t + 4 - i);
            EXPECT_EQ(sent->batch.frames[i].input.move_x, static_cast<std::int8_t>(t - 100 - i));
        }
    }
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 3, 4, 4, 4}));
}

// Inputs made for one round mean nothing in the next, so they may be neither replayed over the new
// state nor sent again.
TEST_F(ConnectedClient, ARoundChangeEmptiesPendingInputsAndTheBatch) {
    deliver(two_player_snapshot(103, kOwn, kOpponent, true, 1), 103);
    // Five inputs, ticks 106 to 110: one more than a batch can hold.
    for (std::uint64_t t = 103; t < 108; ++t) send(*client, t);
    EXPECT_EQ(client->batch_count(), 4);
    EXPECT_GT(client->pending_inputs(), 0u);
    deliver(two_player_snapshot(108, kOwn, kOpponent, true, 2), 108);
    // By its tick alone the snapshot of 108 would take away 106 to 108 and leave two inputs
    // pending. Zero shows that the round change emptied the queue.
    EXPECT_EQ(client->pending_inputs(), 0u);
    // The opponent's history starts afresh too and holds the new round's first snapshot alone, so
    // no view blends across two rounds.
    EXPECT_EQ(client->history_size(), 1u);
    const auto sent = server->open_moves(send(*client, 108));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->batch.count, 1);
}

// A changed generation has the same effect without any duel record or round number in the
// snapshot.
TEST_F(ConnectedClient, ANewGenerationResetsTheStreamToo) {
    ServerSnapshot snapshot = two_player_snapshot(103, kOwn, kOpponent);
    deliver(snapshot, 103);
    for (std::uint64_t t = 103; t < 106; ++t) send(*client, t);
    snapshot.tick = 106;
    snapshot.generation = 1;
    deliver(snapshot, 106);
    // The inputs sent were 106, 107 and 108. A snapshot of 106 in the same generation would have
    // left two of them pending and three frames in the batch.
    EXPECT_EQ(client->pending_inputs(), 0u);
    EXPECT_EQ(client->batch_count(), 0);
}

// The queue of inputs awaiting the server's answer holds 768 entries. When it is full the oldest
// gives way, and sending goes on.
TEST_F(ConnectedClient, The769thPendingInputPushesOutTheOldest) {
    // Snapshots without the own player keep the client alive and leave the
    // pending inputs (ticks 106 on) alone.
    for (std::uint64_t t = 102; t < 102 + 769; ++t) {
        // At 200, 300 and so on to 800, with ticks 2 to 8. They rise, so they are accepted;
        // without them the client would close at 741, before the queue is full.
        if (t % 100 == 0) deliver(two_player_snapshot(t / 100, 0, kOpponent), t);
        ASSERT_FALSE(send(*client, t).empty()) << t;
        EXPECT_EQ(client->pending_inputs(), std::min<std::size_t>(t - 101, 768)) << t;
    }
    // Tick 106 is gone: a snapshot of 106 finds 107 first and removes nothing.
    deliver(two_player_snapshot(106, kOwn, kOpponent), 871);
    // The queue now holds the inputs 107 to 874.
    EXPECT_EQ(client->pending_inputs(), 768u);
    // One of 107 removes the (now) oldest.
    deliver(two_player_snapshot(107, kOwn, kOpponent), 871);
    EXPECT_EQ(client->pending_inputs(), 767u);
}

// The silence is counted from the arrival of the last accepted snapshot: at 749 it is 639 ticks
// long and the client still sends, at 750 it is 640 and the client closes.
TEST_F(ConnectedClient, SilenceFor640TicksClosesForGood) {
    deliver(two_player_snapshot(110, kOwn, kOpponent), 110);
    EXPECT_FALSE(send(*client, 749).empty());
    EXPECT_TRUE(send(*client, 750).empty());
    EXPECT_EQ(client->state(), LoopbackState::Closed);
    // A sound snapshot with a newer tick, refused for no other reason than the closed state.
    deliver(two_player_snapshot(751, kOwn, kOpponent), 751);
    EXPECT_EQ(client->accepted_snapshots(), 1u);
    EXPECT_TRUE(send(*client, 752).empty());
}

// With no snapshot to count from, the limit runs from the welcome: 101 + 640 = 741.
TEST_F(ConnectedClient, WithoutSnapshotsTheWelcomeStartsTheSilence) {
    EXPECT_FALSE(send(*client, 740).empty());
    EXPECT_TRUE(send(*client, 741).empty());  // welcome at 101
}

// When the room has already passed an input's tick as it acknowledges the batch, the client jumps
// its input ticks ahead. The batches sent so far are marked, because their inputs still carry the
// old lead and would otherwise cause one jump after another.
TEST_F(ConnectedClient, LateInputsMoveTheLeadAndDropTheResentFrames) {
    // Batches 1..3 for ticks 106..108.
    for (std::uint64_t t = 102; t < 105; ++t) send(*client, t);
    // The room answers batch 2 (input 107) at tick 110: it was late.
    deliver(two_player_snapshot(110, kOwn, kOpponent), 110, 2);
    // packet sequence 3 - ack 2 + 5 = 6 ticks ahead of the snapshot.
    EXPECT_EQ(client->next_input_tick(), 116u);
    // The frames waiting to be repeated belong to ticks the room has passed, so repeating them is
    // no use.
    EXPECT_EQ(client->batch_count(), 0);
    const auto sent = server->open_moves(send(*client, 110));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->batch.count, 1);
    EXPECT_EQ(sent->batch.frames[0].input.tick, 116u);
    // Acknowledgements up to the mark (sequence 3) do not move it again.
    deliver(two_player_snapshot(111, kOwn, kOpponent), 111, 3);
    // Batch 3 held input 108, which is late against 111 as well, but it was sent before the jump.
    EXPECT_EQ(client->next_input_tick(), 117u);
    // A batch in time does not either.
    deliver(two_player_snapshot(112, kOwn, kOpponent), 112, 4);
    EXPECT_EQ(client->next_input_tick(), 117u);
    // The tick alone cannot show that nothing moved: a second jump at 111 would also give 111 + (4
    // - 3) + 5 = 117. It would have emptied the batch, though, and the frame for 116 is still
    // there.
    EXPECT_EQ(client->batch_count(), 1);
}

// Datagrams can be lost, so the profile is repeated until the room acknowledges a batch numbered
// at or after the first one that carried it.
TEST_F(ConnectedClient, ProfileGoesOutUntilABatchCarryingItIsAcknowledged) {
    net::PlayerProfile profile;
    profile.strings[0] = "skin-a";
    client->set_profile(profile);
    EXPECT_FALSE(client->profile_acknowledged());
    auto first = server->open_moves(send(*client, 102));
    ASSERT_TRUE(first && first->batch.profile);
    EXPECT_EQ(*first->batch.profile, profile);
    auto second = server->open_moves(send(*client, 103));
    ASSERT_TRUE(second && second->batch.profile);
    // The acknowledgement of batch 0 (before the profile) is not enough.
    deliver(two_player_snapshot(103, kOwn, kOpponent), 103, 0);
    EXPECT_FALSE(client->profile_acknowledged());
    // Batch 1 was the first to carry the profile, so its acknowledgement is enough although batch
    // 2 carried it too.
    deliver(two_player_snapshot(104, kOwn, kOpponent), 104, 1);
    EXPECT_TRUE(client->profile_acknowledged());
    auto third = server->open_moves(send(*client, 104));
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->batch.profile);
    // Setting the same profile again changes nothing.
    client->set_profile(profile);
    EXPECT_TRUE(client->profile_acknowledged());
}

// The action goes out when the latest snapshot is in the loading phase and the map change the
// caller reports is the one that snapshot names.
TEST_F(ConnectedClient, ReadyActionOnlyWhileLoadingWithTheMatchingMapChange) {
    ServerSnapshot loading = two_player_snapshot(103, kOwn, kOpponent, true, 0);
    loading.duel->phase = net::DuelPhase::Loading;
    loading.duel->map_changes = 2;
    deliver(loading, 103);
    auto none = server->open_moves(send(*client, 103));
    ASSERT_TRUE(none);
    // The phase is right, but the caller has not reported a map change yet.
    EXPECT_EQ(none->batch.action, 0);
    // The change number 2 equals map_changes of the snapshot, so the action value 1 is sent.
    client->set_map_change_ack(2, 1);
    auto ready = server->open_moves(send(*client, 104));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->batch.action, 1);
    // Being ready for change 1 says nothing about change 2, so the action falls back to 0.
    client->set_map_change_ack(1, 1);
    auto stale = server->open_moves(send(*client, 105));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->batch.action, 0);
}

// The movement function changes nothing, so replaying the pending inputs has to give back the
// server's state, even though each snapshot moves the player away from the prediction.
TEST_F(ConnectedClient, IdentityPredictionFollowsTheServer) {
    for (std::uint64_t t = 102; t < 140; ++t) {
        send(*client, t, 10);
        ServerSnapshot snapshot = two_player_snapshot(t, kOwn, kOpponent);
        // Multiples of 0.5 are exact, and the position differs from one snapshot to the next, so a
        // prediction left uncorrected would be caught at once.
        snapshot.players[1].movement.position = {0.5 * static_cast<double>(t % 7), 0, 1};
        snapshot.players[1].weapon.ammo = static_cast<std::uint16_t>(t);
        deliver(snapshot, t);
        EXPECT_TRUE(client->has_prediction());
        EXPECT_EQ(client->own_state().movement.position.x, snapshot.players[1].movement.position.x) << t;
        EXPECT_EQ(client->own_state().weapon.ammo, t);
    }
}

TEST_F(ConnectedClient, PredictionReplaysPendingInputsOverTheServerState) {
    // Replaces the fixture's identity client before any snapshot has been delivered.
    connect(walking_client());
    // The first snapshot gives the prediction its start; nothing is pending
    // yet, so the gap up to the next input tick (106) is replayed idle.
    deliver(two_player_snapshot(102, kOwn, kOpponent), 102);
    ASSERT_TRUE(client->has_prediction());
    EXPECT_EQ(client->own_state().movement.position.x, 0.0);
    // Three inputs of 10 cm each, predicted at once.
    for (std::uint64_t t = 103; t < 106; ++t) send(*client, t, 10);
    // Compared within a tolerance because 0.1 has no exact binary form and the three steps add up
    // rounding.
    EXPECT_NEAR(client->own_state().movement.position.x, 0.3, 1e-12);
    EXPECT_EQ(client->pending_inputs(), 3u);  // ticks 106, 107, 108

    // The server ran input 106 and agrees with it: nothing is rebuilt.
    ServerSnapshot agreed = two_player_snapshot(106, kOwn, kOpponent);
    // Computed exactly as the movement function computes it, so it equals the position predicted
    // for 106 to the last bit; a literal reached another way might count as a disagreement.
    agreed.players[1].movement.position.x = 0.0 + 0.01 * 10;  // as predicted
    agreed.players[1].weapon.ammo = 9;
    deliver(agreed, 106);
    EXPECT_NEAR(client->own_state().movement.position.x, 0.3, 1e-12);
    // Agreement on movement keeps the predicted position but still takes over the rest of the
    // server's state, such as the ammunition.
    EXPECT_EQ(client->own_state().weapon.ammo, 9);
    EXPECT_EQ(client->pending_inputs(), 2u);

    // At 107 the server put the player elsewhere: replay 108 over it.
    ServerSnapshot moved = two_player_snapshot(107, kOwn, kOpponent);
    moved.players[1].movement.position.x = 5.0;
    // The prediction for 107 was about 0.2. The difference throws it away: the server's 5.0
    // becomes the start, and input 108, the one still pending, adds 0.1.
    deliver(moved, 107);
    EXPECT_NEAR(client->own_state().movement.position.x, 5.1, 1e-12);
    EXPECT_EQ(client->pending_inputs(), 1u);
}

// In the freeze phase the player does not move on the server, so predicted steps would have to be
// taken back with each snapshot.
TEST_F(ConnectedClient, NoReplayOutsideTheFight) {
    connect(walking_client());
    ServerSnapshot freeze = two_player_snapshot(102, kOwn, kOpponent, true);
    freeze.duel->phase = net::DuelPhase::Freeze;
    deliver(freeze, 102);
    // These inputs are sent as usual for ticks 106 to 108; they are just not applied to the own
    // state.
    for (std::uint64_t t = 103; t < 106; ++t) send(*client, t, 10);
    EXPECT_EQ(client->own_state().movement.position.x, 0.0);
    freeze.tick = 107;
    freeze.players[1].movement.position.x = 2.0;
    deliver(freeze, 107);
    // Input 108 is newer than the snapshot of 107. Replaying it would give 2.1.
    EXPECT_EQ(client->own_state().movement.position.x, 2.0);
}

// The ticks between the first snapshot and the next input are filled with idle steps. That gap
// follows from numbers the server sends, so it needs a limit, or a single receive() could run for
// a trillion steps.
TEST(LoopbackClientReplayTest, AFarOffJoinTickReplaysAtMostTheQueuesSpan) {
    // Declared before the client, whose movement function holds a reference to it.
    std::uint64_t calls = 0;
    auto client = std::make_unique<LoopbackClient>(scripted_ticket(), [&](net::PlayerState state,
                                                                         const sim::PlayerInput&) {
        ++calls;
        return state;
    });
    ScriptedServer server(*client);
    InputFrame frame;
    client->next_datagram(1, frame);
    client->receive(server.cookie_reply(), 1);
    client->next_datagram(2, frame);
    client->receive(server.welcome(1'000'000'000'000, 1), 2);  // inputs a trillion ticks ahead
    ASSERT_EQ(client->state(), LoopbackState::Connected);
    // The snapshot has tick 5, so the gap to the next input is about 10^12 ticks.
    client->receive(server.snapshot(2, two_player_snapshot(5, kOwn, kOpponent), 0), 3);
    EXPECT_EQ(client->accepted_snapshots(), 1u);
    EXPECT_EQ(calls, LoopbackClient::kMaxPendingInputs);
    EXPECT_TRUE(client->has_prediction());
}

// --- The opponent view ---

class OpponentViewTest : public ConnectedClient {
protected:
    // Snapshots at ticks 110..114, opponent at x = tick, moving 128 m/s in x.
    void stream(std::uint64_t arrival_offset = 0) {
        // The sequence numbers run from 2 for tick 110 to 6 for tick 114. At 128 ticks a second,
        // 128 m/s is one metre a tick, so position and velocity agree. The crouch is 1 at tick 113
        // alone, which makes a blend with a neighbour visible.
        for (std::uint64_t t = 110; t < 115; ++t) {
            ServerSnapshot snapshot = two_player_snapshot(t, kOwn, kOpponent);
            snapshot.players[0].movement.position = {static_cast<double>(t), 1, 2};
            snapshot.players[0].movement.velocity = {128, 0, 0};
            snapshot.players[0].movement.crouch = t == 113 ? 1.0 : 0.0;
            deliver(snapshot, t + arrival_offset);
        }
    }
};

// The view is invalid in two cases: before any snapshot, and when the snapshots received hold no
// opponent.
TEST_F(OpponentViewTest, NoOpponentOrHistoryIsNotValid) {
    EXPECT_FALSE(client->extrapolate_opponent(0).valid);
    deliver(two_player_snapshot(110, kOwn, 0), 110);
    EXPECT_FALSE(client->extrapolate_opponent(0).valid);
}

// The render time is the latest snapshot's tick, plus the local ticks since it arrived, minus one,
// plus the code as a fraction of 65536. Here that is 114 + 0 - 1 = 113 for code 0 and 113.5 for
// code 32768.
TEST_F(OpponentViewTest, TheBotsTimingShowsTheTickBeforeTheLatest) {
    stream();
    // The bot thinks at 115 with the snapshot of 114 taken at 114.
    const net::OpponentView view = client->extrapolate_opponent(0);
    ASSERT_TRUE(view.valid);
    EXPECT_EQ(view.tick, 113u);
    EXPECT_EQ(view.fraction, 0);
    EXPECT_EQ(view.position.x, 113.0);
    EXPECT_EQ(view.crouch, 1.0);
    EXPECT_EQ(view.player_id, kOpponent);
    // A render time that falls exactly on an entry uses that entry as the newer of the pair, with
    // the one before it as the older.
    EXPECT_EQ(view.newer_sequence, 5u);  // tick 113
    EXPECT_EQ(view.older_sequence, 4u);  // tick 112

    const net::OpponentView half = client->extrapolate_opponent(32768);
    EXPECT_EQ(half.tick, 113u);
    EXPECT_EQ(half.fraction, 32768);
    EXPECT_EQ(half.position.x, 113.5);
    // Halfway between the crouch of 1 at tick 113 and that of 0 at tick 114.
    EXPECT_EQ(half.crouch, 0.5);
    EXPECT_EQ(half.newer_sequence, 6u);
    EXPECT_EQ(half.older_sequence, 5u);
}

// The render time is 114 + 2 - 1 + 0.5 = 115.5, beyond the newest entry. The view names that
// entry, with fraction 0 and both sequence numbers equal, and moves its position on by 1.5 ticks
// of velocity.
TEST_F(OpponentViewTest, TwoTicksAfterArrivalExtrapolatesOneAndAHalfTicks) {
    stream();
    send(*client, 116);  // highest local tick 116, the latest (114) arrived at 114
    const net::OpponentView view = client->extrapolate_opponent(32768);
    ASSERT_TRUE(view.valid);
    EXPECT_EQ(view.tick, 114u);
    EXPECT_EQ(view.fraction, 0);
    EXPECT_EQ(view.newer_sequence, 6u);
    EXPECT_EQ(view.older_sequence, 6u);
    EXPECT_DOUBLE_EQ(view.position.x, 114.0 + 128.0 * 1.5 / 128.0);
}

// The render time would be 114 + 186 - 1 = 299, but the motion stops at 6.4 ticks, which is 0.05 s
// at 128 ticks a second. A silent opponent therefore does not run off across the map.
TEST_F(OpponentViewTest, ExtrapolationStopsAt6Point4Ticks) {
    stream();
    // 186 ticks after the last snapshot, well within the 640 after which the client would close.
    send(*client, 300);
    const net::OpponentView view = client->extrapolate_opponent(0);
    EXPECT_DOUBLE_EQ(view.position.x, 114.0 + 6.4);
}

// The render time is 110 - 1 = 109, for which there is no pair to blend. The single entry serves
// as both newer and older.
TEST_F(OpponentViewTest, BeforeTheHistoryShowsItsOldestEntry) {
    // One snapshot: the render tick lies before it.
    ServerSnapshot snapshot = two_player_snapshot(110, kOwn, kOpponent);
    snapshot.players[0].movement.position = {7, 0, 0};
    deliver(snapshot, 110);
    const net::OpponentView view = client->extrapolate_opponent(0);
    ASSERT_TRUE(view.valid);
    EXPECT_EQ(view.tick, 110u);
    EXPECT_EQ(view.newer_sequence, 2u);
    EXPECT_EQ(view.older_sequence, 2u);
    EXPECT_EQ(view.position.x, 7.0);
}

// There is nothing to blend from, so the newer entry is shown as it stands. Tick, fraction and
// sequence numbers describe that entry and not the render time, so they match the position shown.
TEST_F(OpponentViewTest, AnOpponentMissingFromTheOlderEntryIsShownUnblended) {
    deliver(two_player_snapshot(110, kOwn, 0), 110);
    ServerSnapshot a = two_player_snapshot(111, kOwn, kOpponent);
    a.players[0].movement.position.x = 3;
    deliver(a, 111);
    // Render 110.5 lies between 110 (no opponent) and 111.
    const net::OpponentView view = client->extrapolate_opponent(32768);
    ASSERT_TRUE(view.valid);
    EXPECT_EQ(view.position.x, 3.0);
    EXPECT_EQ(view.tick, 111u);
    EXPECT_EQ(view.fraction, 0);
    EXPECT_EQ(view.newer_sequence, 3u);
    EXPECT_EQ(view.older_sequence, 3u);
}

// The older entry at 110 has the opponent at x = 1, but the view does not hold on to it: it goes
// to the latest snapshot, at x = 5.
TEST_F(OpponentViewTest, AnOpponentMissingFromTheNewerEntryIsShownAsLatest) {
    ServerSnapshot a = two_player_snapshot(110, kOwn, kOpponent);
    a.players[0].movement.position.x = 1;
    deliver(a, 110);
    deliver(two_player_snapshot(111, kOwn, 0), 111);
    ServerSnapshot c = two_player_snapshot(112, kOwn, kOpponent);
    c.players[0].movement.position.x = 5;
    deliver(c, 112);
    // Render 111: the entry of 111 lacks the opponent.
    const net::OpponentView view = client->extrapolate_opponent(0);
    ASSERT_TRUE(view.valid);
    EXPECT_EQ(view.position.x, 5.0);
    EXPECT_EQ(view.tick, 112u);
    EXPECT_EQ(view.newer_sequence, 4u);
    EXPECT_EQ(view.older_sequence, 4u);
}

TEST_F(OpponentViewTest, AWrappedHistoryWithGapsBlendsTheTwoEntriesAroundTheRenderTick) {
    // Every other tick from 100 to 170: 36 snapshots, so the history has
    // wrapped and its oldest entries are gone.
    for (std::uint64_t t = 100; t <= 170; t += 2) {
        ServerSnapshot snapshot = two_player_snapshot(t, kOwn, kOpponent);
        snapshot.players[0].movement.position = {static_cast<double>(t) * 2.0, 0, 0};
        deliver(snapshot, t);
    }
    ASSERT_EQ(client->history_size(), LoopbackClient::kHistorySize);
    // Render 169.25 lies between the entries of 168 and 170.
    const net::OpponentView view = client->extrapolate_opponent(16384);
    ASSERT_TRUE(view.valid);
    EXPECT_EQ(view.tick, 169u);
    EXPECT_EQ(view.fraction, 16384);
    EXPECT_EQ(view.newer_sequence, sequence);
    EXPECT_EQ(view.older_sequence, sequence - 1);
    // 169.25 is 1.25 ticks into a gap of 2, so the weight is 0.625 and x is 338.5. A weight taken
    // from the fraction alone, 0.25, would fit only neighbouring ticks.
    EXPECT_EQ(view.position.x, 336.0 + (340.0 - 336.0) * 0.625);
    // A local tick after the newest arrived, the render time is its tick:
    // the same pair, wholly the newer entry.
    send(*client, 171);
    const net::OpponentView newest = client->extrapolate_opponent(0);
    EXPECT_EQ(newest.tick, 170u);
    EXPECT_EQ(newest.newer_sequence, sequence);
    EXPECT_EQ(newest.older_sequence, sequence - 1);
    EXPECT_EQ(newest.position.x, 340.0);
}

// Each frame owns four places in the rewinds, 4 * i to 4 * i + 3, and has as many filled as it has
// shots with a valid view. The rewind tells the room which moment of the opponent's movement the
// shot was aimed at.
TEST_F(OpponentViewTest, ShotsCarryRewindsFromTheOpponentView) {
    stream();
    InputFrame frame;
    frame.shot_count = 2;
    frame.shot_codes = {0, 32768, 0, 0};
    const auto sent = server->open_moves(client->next_datagram(115, frame));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sent->batch.rewinds[0]);
    ASSERT_TRUE(sent->batch.rewinds[1]);
    EXPECT_FALSE(sent->batch.rewinds[2]);
    // The view is taken before this call's own tick, 115, counts as local time. Counted first, it
    // would put the shot at 114 instead of the 113 the caller saw.
    EXPECT_EQ(sent->batch.rewinds[0]->shot_tick, 113u);
    EXPECT_EQ(sent->batch.rewinds[0]->fraction, 0);
    EXPECT_EQ(sent->batch.rewinds[0]->newer_sequence, 5u);
    EXPECT_EQ(sent->batch.rewinds[0]->older_sequence, 4u);
    EXPECT_EQ(sent->batch.rewinds[1]->fraction, 32768);
    EXPECT_EQ(sent->batch.rewinds[1]->newer_sequence, 6u);

    // Given rewinds are taken as they are.
    net::FrameRewinds given{};
    // Values that no view of this history would give, so the result shows they were not worked out
    // again.
    given[0] = net::ShotRewind{42, 7, 3, 2};
    InputFrame next;
    next.shot_count = 1;
    const auto second = server->open_moves(client->next_datagram(116, next, &given));
    ASSERT_TRUE(second && second->batch.rewinds[0]);
    EXPECT_EQ(second->batch.rewinds[0]->shot_tick, 42u);
    // The previous frame's rewinds moved along with it.
    ASSERT_TRUE(second->batch.rewinds[4]);
    // Index 4 is the first place of the frame before, whose first shot was at 113.
    EXPECT_EQ(second->batch.rewinds[4]->shot_tick, 113u);
}

// The rooms' bot client (keep_player_state, whose calls it leaves out) and
// one whose movement function does the same through a lambda (called every
// time) follow one stream of snapshots: agreeing and disagreeing states,
// late inputs, phases outside the fight, round changes and shots. One sends
// through next_datagram_view and the other through next_datagram, and each
// batch, stamp and prediction must come out the same.
TEST(LoopbackClientKeptStateTest, LeavingOutTheCallsChangesNothing) {
    std::unique_ptr<LoopbackClient> kept = net::make_loopback_client(scripted_ticket());
    std::unique_ptr<LoopbackClient> called = std::make_unique<LoopbackClient>(
        scripted_ticket(),
        [](net::PlayerState state, const sim::PlayerInput& input) { return net::keep_player_state(state, input); });
    ScriptedServer kept_server(*kept);
    ScriptedServer called_server(*called);
    kept_server.connect(*kept, 100);
    called_server.connect(*called, 100);

    // A fixed seed gives the same stream on every run. The draws depend on their order, so adding
    // or removing one changes everything after it.
    std::mt19937_64 rng(77);
    std::uint64_t sequence = 1;
    std::uint32_t round = 1;
    std::uint64_t tick = 102;
    for (std::uint64_t now = 102; now < 900; ++now) {
        InputFrame frame;
        // The remainder is made signed before 127 is subtracted, which gives -127 to 127.
        frame.input.move_x = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
        frame.input.yaw = static_cast<std::uint16_t>(rng());
        if (rng() % 5 == 0) {
            frame.shot_count = static_cast<std::uint8_t>(1 + rng() % 4);
            for (std::size_t k = 0; k < frame.shot_count; ++k) frame.shot_codes[k] = static_cast<std::uint16_t>(rng());
        }
        // Both clients start from an equal frame, whatever the first call does with the one it is
        // given.
        InputFrame frame_copy = frame;
        const net::ByteView view = kept->next_datagram_view(now, frame);
        const Bytes bytes = called->next_datagram(now, frame_copy);
        const auto a = kept_server.open_moves(view);
        const auto b = called_server.open_moves(bytes);
        ASSERT_TRUE(a && b) << now;
        EXPECT_EQ(a->stamp.sequence, b->stamp.sequence);
        EXPECT_EQ(a->stamp.ack, b->stamp.ack);
        // Comparing the encoded bytes covers every field that is sent: frames, rewinds, profile,
        // action and event acknowledgement.
        EXPECT_EQ(net::encode_move_batch(a->batch), net::encode_move_batch(b->batch)) << now;

        // Most ticks a snapshot; now and then none, a repeat of the tick
        // (refused) or a jump ahead.
        const std::uint64_t draw = rng() % 20;
        if (draw == 0) continue;
        // On average the server's tick rises by nearly 1.9 per round (17/20 of 1 plus 1/20 of
        // 20.5) while the local clock rises by 1. The room thus keeps overtaking the inputs, and
        // the late path is taken again and again.
        tick += draw == 1 ? 0 : draw == 2 ? 1 + rng() % 40 : 1;
        if (rng() % 150 == 0) ++round;
        ServerSnapshot snapshot = two_player_snapshot(tick, kOwn, kOpponent, true, round);
        snapshot.duel->phase = rng() % 6 == 0 ? net::DuelPhase::Freeze : net::DuelPhase::Fight;
        // A signed zero now and then: it equals the zero it replaces.
        const double sign = rng() % 4 == 0 ? -1.0 : 1.0;
        snapshot.players[0].movement.position = {sign * static_cast<double>(rng() % 100) / 8.0, 0, 1};
        snapshot.players[0].movement.velocity = {static_cast<double>(rng() % 9), 0, 0};
        // Three positions and, below, four ammunition counts: few enough that the prediction often
        // agrees with the snapshot and often does not.
        snapshot.players[1].movement.position = {static_cast<double>(rng() % 3) / 4.0, 0, 2};
        snapshot.players[1].weapon.ammo = static_cast<std::uint16_t>(rng() % 4);
        const std::uint64_t ack = a->stamp.sequence - rng() % 3;
        ++sequence;
        kept->receive(kept_server.snapshot(sequence, snapshot, ack), now);
        called->receive(called_server.snapshot(sequence, snapshot, ack), now);
        ASSERT_EQ(kept->accepted_snapshots(), called->accepted_snapshots());
        ASSERT_EQ(kept->has_prediction(), called->has_prediction());
        ASSERT_EQ(kept->pending_inputs(), called->pending_inputs());
        ASSERT_EQ(kept->next_input_tick(), called->next_input_tick());
        const net::PlayerState& x = kept->own_state();
        const net::PlayerState& y = called->own_state();
        EXPECT_EQ(x.player_id, y.player_id);
        // The bits are compared because == takes 0.0 and -0.0 for equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(x.movement.position.x),
                  std::bit_cast<std::uint64_t>(y.movement.position.x));
        EXPECT_EQ(x.movement.velocity.x, y.movement.velocity.x);
        EXPECT_EQ(x.movement.position.z, y.movement.position.z);
        EXPECT_EQ(x.weapon.ammo, y.weapon.ammo);
    }
    // About 700 snapshots are expected to be accepted. The floor keeps the comparison from passing
    // on a stream that was mostly refused.
    EXPECT_GT(kept->accepted_snapshots(), 500u);
}

// The batch as move_datagram built it before it moved only the rewinds of
// frames with shots: the whole shift of frames and rewinds, kept as it stood.
struct ReferenceBatch {
    // push() fills frames and rewinds; count and the remaining fields are set by the test.
    net::MoveBatch batch;

    void push(const InputFrame& frame, const net::FrameRewinds* rewinds, const LoopbackClient& client) {
        // From the back to the front, so that each frame is copied before it is overwritten:
        // places 8 to 11 go to 12 to 15 first, then 4 to 7 to 8 to 11. The other way round, the
        // newest frame would be copied into every place.
        for (std::size_t i = batch.frames.size() - 1; i > 0; --i) {
            batch.frames[i] = batch.frames[i - 1];
            for (std::size_t k = 0; k < 4; ++k) batch.rewinds[4 * i + k] = batch.rewinds[4 * (i - 1) + k];
        }
        batch.frames[0] = frame;
        if (rewinds != nullptr) {
            for (std::size_t k = 0; k < 4; ++k) batch.rewinds[k] = (*rewinds)[k];
        } else {
            // After the shift these places still hold the previous frame's rewinds, so a frame
            // with fewer shots would otherwise inherit them.
            for (std::size_t k = 0; k < 4; ++k) batch.rewinds[k].reset();
            const std::size_t shots = std::min<std::size_t>(frame.shot_count, 4);
            for (std::size_t k = 0; k < shots; ++k) {
                const net::OpponentView view = client.extrapolate_opponent(frame.shot_codes[k]);
                // Without a valid view the place stays empty and the shot goes out without a
                // rewind.
                if (view.valid) {
                    batch.rewinds[k] =
                        net::ShotRewind{view.tick, view.fraction, view.newer_sequence, view.older_sequence};
                }
            }
        }
    }
};

// A stream of frames with and without shots, rewinds given and made from the
// opponent view, late inputs that cut the batch short and rounds that empty
// it: every payload is the reference batch's, byte for byte.
TEST(LoopbackClientBatchTest, EveryPayloadIsTheWholeShiftsBatch) {
    std::unique_ptr<LoopbackClient> client = identity_client();
    ScriptedServer server(*client);
    server.connect(*client, 100);
    ReferenceBatch reference;

    std::mt19937_64 rng(91);
    std::uint64_t sequence = 1;
    std::uint32_t round = 1;
    std::uint64_t tick = 102;
    int with_shots = 0;
    int cut_short = 0;
    // Zero before the first batch, so that a count of 1 is expected there and not taken for a
    // reset.
    std::uint8_t last_count = 0;
    for (std::uint64_t now = 102; now < 1'500; ++now) {
        InputFrame frame;
        frame.input.move_x = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
        frame.input.yaw = static_cast<std::uint16_t>(rng());
        if (rng() % 3 == 0) {
            frame.shot_count = static_cast<std::uint8_t>(1 + rng() % 4);
            // All four codes are filled even when fewer shots are fired, so a client that looked
            // beyond shot_count would make rewinds the reference lacks.
            for (std::size_t k = 0; k < 4; ++k) frame.shot_codes[k] = static_cast<std::uint16_t>(rng());
            ++with_shots;
        }
        net::FrameRewinds given{};
        const bool give = rng() % 4 == 0;
        if (give) {
            // Rewinds beyond the frame's shots too, which no batch carries.
            for (std::size_t k = 0; k < 4; ++k) {
                // About a third of the places stay empty, so gaps between the shots of one frame
                // are covered as well.
                if (rng() % 3 != 0) given[k] = net::ShotRewind{rng() % 5'000, static_cast<std::uint16_t>(rng()), rng() % 90, rng() % 90};
            }
        }
        InputFrame stamped = frame;
        // Read before sending, because building the datagram moves the client on to the next tick.
        stamped.input.tick = client->next_input_tick();
        // The reference takes its opponent views from the client, so it has to do so before the
        // call below advances the local clock.
        reference.push(stamped, give ? &given : nullptr, *client);
        const net::ByteView datagram = client->next_datagram_view(now, frame, give ? &given : nullptr);

        net::PacketStamp stamp{};
        net::ByteView payload;
        ASSERT_TRUE(net::open_datagram(net::kind_byte(MessageKind::Moves), datagram, server.key(), stamp, payload));
        net::ByteReader reader(payload);
        const std::optional<net::MoveBatch> sent = net::decode_move_batch(reader);
        ASSERT_TRUE(sent) << now;
        // The batch's own resets (late inputs, a new round) start it afresh.
        if (sent->count != std::min<int>(last_count + 1, 4)) ++cut_short;
        last_count = sent->count;
        // These fields come from the batch sent, since only the frames and rewinds are under test.
        // The reference is not emptied on a reset: it still holds older frames, and the smaller
        // count keeps them out of the encoding.
        reference.batch.count = sent->count;
        reference.batch.event_ack = sent->event_ack;
        reference.batch.action = sent->action;
        reference.batch.profile = sent->profile;
        const net::Bytes expected = net::encode_move_batch(reference.batch);
        ASSERT_EQ(net::Bytes(payload.begin(), payload.end()), expected) << now;

        const std::uint64_t draw = rng() % 20;
        if (draw == 0) continue;
        tick += draw == 1 ? 0 : draw == 2 ? 1 + rng() % 40 : 1;
        if (rng() % 120 == 0) ++round;
        ServerSnapshot snapshot = two_player_snapshot(tick, kOwn, kOpponent, true, round);
        snapshot.duel->phase = rng() % 8 == 0 ? net::DuelPhase::Freeze : net::DuelPhase::Fight;
        snapshot.players[0].movement.position = {static_cast<double>(rng() % 100) / 8.0, 0, 1};
        snapshot.players[0].movement.velocity = {static_cast<double>(rng() % 9), 0, 0};
        ++sequence;
        client->receive(server.snapshot(sequence, snapshot, stamp.sequence - rng() % 3), now);
    }
    // About 466 of the 1398 frames should have shots. Both floors make sure that the cases this
    // test is for did occur.
    EXPECT_GT(with_shots, 300);
    EXPECT_GT(cut_short, 5);
}

}  // namespace
}  // namespace qz::test
