// Loopback clients against the real Rooms with a fake simulation: the
// handshake, the move batches the room stores, the snapshot stream with its
// deltas and events, profiles and the ready action, exactly as the room step
// will carry them for a bot (each client's datagrams go in during the tick
// before the room's step, its answers come back at once).
#include <gtest/gtest.h>

#include <memory>
#include <deque>
#include <vector>

#include "net/bot/loopback_client.h"
#include "tests/net/rooms/rooms_harness.h"

namespace qz::test {
namespace {

using net::LoopbackClient;
using net::LoopbackState;

struct Player {
    net::UdpEndpoint at;
    std::unique_ptr<LoopbackClient> client;
    std::int8_t move_x = 0;
};

class LoopbackAgainstRooms : public ::testing::Test {
protected:
    void SetUp() override {
        made = h.make_room(true, {}, 0);
        room = made.room;
    }

    Player& add_player(int n) {
        players.push_back({peer(n), net::make_loopback_client(h.ticket(*room, h.next_ticket_id())), 0});
        return players.back();
    }

    void route(const std::vector<SentDatagram>& out, std::uint64_t now) {
        for (const SentDatagram& d : out) {
            for (Player& p : players) {
                if (d.to == p.at) p.client->receive(d.bytes, now);
            }
        }
    }

    // One server tick: every client's datagram (answers routed at once),
    // then the room step with its snapshots.
    void tick(std::uint64_t now) {
        for (Player& p : players) {
            net::InputFrame frame;
            frame.input.move_x = p.move_x;
            const net::Bytes datagram = p.client->next_datagram(now, frame);
            if (datagram.empty()) continue;
            h.deliver(p.at, datagram, now);
            route(h.take_sent(), now);
        }
        h.step(now);
        route(h.take_sent(), now);
    }

    void run(std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t t = from; t < to; ++t) tick(t);
    }

    RoomsHarness h;
    RoomsHarness::Made made;
    net::Room* room = nullptr;
    std::deque<Player> players;  // stable references
};

TEST_F(LoopbackAgainstRooms, TheHandshakeSeatsTheClient) {
    Player& p = add_player(1);
    tick(10);
    EXPECT_EQ(p.client->state(), LoopbackState::Connecting);
    tick(11);
    ASSERT_EQ(p.client->state(), LoopbackState::Connected);
    EXPECT_EQ(p.client->session_id(), room->seats[0].session_id);
    EXPECT_EQ(p.client->own_seat(), 0);
    EXPECT_EQ(room->seats[0].join_tick, 11u);
    EXPECT_EQ(p.client->next_input_tick(), 16u);
}

TEST_F(LoopbackAgainstRooms, InputsArriveInTimeAndSnapshotsFlowBack) {
    Player& a = add_player(1);
    Player& b = add_player(2);
    a.move_x = 10;
    b.move_x = -20;
    run(10, 200);
    ASSERT_EQ(a.client->state(), LoopbackState::Connected);
    ASSERT_EQ(b.client->state(), LoopbackState::Connected);

    // Every tick from the first stamped one on found its input in the ring.
    const net::Seat& seat0 = room->seats[0];
    EXPECT_EQ(seat0.late, 0u);
    EXPECT_EQ(seat0.early, 0u);
    EXPECT_EQ(seat0.missing_acknowledgements, 0u);
    EXPECT_EQ(seat0.last_fresh_input_tick, 199u);
    const auto& inputs = made.sim->inputs;
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs.back()[0].frame.input.move_x, 10);
    EXPECT_EQ(inputs.back()[1].frame.input.move_x, -20);
    EXPECT_EQ(inputs.back()[0].frame.input.tick, 199u);

    // The room codes against what the client acknowledged, and the client
    // follows its own player exactly (its movement keeps the server state).
    EXPECT_GT(seat0.acknowledged_snapshot, 0u);
    EXPECT_EQ(a.client->latest_snapshot().tick, 199u);
    EXPECT_EQ(a.client->own_state().movement.position.x, made.sim->states[0].movement.position.x);
    EXPECT_EQ(b.client->own_state().movement.position.x, made.sim->states[1].movement.position.x);
    EXPECT_NE(a.client->own_state().movement.position.x, 0.0);

