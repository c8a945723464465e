// The tick's receive passes over real UDP sockets on 127.0.0.1: what is
// answered as a status query, what reaches the room registry, and the
// budgets that bound one tick.
#include "server/socket_pass.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/datagram_header.h"
#include "net/udp_receive_batch.h"
#include "net/udp_socket.h"
#include "server/status_query.h"

namespace qz::server {
namespace {

using namespace std::chrono_literals;

// The address is converted to network byte order here, while the port is passed through unchanged,
// in the form local_port() returns it.
net::UdpEndpoint loopback(std::uint16_t port) { return {htonl(INADDR_LOOPBACK), port}; }

// A peer socket that sends to the server socket and collects what comes back.
struct Peer {
    net::UdpSocket socket = net::UdpSocket::open();
    // Port 0 lets the system choose a free port, so several peers and test runs don't collide.
    Peer() { socket.bind_port(0, true); }

    // A failed assertion in a helper returns from the helper only. The test goes on after a send
    // that didn't work and then fails again at its counts.
    void send(std::uint16_t to, net::ByteView bytes) { ASSERT_TRUE(socket.send(loopback(to), bytes)); }

    // Every datagram that arrives within the wait.
    std::vector<net::Bytes> replies(std::chrono::milliseconds wait = 50ms) {
        std::vector<net::Bytes> got;
        // The loop runs for the whole wait even when replies come early. That lets an empty result
        // mean "nothing came within 50 ms", at the price of that delay for each call.
        const auto end = std::chrono::steady_clock::now() + wait;
        std::array<std::uint8_t, 2048> buffer;
        while (std::chrono::steady_clock::now() < end) {
            net::UdpEndpoint sender;
            const net::UdpReceived received = socket.receive(buffer, sender);
            // There are three outcomes: a datagram with data is kept, one received without data is
            // passed over at once, and when nothing was waiting the thread sleeps briefly instead
            // of spinning.
            if (received.received && received.data != nullptr) {
                // The bytes are copied because the next receive writes into the same buffer.
                got.emplace_back(received.data, received.data + received.length);
            } else if (!received.received) {
                std::this_thread::sleep_for(1ms);
            }
        }
        return got;
    }
};

// The argument makes the nonces of one test differ. The last byte is 1 here and 2 for lobby
// hellos, so the two kinds never share a nonce, and it is never all zeros, even for 0.
net::Bytes hello(std::uint8_t n) {
    net::Bytes16 nonce{};
    nonce[0] = n;
    nonce[15] = 1;
    return net::make_hello(net::MessageKind::Hello, nonce);
}

net::Bytes lobby_hello(std::uint8_t n) {
    net::Bytes16 nonce{};
    nonce[0] = n;
    nonce[15] = 2;
    return net::make_hello(net::MessageKind::LobbyHello, nonce);
}

net::Bytes query_bytes() {
    const auto query = status_query_datagram();
    return net::Bytes(query.begin(), query.end());
}

class SocketPassTest : public ::testing::Test {
protected:
    // The secret is a parameter so that a derived fixture can build the registry with an empty
    // one. The sockets are opened by their member initializers, before the body binds the server
    // and notes its port.
    explicit SocketPassTest(net::Bytes secret = net::Bytes(32, 0x42))
        : rooms(16, std::move(secret), [](std::string_view, std::string_view) { return nullptr; }, 0, {}, {}, {}) {
        server.bind_port(0, true);
        port = server.local_port();
    }

