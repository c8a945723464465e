// The arena over real sockets on 127.0.0.1: two clients join "ARENA",
// practise in their pods, are paired into a match after the wait, and read
// the scoreboard and seat state they are sent.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>

#include "net/udp_socket.h"
#include "server/hex_id.h"
#include "tests/net/rooms/arena_harness.h"
#include "tests/net/rooms/udp_pump.h"
#include "tests/support/lobby_backend.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::MessageKind;
using net::UdpEndpoint;
using net::UdpSocket;

// One client with its own socket, its protocol state and two tallies. The protocol object builds
// the outgoing datagrams and checks the replies, while the socket just carries the bytes.
// Different values of n give the two players different ids and tickets.
struct UdpPlayer {
    explicit UdpPlayer(std::uint8_t n) : socket(loopback_socket()), protocol(id16(0xD0, n)), ticket(id16(0xA0, n)) {}

    UdpSocket socket;
    SessionClient protocol;
    net::Bytes16 ticket;
    int scoreboards = 0;
    int seat_states = 0;

    // The datagrams that arrive within a short wait.
    std::vector<Bytes> receive(std::size_t expected) { return receive_datagrams(socket, expected); }

    // Scoreboards and seat states are counted once they open under the session key. Everything
    // else goes to take_snapshot, including a datagram of those two kinds that fails to open, so
    // bad data fails the test instead of being dropped quietly.
    void take(const std::vector<Bytes>& datagrams) {
        for (const Bytes& d : datagrams) {
            net::PacketStamp stamp{};
            net::ByteView payload;
            const std::uint8_t kind = datagram_kind(d);
            if (kind == net::kind_byte(MessageKind::Scoreboard) &&
                net::open_datagram(kind, d, protocol.session_key(), stamp, payload)) {
                ++scoreboards;
            } else if (kind == net::kind_byte(MessageKind::SeatState) &&
                       net::open_datagram(kind, d, protocol.session_key(), stamp, payload)) {
                ++seat_states;
            } else {
                EXPECT_TRUE(protocol.take_snapshot(d));
            }
        }
    }
};

// Nothing runs in the background here: a player sends, pump hands the waiting datagrams to the
// rooms, and the replies then sit in that player's socket until it reads them. server must stay
// declared before server_at, which reads its port during construction.
class ArenaOverUdp : public ::testing::Test {
protected:
    UdpSocket server = loopback_socket();
    UdpEndpoint server_at{htonl(INADDR_LOOPBACK), server.local_port()};
    ArenaHarness h;
    // Replies leave through the socket the clients send to. The result of the send is not checked
    // here; a lost reply shows up as a short count in receive.
    net::SendFunction send_udp = [this](UdpEndpoint to, net::ByteView bytes) { server.send(to, bytes); };

    // The exact count catches missing datagrams. A failed ASSERT leaves this helper and not the
    // calling test, so later steps still run after a failure.
    void pump(std::uint64_t now, std::size_t expected) {
        ASSERT_EQ(pump_datagrams(server, h.rooms, now, h.unix_now, send_udp, expected), expected);
    }

    void send(UdpPlayer& player, const Bytes& datagram) { ASSERT_TRUE(player.socket.send(server_at, datagram)); }

    // Two round trips: hello brings back a cookie, then the join with a ticket brings back a
    // welcome. The cookie has to be taken before the join is built, and the welcome before moves
    // are sent or sealed messages opened.
    void join(UdpPlayer& player, std::uint64_t now) {
        send(player, player.protocol.hello());
        pump(now, 1);
        const auto cookie = player.receive(1);
        ASSERT_EQ(cookie.size(), 1u);
        ASSERT_TRUE(player.protocol.take_cookie(cookie[0]));
        const net::RoomTicket ticket = mint_ticket(test_lobby_secret(), net::kArenaRoomId, player.ticket, h.unix_now + 30);
        send(player, player.protocol.join(ticket, {}));
        pump(now, 1);
        const auto welcome = player.receive(1);
        ASSERT_EQ(welcome.size(), 1u);
        ASSERT_TRUE(player.protocol.take_welcome(welcome[0]));
    }
};