    // Each sees the other one tick behind the latest snapshot.
    const net::OpponentView view = a.client->extrapolate_opponent(0);
    ASSERT_TRUE(view.valid);
    EXPECT_EQ(view.player_id, b.client->session_id());
    EXPECT_EQ(view.tick, 198u);
}

TEST_F(LoopbackAgainstRooms, EventsAreAcknowledgedAndNotResent) {
    Player& p = add_player(1);
    run(10, 20);
    made.sim->queued_events.push_back(net::CueEvent{0, 4, {1, 2, 3}});
    tick(20);
    EXPECT_EQ(p.client->latest_events().events.size(), 1u);
    const std::uint64_t acked = p.client->event_ack();
    EXPECT_EQ(acked, room->event_sequence);
    tick(21);
    tick(22);
    EXPECT_EQ(room->seats[0].acknowledged_event, acked);
    EXPECT_TRUE(p.client->latest_events().events.empty());
}

TEST_F(LoopbackAgainstRooms, AProfileReachesTheRoomAndIsThenLeftOut) {
    Player& p = add_player(1);
    net::PlayerProfile profile;
    profile.strings = {"a", "b", "c", "tung"};
    run(10, 15);
    p.client->set_profile(profile);
    run(15, 20);
    net::PlayerProfile shown = profile;
    shown.strings[3].clear();  // lobby rooms never keep a custom model
    EXPECT_EQ(room->profiles[0], shown);
    EXPECT_EQ(made.sim->profiles[0], shown);
    // The stored profile differs from the client's own (the model), but
    // what counts is that a batch carrying it was acknowledged.
    EXPECT_TRUE(p.client->profile_acknowledged());
}

TEST_F(LoopbackAgainstRooms, TheReadyActionReachesTheSimulationWhileLoading) {
    Player& p = add_player(1);
    made.sim->state->phase = net::DuelPhase::Loading;
    made.sim->state->map_changes = 1;
    run(10, 30);
    EXPECT_TRUE(made.sim->actions.empty());
    p.client->set_map_change_ack(1, 1);
    run(30, 33);
    ASSERT_FALSE(made.sim->actions.empty());
    EXPECT_EQ(made.sim->actions.front().seat, 0u);
    EXPECT_EQ(made.sim->actions.front().action, 1);
    EXPECT_EQ(made.sim->actions.front().echo.map_changes, 1u);
}

TEST_F(LoopbackAgainstRooms, ANewRoundRestartsTheClientsStream) {
    Player& p = add_player(1);
    made.sim->state->phase = net::DuelPhase::Fight;
    made.sim->state->round = 1;
    run(10, 60);
    EXPECT_EQ(p.client->batch_count(), 4);
    made.sim->state->round = 2;
    tick(60);
    EXPECT_EQ(p.client->pending_inputs(), 0u);
    EXPECT_EQ(p.client->batch_count(), 0);
    // The stream goes on in the new round without a missed input.
    const std::uint64_t fresh_before = room->seats[0].held_ticks;
    run(61, 120);
    EXPECT_EQ(room->seats[0].missing_acknowledgements, 0u);
    EXPECT_LE(room->seats[0].held_ticks - fresh_before, 1u);
    EXPECT_EQ(room->seats[0].last_fresh_input_tick, 119u);
}

TEST_F(LoopbackAgainstRooms, AClientTheRoomStopsAnsweringClosesAfter640Ticks) {
    Player& p = add_player(1);
    run(10, 20);
    room->finish(20);  // a finished practice room vacates; a duel room keeps sending
    for (std::uint64_t t = 20; t < 30; ++t) {
        net::InputFrame frame;
        p.client->next_datagram(t, frame);  // nothing reaches the room any more
    }
    net::InputFrame frame;
    EXPECT_FALSE(p.client->next_datagram(19 + 639, frame).empty());
    EXPECT_TRUE(p.client->next_datagram(19 + 640, frame).empty());
    EXPECT_EQ(p.client->state(), LoopbackState::Closed);
}

}  // namespace
}  // namespace qz::test