    // One pass as the tick loop runs it at `tick`.
    std::uint64_t drain(std::uint64_t budget, std::uint64_t tick = 0) {
        // The lobby budget starts full on every call, so one call stands for one tick. Two calls
        // with the same tick number would still get two budgets.
        std::uint32_t lobby_budget = kLobbyBudget;
        GamePassContext context{settings, lobby_budget, rooms, tick, 1'700'000'000, send, cache, build};
        return drain_game_socket(server, batch, budget, context);
    }

    // Loopback delivery is immediate, but the receive side may lag a moment.
    void settle() { std::this_thread::sleep_for(20ms); }

    ServerSettings settings;
    net::Rooms rooms;
    net::UdpSocket server = net::UdpSocket::open();
    std::uint16_t port = 0;
    net::SendFunction send = [this](net::UdpEndpoint to, net::ByteView bytes) { server.send(to, bytes); };
    StatusReplyCache cache;
    // One batch for the fixture's life, as the tick loop keeps one.
    net::UdpReceiveBatch batch{kReceiveBatchSlots, kReceiveBufferSize};
    // The number of builds is appended to the status text, so a reply shows which build it came
    // from: "1" for the first, "2" for the second.
    int builds = 0;
    std::string status = R"({"name":"test"})";
    StatusBuildFunction build = [this] {
        ++builds;
        return status + std::to_string(builds);
    };
};

TEST_F(SocketPassTest, AnswersEveryQueryOfATickFromOneBuild) {
    Peer a, b;
    for (int i = 0; i < 5; ++i) a.send(port, query_bytes());
    b.send(port, query_bytes());
    settle();
    // Five queries from one peer and one from the other make six receives. All of them are
    // answered from the text cached for tick 7.
    EXPECT_EQ(drain(256, 7), 6u);
    EXPECT_EQ(builds, 1);
    const std::vector<net::Bytes> to_a = a.replies();
    ASSERT_EQ(to_a.size(), 5u);
    for (const net::Bytes& reply : to_a) EXPECT_EQ(std::string(reply.begin(), reply.end()), status + "1");
    ASSERT_EQ(b.replies().size(), 1u);

    // The next tick builds afresh.
    a.send(port, query_bytes());
    settle();
    // The changed tick number is what makes the cached reply stale; the cache object itself is the
    // same.
    drain(256, 8);
    EXPECT_EQ(builds, 2);
    const std::vector<net::Bytes> later = a.replies();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(std::string(later[0].begin(), later[0].end()), status + "2");
}

TEST_F(SocketPassTest, OnlyTheExactQueryIsAStatusQuery) {
    Peer peer;
    // Three near misses: one byte too short, one byte changed deep in the padding, and one byte
    // too long. Each still counts as a receive, but none may cause a build or a reply.
    net::Bytes shorter = query_bytes();
    shorter.pop_back();
    net::Bytes padded = query_bytes();
    padded[700] = 1;
    net::Bytes longer = query_bytes();
    longer.push_back(0);
    for (const net::Bytes& near : {shorter, padded, longer}) peer.send(port, near);
    settle();
    EXPECT_EQ(drain(256), 3u);
    EXPECT_EQ(builds, 0);
    EXPECT_TRUE(peer.replies().empty());
}

TEST_F(SocketPassTest, AReplyOverTheLimitIsNotSent) {
    status = std::string(kStatusReplyLimit, 'x');  // with the build count appended: 1,025 bytes
    Peer peer;
    peer.send(port, query_bytes());
    settle();
    drain(256);
    // The size is known only after the text has been built, so the build is counted although
    // nothing is sent.
    EXPECT_EQ(builds, 1);
    EXPECT_TRUE(peer.replies().empty());
}

TEST_F(SocketPassTest, GameDatagramsReachTheRooms) {
    Peer peer;
    peer.send(port, hello(1));
    settle();
    EXPECT_EQ(drain(256), 1u);
    const std::vector<net::Bytes> replies = peer.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0][4], net::kind_byte(net::MessageKind::Cookie));
}

TEST_F(SocketPassTest, TheBudgetBoundsATickAndEmptyDatagramsCount) {
    Peer peer;
    // 41 datagrams are waiting, the empty one first. The first pass takes it and 24 hellos, which
    // gives 24 replies to 25 receives; the second takes the other 16 hellos, and the third finds
    // nothing.
    peer.send(port, net::ByteView());
    for (std::uint8_t i = 0; i < 40; ++i) peer.send(port, hello(i));
    settle();
    EXPECT_EQ(drain(25), 25u);
    EXPECT_EQ(peer.replies().size(), 24u);
    EXPECT_EQ(drain(25), 16u);
    EXPECT_EQ(peer.replies().size(), 16u);
    EXPECT_EQ(drain(25), 0u);
}

TEST_F(SocketPassTest, LobbyRequestsAreDroppedWhenTheLobbyIsNotOnTheGamePort) {
    Peer peer;
    // A lobby hello would be answered by the lobby (see the next test).
    peer.send(port, lobby_hello(1));
    // With the lobby hello before them these make nine datagrams. All are taken from the socket
    // and counted, so dropped lobby traffic still uses up the game budget.
    for (const std::uint8_t kind : {10, 12, 14, 16, 17, 18, 20, 22}) {
        net::Bytes request = net::make_header(kind);
        request.resize(request.size() + 48, 0);
        peer.send(port, request);
    }
    settle();
    EXPECT_EQ(drain(256), 9u);
    EXPECT_TRUE(peer.replies().empty());
}

TEST_F(SocketPassTest, OnTheGamePortTheLobbyTakesSixteenRequestsATick) {
    settings.adminOnGamePort = true;
    Peer lobby;
    for (std::uint8_t i = 0; i < 17; ++i) lobby.send(port, lobby_hello(i));
    // The game hello is sent after the 17 lobby hellos, so its reply proves that a spent lobby
    // budget drops only lobby requests and doesn't end the pass.
    lobby.send(port, hello(99));
    settle();
    EXPECT_EQ(drain(256), 18u);
    const std::vector<net::Bytes> replies = lobby.replies();
    ASSERT_EQ(replies.size(), 17u);  // 16 lobby cookies and the game cookie
    int lobby_cookies = 0;
    for (const net::Bytes& reply : replies) {
        lobby_cookies += reply[3] == net::kind_byte(net::MessageKind::LobbyCookie) ? 1 : 0;
    }
    EXPECT_EQ(lobby_cookies, 16);

    // The next tick has a budget of its own.
    lobby.send(port, lobby_hello(20));
    settle();
    // This call brings a new lobby budget of 16, so the single lobby hello is answered.
    drain(256, 1);
    EXPECT_EQ(lobby.replies().size(), 1u);
}

TEST_F(SocketPassTest, TheAdminPassTakesSixteenDatagramsATickAndAnswersOnTheAdminSocket) {
    net::UdpSocket admin = net::UdpSocket::open();
    admin.bind_port(0, true);
    const net::SendFunction send_admin = [&admin](net::UdpEndpoint to, net::ByteView bytes) { admin.send(to, bytes); };
    Peer lobby;
    // The empty datagram uses one of the 16 receives, so the first pass answers 15 hellos. Of the
    // 21 sent, 5 remain for the next tick.
    lobby.send(admin.local_port(), net::ByteView());
    for (std::uint8_t i = 0; i < 20; ++i) lobby.send(admin.local_port(), lobby_hello(i));
    settle();
    EXPECT_EQ(drain_admin_socket(admin, batch, rooms, 0, send_admin), 16u);
    EXPECT_EQ(lobby.replies().size(), 15u);
    EXPECT_EQ(drain_admin_socket(admin, batch, rooms, 1, send_admin), 5u);
    EXPECT_EQ(lobby.replies().size(), 5u);
    EXPECT_EQ(drain_admin_socket(admin, batch, rooms, 2, send_admin), 0u);
}

// What the passes hand to `send`, across fills of the one batch.
class SocketPassThroughABatchTest : public SocketPassTest {
protected:
    // Works like the plain pass but hands the context the recording function, so a test can check
    // the order of the replies before the network is involved.
    std::uint64_t drain_batched(std::uint64_t budget, std::uint64_t tick = 0) {
        std::uint32_t lobby_budget = kLobbyBudget;
        GamePassContext context{settings, lobby_budget, rooms, tick, 1'700'000'000, record, cache, build};
        return drain_game_socket(server, batch, budget, context);
    }

    // What the pass hands to `send`, in order, and sends it on.
    struct Sent {
        net::UdpEndpoint to;
        net::Bytes bytes;
    };
    std::vector<Sent> sent;
    // Stores a copy, since the view need not outlive the call, and then really sends, so the peer
    // still gets its reply.
    net::SendFunction record = [this](net::UdpEndpoint to, net::ByteView bytes) {
        sent.push_back({to, net::Bytes(bytes.begin(), bytes.end())});
        server.send(to, bytes);
    };
};

TEST_F(SocketPassThroughABatchTest, RepliesLeaveInTheOrderTheirDatagramsCameAcrossFills) {
    Peer peer;
    // More than a batch holds: cookies and status replies alternate.
    const std::size_t pairs = kReceiveBatchSlots;
    for (std::size_t i = 0; i < pairs; ++i) {
        peer.send(port, hello(static_cast<std::uint8_t>(i)));
        peer.send(port, query_bytes());
    }
    settle();
    EXPECT_EQ(drain_batched(1000), 2 * pairs);
    EXPECT_EQ(builds, 1);
    ASSERT_EQ(sent.size(), 2 * pairs);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_GT(sent[i].bytes.size(), 4u);
        // Even positions were hellos and odd ones queries. Handling one kind ahead of the other,
        // or mixing up two fills, would break this pattern.
        if (i % 2 == 0) {
            EXPECT_EQ(sent[i].bytes[4], net::kind_byte(net::MessageKind::Cookie)) << "reply " << i;
        } else {
            EXPECT_EQ(std::string(sent[i].bytes.begin(), sent[i].bytes.end()), status + "1") << "reply " << i;
        }
        EXPECT_EQ(sent[i].to, loopback(peer.socket.local_port()));
    }
}

TEST_F(SocketPassThroughABatchTest, TheBudgetCountsDroppedDatagramsAndLeavesTheRestForTheNextTick) {
    Peer peer;
    peer.send(port, net::Bytes(kReceiveBufferSize + 1, 0x17));  // dropped as oversize, but a receive
    peer.send(port, net::ByteView());                            // skipped, but a receive
    const std::size_t hellos = kReceiveBatchSlots + 10;
    for (std::size_t i = 0; i < hellos; ++i) peer.send(port, hello(static_cast<std::uint8_t>(i)));
    settle();
    // One receive past a full batch: the second fill may take one only.
    const std::uint64_t budget = kReceiveBatchSlots + 1;
    EXPECT_EQ(drain_batched(budget), budget);
    // The oversize and the empty datagram used two receives without a reply. With S slots the
    // budget is S + 1, so S - 1 hellos are answered now and the remaining 11 of S + 10 on the next
    // tick.
    EXPECT_EQ(sent.size(), budget - 2);
    EXPECT_EQ(drain_batched(budget, 1), hellos - (budget - 2));
    EXPECT_EQ(sent.size(), hellos);
    EXPECT_EQ(drain_batched(budget, 2), 0u);
    EXPECT_EQ(peer.replies().size(), hellos);
}

TEST_F(SocketPassThroughABatchTest, TheAdminPassSharesTheBatchWithTheGamePass) {
    net::UdpSocket admin = net::UdpSocket::open();
    admin.bind_port(0, true);
    const net::SendFunction send_admin = [&admin](net::UdpEndpoint to, net::ByteView bytes) { admin.send(to, bytes); };
    Peer player, lobby;
    for (std::uint8_t i = 0; i < 3; ++i) player.send(port, hello(i));
    lobby.send(admin.local_port(), net::ByteView());
    for (std::uint8_t i = 0; i < 20; ++i) lobby.send(admin.local_port(), lobby_hello(i));
    settle();
    // The game pass fills the batch first and the admin pass then uses the same one. The counts
    // show that neither handles datagrams left over from the other.
    EXPECT_EQ(drain_batched(256), 3u);
    EXPECT_EQ(drain_admin_socket(admin, batch, rooms, 0, send_admin), 16u);
    EXPECT_EQ(lobby.replies().size(), 15u);
    EXPECT_EQ(drain_admin_socket(admin, batch, rooms, 1, send_admin), 5u);
    EXPECT_EQ(lobby.replies().size(), 5u);
    EXPECT_EQ(drain_admin_socket(admin, batch, rooms, 2, send_admin), 0u);
    EXPECT_EQ(player.replies().size(), 3u);
}

class SocketPassWithoutLobby : public SocketPassTest {
protected:
    // An empty secret stands for a server without a lobby, as in the settings' default.
    SocketPassWithoutLobby() : SocketPassTest(net::Bytes()) {}
};

TEST_F(SocketPassWithoutLobby, AnswersStatusQueriesButNoGameTraffic) {
    Peer peer;
    peer.send(port, hello(1));
    peer.send(port, query_bytes());
    settle();
    // The hello is taken from the socket and counted, but only the query gets an answer.
    EXPECT_EQ(drain(256), 2u);
    const std::vector<net::Bytes> replies = peer.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].front(), '{');
}

// The formula is twice the sessions plus 64, but never below 256. 96 sessions give exactly 256, 97
// are the first to exceed it with 258, and 2048 give 4160.
TEST(GameDatagramBudget, TwiceTheSessionsPlus64AndAtLeast256) {
    EXPECT_EQ(game_datagram_budget(0), 256u);
    EXPECT_EQ(game_datagram_budget(96), 256u);
    EXPECT_EQ(game_datagram_budget(97), 258u);
    EXPECT_EQ(game_datagram_budget(2048), 4160u);
}

TEST(LobbyRequestKind, TheRequestsOfTheLobbyProtocolOnly) {
    std::vector<int> requests;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
    // end. Trying every byte value also catches a kind that is accepted by mistake.
    for (int kind = 0; kind < 256; ++kind) {
        if (is_lobby_request_kind(static_cast<std::uint8_t>(kind))) requests.push_back(kind);
    }
    EXPECT_EQ(requests, (std::vector<int>{8, 10, 12, 14, 16, 17, 18, 20, 22}));
}

}  // namespace
}  // namespace qz::server