TEST_F(ArenaOverUdp, TwoPlayersArePairedAndReadTheirBoard) {
    UdpPlayer a(1);
    UdpPlayer b(2);
    join(a, 0);
    join(b, 0);
    EXPECT_EQ(h.rooms.room_count(), 2u);
    // Runs 131 ticks, 0 to 130, which takes in both scoreboard ticks, 64 and 128. The moves are
    // pumped before the step so that the rooms have them for that tick.
    for (std::uint64_t t = 0; t <= 130; ++t) {
        send(a, a.protocol.moves(one_frame(t, 20)));
        send(b, b.protocol.moves(one_frame(t)));
        pump(t, 2);
        h.rooms.step(t, send_udp);
        // A snapshot and a seat state each tick, and a scoreboard page every
        // 64 ticks.
        const std::size_t expected = t > 0 && t % 64 == 0 ? 3 : 2;
        // Both sockets are read on every tick, so nothing is left over to upset the next tick's
        // count.
        for (UdpPlayer* p : {&a, &b}) {
            const auto got = p->receive(expected);
            ASSERT_EQ(got.size(), expected) << t;
            p->take(got);
        }
    }
    // One page at tick 64 and one at 128; tick 0 brings none.
    EXPECT_EQ(a.scoreboards, 2);
    EXPECT_EQ(b.seat_states, 131);
    // The count was 2 while both players practised; now the match is the one room left.
    EXPECT_EQ(h.rooms.room_count(), 1u);
    ASSERT_EQ(h.matches().size(), 1u);
    // Both see the match: the other player's session in the snapshot.
    const std::size_t a_seat = h.impl().sessions.at(a.protocol.session_id()).seat;
    // The seat is looked up in the server's session table, so the check does not depend on which
    // seat the pairing gave to a.
    EXPECT_EQ(b.protocol.latest()->players[a_seat].player_id, a.protocol.session_id());
    EXPECT_TRUE(b.protocol.latest()->duel.has_value());
}

TEST_F(ArenaOverUdp, TheLobbyListsTheArenaWithItsPlayersAndFindsItsId) {
    // Empties the server socket and returns once nothing is waiting. A datagram reported as
    // received but without data is skipped, and the loop goes on to the next one.
    const auto pump_lobby = [this] {
        std::array<std::uint8_t, 1'024> buffer{};
        for (;;) {
            UdpEndpoint from;
            const net::UdpReceived got = server.receive(buffer, from);
            if (!got.received) return;
            if (got.data != nullptr) h.rooms.handle_lobby(from, net::ByteView(got.data, got.length), 10, send_udp);
        }
    };
    TestLobbyBackend backend(test_lobby_secret(), server_at, pump_lobby);
    // These joins go through the harness and not through a UdpPlayer, which leaves the server
    // socket to the lobby traffic.
    ASSERT_NE(h.join(1, 0), nullptr);
    ASSERT_NE(h.join(2, 0), nullptr);

    const std::optional<nlohmann::json> list = backend.list_rooms();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);  // the pods are not listed, the arena is
    const nlohmann::json& entry = (*list)[0];
    // The list carries the id as hex text, whereas find_room below gives back the id itself.
    EXPECT_EQ(entry["id"], server::hex_id(net::kArenaRoomId));
    EXPECT_EQ(entry["mode"], "arena");
    EXPECT_EQ(entry["map"], "atrium");
    EXPECT_EQ(entry["humans"], 2);
    EXPECT_EQ(entry["capacity"], 16);
    EXPECT_EQ(backend.find_room(net::kArenaRoomId), net::kArenaRoomId);
}

}  // namespace
}  // namespace qz::test
