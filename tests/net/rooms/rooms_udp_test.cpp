// Real sockets on 127.0.0.1: test clients speak the game protocol to a
// server socket whose datagrams go to Rooms exactly as the server loop hands
// them over, and every answer goes back through that socket.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>

#include "net/udp_socket.h"
#include "net/wire/message_kind.h"
#include "tests/net/rooms/rooms_harness.h"
#include "tests/net/rooms/udp_pump.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::MessageKind;
using net::UdpEndpoint;
using net::UdpSocket;

// A client's socket together with its protocol state. The number n goes into the nonce, so two
// clients in one test never greet with the same one.
struct UdpClient {
    explicit UdpClient(std::uint8_t n) : socket(loopback_socket()), protocol(id16(0xD0, n)) {}

    UdpSocket socket;
    SessionClient protocol;

    // The address the server sees as the sender, which the test compares with the endpoint stored
    // in the seat.
    UdpEndpoint endpoint() const { return UdpEndpoint{htonl(INADDR_LOOPBACK), socket.local_port()}; }

    // The datagrams that arrive within a short wait.
    std::vector<Bytes> receive(std::size_t expected) { return receive_datagrams(socket, expected); }
};

// Each test gets its own server socket and registry. Nothing runs in the background: a datagram
// waits in the server socket until pump hands it to Rooms, so the tests decide the order of
// events.
class RoomsOverUdp : public ::testing::Test {
protected:
    UdpSocket server = loopback_socket();
    // Must stay below server, because members are initialised in the order they are declared and
    // this one reads the server's port.
    UdpEndpoint server_at{htonl(INADDR_LOOPBACK), server.local_port()};
    RoomsHarness h;
    net::SendFunction send_udp = [this](UdpEndpoint to, net::ByteView bytes) { server.send(to, bytes); };
    std::uint64_t accepted = 0;

    // Expects an exact number of datagrams, counting those that Rooms will ignore. A failed
    // assertion here ends only this helper, not the test that called it.
    void pump(std::uint64_t now, std::size_t expected) {
        ASSERT_EQ(pump_datagrams(server, h.rooms, now, h.unix_now, send_udp, expected), expected);
    }

    void send(UdpClient& client, const Bytes& datagram) { ASSERT_TRUE(client.socket.send(server_at, datagram)); }

    // Runs the handshake in lockstep: the join can only be built once the cookie has been taken,
    // so each request is pumped and its answer read before the next is sent.
    void connect(UdpClient& client, const net::Room& room, std::uint64_t now) {
        send(client, client.protocol.hello());
        pump(now, 1);
        const auto cookie = client.receive(1);
        ASSERT_EQ(cookie.size(), 1u);
        ASSERT_TRUE(client.protocol.take_cookie(cookie[0]));
        send(client, client.protocol.join(h.ticket(room, h.next_ticket_id()), net::PlayerProfile{{"x", "", "", ""}}));
        pump(now, 1);
        const auto welcome = client.receive(1);
        ASSERT_EQ(welcome.size(), 1u);
        ASSERT_TRUE(client.protocol.take_welcome(welcome[0]));
    }
};

TEST_F(RoomsOverUdp, TwoClientsJoinPlayAndLeave) {
    auto made = h.make_room(true, {}, 0);
    UdpClient a(1);
    UdpClient b(2);
    // The order of these two calls decides the seats: a gets seat 0 and b seat 1. It also lets b's
    // welcome carry the profile that a joined with.
    connect(a, *made.room, 100);
    connect(b, *made.room, 100);
    EXPECT_EQ(a.protocol.seat(), 0u);
    EXPECT_EQ(b.protocol.seat(), 1u);
    EXPECT_EQ(b.protocol.welcome_profiles()[0].strings[0], "x");
    EXPECT_EQ(made.room->seats[0].endpoint, a.endpoint());

    Bytes replay;
    for (std::uint64_t t = 100; t < 110; ++t) {
        const Bytes moves = a.protocol.moves(one_frame(t, 30));
        if (t == 105) replay = moves;
        send(a, moves);
        send(b, b.protocol.moves(one_frame(t, -30)));
        // The moves for tick t must reach Rooms before the step of t, which uses them up. Each
        // step then sends one snapshot to each client.
        pump(t, 2);
        h.rooms.step(t, send_udp);
        for (UdpClient* c : {&a, &b}) {
            const auto got = c->receive(1);
            ASSERT_EQ(got.size(), 1u);
            ASSERT_TRUE(c->protocol.take_snapshot(got[0]));
        }
    }
    EXPECT_EQ(made.room->seats[0].packets, 10u);
    ASSERT_TRUE(b.protocol.latest().has_value());
    // Ten ticks with move_x 30 bring seat 0 to x = 3.0, and ten with -30 bring seat 1 to -3.0. A
    // lost or doubled input would miss these values.
    EXPECT_NEAR(b.protocol.latest()->players[0].movement.position.x, 3.0, 1e-9);
    EXPECT_NEAR(b.protocol.latest()->players[1].movement.position.x, -3.0, 1e-9);
    EXPECT_NE(a.protocol.last_baseline(), 0u);

    // A replayed batch and a forged one are dropped.
    Bytes forged = a.protocol.moves(one_frame(110, 30));
    forged[forged.size() - 3] ^= 0x10;
    send(a, replay);
    send(a, forged);
    // Both datagrams arrive and are counted by the pump; that Rooms dropped them shows in the
    // packet count, which stays at 10.
    pump(110, 2);
    EXPECT_EQ(made.room->seats[0].packets, 10u);

    // One leave frees seat 0 and finishes the duel room, but b keeps its session, so one remains.
    send(a, a.protocol.seal(MessageKind::Leave, Bytes{}));
    pump(111, 1);
    EXPECT_FALSE(made.room->seats[0].occupied());
    EXPECT_TRUE(made.room->finished());
    EXPECT_EQ(h.rooms.session_count(), 1u);
}

TEST_F(RoomsOverUdp, NothingButHandshakeRepliesGoesBackUnasked) {
    auto made = h.make_room(true, {}, 0);
    UdpClient stranger(3);
    // A session datagram for nobody, a malformed hello, a stray kind.
    send(stranger, Bytes{'Q', 'Z', '2', '0', 5, 1, 0, 0, 0, 0, 0, 0, 0});
    // One surplus byte makes the hello malformed. Without it the server would answer with a cookie
    // and the silence checked below would be broken.
    Bytes hello = stranger.protocol.hello();
    hello.push_back(0);
    send(stranger, hello);
    send(stranger, Bytes{'Q', 'Z', '2', '0', 6});
    pump(10, 3);
    EXPECT_EQ(h.rooms.step(10, send_udp), 0u);
    // Asks for one datagram, so that an answer sent by mistake would be picked up within the wait.
    EXPECT_TRUE(stranger.receive(1).empty());
    EXPECT_EQ(h.rooms.session_count(), 0u);
    EXPECT_FALSE(made.room->finished());
}

}  // namespace
}  // namespace qz::test
