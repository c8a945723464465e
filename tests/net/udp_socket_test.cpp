// Real sockets on 127.0.0.1: every test here opens and binds actual UDP
// sockets and talks over the loopback interface only.
#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback_udp.h"
#include "tests/support/raw_udp.h"

namespace qz::net {
namespace {

using test::send_from_raw_source_port;

using test::loopback_socket;
const std::uint32_t kLoopback = test::kLoopbackAddress;

// Loopback delivery is not synchronous with sendto on every kernel; poll the
// socket briefly rather than assume the datagram is already queued.
UdpReceived receive_soon(UdpSocket& socket, std::span<std::uint8_t> buffer, UdpEndpoint& sender) {
    // Up to 200 tries with 5 ms between them, about one second in all. The first try comes before
    // any pause, so a datagram that is already queued costs no delay.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const UdpReceived got = socket.receive(buffer, sender);
        // A dropped datagram also counts as received, with null data, so callers that expect a
        // drop see it here instead of having it skipped.
        if (got.received) {
            return got;
        }
        ::poll(nullptr, 0, 5);
    }
    // The default result has received set to false, which callers treat as a timeout.
    return {};
}

TEST(UdpSocketLoopback, PortZeroBindsAnEphemeralPortThatLocalPortReports) {
    UdpSocket socket = loopback_socket();
    // A port of 0 here would mean that the number asked for was reported instead of the one the
    // kernel chose.
    EXPECT_NE(socket.local_port(), 0);
}

TEST(UdpSocketLoopback, EmptySocketReportsNothingReceived) {
    UdpSocket socket = loopback_socket();
    std::array<std::uint8_t, 1024> buffer{};
    // A recognisable starting value: the last check proves that receive leaves the sender
    // untouched when there is nothing to read.
    UdpEndpoint sender{1, 2};
    const UdpReceived got = socket.receive(buffer, sender);
    EXPECT_FALSE(got.received);
    EXPECT_EQ(got.data, nullptr);
    EXPECT_EQ(sender, (UdpEndpoint{1, 2}));
}

TEST(UdpSocketLoopback, SendsAndReceivesWithTheSenderEndpoint) {
    UdpSocket server = loopback_socket();
    UdpSocket client = loopback_socket();
    const UdpEndpoint server_at{kLoopback, server.local_port()};
    ASSERT_TRUE(client.send(server_at, std::string_view("hello")));

    std::array<std::uint8_t, 1024> buffer{};
    UdpEndpoint sender;
    const UdpReceived got = receive_soon(server, buffer, sender);
    ASSERT_TRUE(got.received);
    // The result points into the caller's buffer, so it holds only until that buffer is used
    // again. The receive of the reply below overwrites these bytes, which is why the text is
    // checked first.
    EXPECT_EQ(got.data, buffer.data());
    ASSERT_EQ(got.length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data), 5), "hello");
    EXPECT_EQ(sender, (UdpEndpoint{kLoopback, client.local_port()}));

    // The reply goes back to the endpoint the datagram came from.
    ASSERT_TRUE(server.send(sender, std::string_view("back")));
    UdpEndpoint reply_from;
    const UdpReceived reply = receive_soon(client, buffer, reply_from);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.length, 4u);
    // The client sees the server's bound port as the source, so replies leave through the same
    // socket that received the request.
    EXPECT_EQ(reply_from, server_at);
}

TEST(UdpSocketLoopback, EmptyDatagramIsReceivedWithLengthZero) {
    UdpSocket server = loopback_socket();
    UdpSocket client = loopback_socket();
    ASSERT_TRUE(client.send({kLoopback, server.local_port()}, std::string_view()));
    std::array<std::uint8_t, 16> buffer{};
    UdpEndpoint sender;
    const UdpReceived got = receive_soon(server, buffer, sender);
    ASSERT_TRUE(got.received);
    // Non-null data with length 0 is what tells an empty datagram from a dropped one, which has
    // null data and the same length.
    EXPECT_NE(got.data, nullptr);
    EXPECT_EQ(got.length, 0u);
    EXPECT_EQ(sender.port, client.local_port());
}

TEST(UdpSocketLoopback, OversizeDatagramIsReportedThenTheNextOneIsReadNormally) {
    UdpSocket server = loopback_socket();
    UdpSocket client = loopback_socket();
    const UdpEndpoint server_at{kLoopback, server.local_port()};
    // The three sends are 2,000, 1,024 and 4 bytes against a 1,024-byte buffer: too large, an
    // exact fit and an ordinary one. They are all sent before the first read, so the reads below
    // must take them in this order.
    const std::vector<std::uint8_t> big(2000, 0xAB);
    ASSERT_TRUE(client.send(server_at, big));
    const std::vector<std::uint8_t> exact(1024, 0x11);
    ASSERT_TRUE(client.send(server_at, exact));
    ASSERT_TRUE(client.send(server_at, std::string_view("next")));

    std::array<std::uint8_t, 1024> buffer{};
    UdpEndpoint sender{7, 7};
    const UdpReceived oversize = receive_soon(server, buffer, sender);
    // The oversize datagram uses up one receive call and is gone from the queue afterwards.
    // Received being true tells a reading loop to carry on, and null data tells it that there is
    // nothing to process.
    EXPECT_TRUE(oversize.received);
    EXPECT_EQ(oversize.data, nullptr);
    EXPECT_EQ(oversize.length, 0u);
    EXPECT_EQ(sender, (UdpEndpoint{7, 7})) << "the sender of a dropped datagram is not written";

    // If the rest of the oversize datagram were still waiting, this read would return that instead
    // of the 1,024-byte one.
    const UdpReceived fits = receive_soon(server, buffer, sender);
    ASSERT_TRUE(fits.received);
    EXPECT_EQ(fits.length, 1024u) << "a datagram exactly the buffer's size is not oversize";

    const UdpReceived next = receive_soon(server, buffer, sender);
    ASSERT_TRUE(next.received);
    ASSERT_EQ(next.length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(next.data), 4), "next");
    EXPECT_EQ(sender.port, client.local_port());
}

// 0.0.0.0:0 is the endpoint of a room's bot: a datagram from the network
// with source port 0 (or address 0.0.0.0) is dropped in receive.
TEST(UdpSocketLoopback, DatagramsFromPortZeroAreDropped) {
    UdpSocket server = loopback_socket();
    const std::uint16_t port = server.local_port();
    // The datagram to be dropped goes first, so the order of the two reads shows that it was
    // reported once and did not hide the one behind it.
    if (!send_from_raw_source_port(0, port, "bot?")) GTEST_SKIP() << "raw sockets are not permitted here";
    ASSERT_TRUE(send_from_raw_source_port(4321, port, "real"));

    std::array<std::uint8_t, 64> buffer{};
    UdpEndpoint sender{7, 7};
    const UdpReceived dropped = receive_soon(server, buffer, sender);
    EXPECT_TRUE(dropped.received);
    EXPECT_EQ(dropped.data, nullptr);
    EXPECT_EQ(dropped.length, 0u);
    EXPECT_EQ(sender, (UdpEndpoint{7, 7})) << "the sender of a dropped datagram is not written";

    const UdpReceived real = receive_soon(server, buffer, sender);
    ASSERT_TRUE(real.received);
    ASSERT_EQ(real.length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(real.data), 4), "real");
    // The same sender variable that stayed at 7:7 after the drop is filled in once a datagram is
    // accepted.
    EXPECT_EQ(sender, (UdpEndpoint{kLoopback, 4321}));
}

// The kernel fills in a zero source address of a raw packet, so address
// 0.0.0.0 cannot be sent over the loopback: the rule itself is checked here.
TEST(UdpSocketDropsSender, AddressZeroOrPortZero) {
    // Either part being zero is enough to drop a sender, so the cases cover both together, then
    // each alone.
    EXPECT_TRUE(drops_sender({0, 0}));
    EXPECT_TRUE(drops_sender({0, 4321}));
    EXPECT_TRUE(drops_sender({kLoopback, 0}));
    EXPECT_FALSE(drops_sender({kLoopback, 4321}));
    EXPECT_FALSE(drops_sender({htonl(1), 1}));
}

TEST(UdpSocketLoopback, LargestPayloadIsSentAndOneMoreByteIsRefused) {
    UdpSocket server = loopback_socket();
    UdpSocket client = loopback_socket();
    const UdpEndpoint server_at{kLoopback, server.local_port()};
    // The refused payload is filled with 1 and the accepted one with 2, and their lengths differ
    // by one byte, so the received length tells which of them arrived.
    EXPECT_FALSE(client.send(server_at, std::vector<std::uint8_t>(kMaxUdpPayload + 1, 1)));
    EXPECT_TRUE(client.send(server_at, std::vector<std::uint8_t>(kMaxUdpPayload, 2)));

    // Larger than any UDP payload, so the largest datagram cannot be reported as oversize here.
    std::vector<std::uint8_t> buffer(70'000);
    UdpEndpoint sender;
    const UdpReceived got = receive_soon(server, buffer, sender);
    ASSERT_TRUE(got.received);
    EXPECT_EQ(got.length, kMaxUdpPayload) << "the refused datagram must not have been sent";
    // Exactly one datagram was sent, so the queue must be empty after one read.
    EXPECT_FALSE(server.receive(buffer, sender).received);
}

TEST(UdpSocketLoopback, SecondBindOnTheSamePortIsRefusedNamingThePort) {
    UdpSocket first = loopback_socket();
    const std::uint16_t port = first.local_port();
    // open gives a socket that is not bound yet; binding is a separate step, and that step is what
    // must fail here.
    UdpSocket second = UdpSocket::open();
    try {
        second.bind_port(port, true);
        FAIL() << "second bind succeeded";
    } catch (const std::runtime_error& error) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The system's own error text follows the prefix and is left open because its
        // wording varies.
        EXPECT_EQ(std::string(error.what()).rfind("UDP bind on port " + std::to_string(port) + " failed: ", 0),
                  0u)
            << error.what();
    }
    // The wildcard address overlaps the loopback one, so it is refused too.
    UdpSocket third = UdpSocket::open();
    EXPECT_THROW(third.bind_port(port, false), std::runtime_error);
}

TEST(UdpSocketLoopback, BindEndpointUsesTheEndpointAddress) {
    UdpSocket socket = UdpSocket::open();
    // Port 0 in the endpoint still lets the kernel choose, so the port must be read back before
    // the client can send to it.
    socket.bind_endpoint({kLoopback, 0});
    const std::uint16_t port = socket.local_port();
    UdpSocket client = loopback_socket();
    ASSERT_TRUE(client.send({kLoopback, port}, std::string_view("x")));
    std::array<std::uint8_t, 8> buffer{};
    UdpEndpoint sender;
    EXPECT_TRUE(receive_soon(socket, buffer, sender).received);
}

TEST(UdpSocketLoopback, MovedSocketKeepsTheHandle) {
    UdpSocket socket = loopback_socket();
    const std::uint16_t port = socket.local_port();
    UdpSocket moved = std::move(socket);
    EXPECT_EQ(moved.local_port(), port);
    // The target already has an open handle of its own, so this covers assignment over a live
    // socket as well as construction from one.
    UdpSocket assigned = UdpSocket::open();
    assigned = std::move(moved);
    // The port is still the first one, which shows that the bound handle itself moved through both
    // steps and no new socket was opened.
    EXPECT_EQ(assigned.local_port(), port);
}

TEST(UdpSocketLoopback, BrokenSocketRaisesOnReceiveAndFailsToSend) {
    UdpSocket socket = loopback_socket();
    // The keeper holds the bound handle open, so the port used as the send destination below is
    // still live and the failure can come only from the sending object.
    UdpSocket keeper = std::move(socket);
    // The moved-from object holds no handle any more: that is a broken socket.
    std::array<std::uint8_t, 16> buffer{};
    UdpEndpoint sender;
    try {
        socket.receive(buffer, sender);  // NOLINT(bugprone-use-after-move)
        FAIL() << "receive on a broken socket returned";
    } catch (const std::runtime_error& error) {
        // The text ends in the decimal error number. EBADF is what the system reports for a
        // descriptor that is not open.
        EXPECT_EQ(std::string(error.what()), "UDP receive failed: " + std::to_string(EBADF));
    }
    // Failures are reported in two ways: send returns false, while receive and local_port throw.
    EXPECT_FALSE(socket.send({kLoopback, keeper.local_port()}, std::string_view("x")));
    EXPECT_THROW(socket.local_port(), std::runtime_error);
}

// The kernel's own cap on receive buffers (net.core.rmem_max), or 0.
std::size_t kernel_receive_buffer_cap() {
    FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r");
    // The file exists only where Linux's proc filesystem is mounted. Returning 0 elsewhere makes
    // the caller skip its test instead of failing it.
    if (file == nullptr) return 0;
    unsigned long long cap = 0;
    // A failed parse also ends as 0, and the file is still closed below.
    if (std::fscanf(file, "%llu", &cap) != 1) cap = 0;
    std::fclose(file);
    return static_cast<std::size_t>(cap);
}

TEST(UdpSocketLoopback, ManyTicksOfMoveBatchesWaitUnreadWithoutLoss) {
    // 2,048 datagrams of 200 bytes: two of each of 1,024 players' batches,
    // about ten times what the kernel's default buffer holds.
    if (kernel_receive_buffer_cap() < UdpSocket::kReceiveBufferBytes) {
        // Linux caps a requested receive buffer at this setting, so under a lower cap datagrams
        // could be lost however the socket was set up.
        GTEST_SKIP() << "net.core.rmem_max is below " << UdpSocket::kReceiveBufferBytes;
    }
    UdpSocket server = loopback_socket();
    UdpSocket client = loopback_socket();
    constexpr std::uint32_t kCount = 2'048;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        // Everything is sent before the first read, so all 409,600 payload bytes have to wait in
        // the server's buffer at once.
        ASSERT_TRUE(client.send(test::loopback_at(server), test::numbered_datagram(i, 200)));
    }
    std::array<std::uint8_t, 1024> buffer{};
    UdpEndpoint sender;
    std::uint32_t next = 0;
    // Only the first read waits for delivery. The later ones call receive directly and the loop
    // ends at the first empty read.
    for (UdpReceived got = receive_soon(server, buffer, sender); got.received; got = server.receive(buffer, sender)) {
        ASSERT_EQ(got.length, 200u);
        std::uint32_t index = 0;
        // Each datagram starts with its own index in the machine's byte order. Copying it out
        // avoids an unaligned read from the buffer.
        std::memcpy(&index, got.data, sizeof index);
        // A lost or reordered datagram stops the test at the first gap, for example index 5 when 4
        // was expected.
        ASSERT_EQ(index, next);
        ++next;
    }
    // The loop cannot notice datagrams missing from the end, so the total is checked as well.
    EXPECT_EQ(next, kCount);
}

TEST(UdpSocketLoopback, ClosingReleasesThePort) {
    std::uint16_t port = 0;
    {
        UdpSocket socket = loopback_socket();
        port = socket.local_port();
    }
    UdpSocket again = UdpSocket::open();
    // The port must be free as soon as the destructor has run, with no waiting or retry.
    EXPECT_NO_THROW(again.bind_port(port, true));
}

TEST(ResolveIpv4, NumericAndHostsFileNamesResolveWithThePort) {
    const UdpEndpoint numeric = resolve_ipv4("127.0.0.1", 7000);
    EXPECT_EQ(numeric, (UdpEndpoint{kLoopback, 7000}));
    const UdpEndpoint other = resolve_ipv4("10.1.2.3", 9);
    const std::array<std::uint8_t, 4> octets{10, 1, 2, 3};
    std::uint32_t expected = 0;
    // The expected value is built by copying the octets, so the comparison holds on big-endian and
    // little-endian machines alike.
    std::memcpy(&expected, octets.data(), 4);
    EXPECT_EQ(other.address, expected) << "octets stay in their usual order in memory";
    EXPECT_EQ(resolve_ipv4("localhost", 1).address, kLoopback);
}

TEST(SocketError, TextIsWhatFailedAndTheDecimalCode) {
    try {
        // A negative code keeps its sign and is printed as a plain number, not turned into a
        // message text.
        throw_socket_error("IPv4 hostname lookup", -2);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "IPv4 hostname lookup failed: -2");
    }
}

TEST(UdpEndpointWord, PacksAddressLowAndPortAbove) {
    const UdpEndpoint endpoint{0x0100007Fu, 7000};
    // Port 7000 is 0x1B58, so the word is 0x1B580100007F: the address fills the low 32 bits and
    // the port the 16 bits above them.
    EXPECT_EQ(endpoint.word(), 0x0100007Full | (7000ull << 32));
    EXPECT_EQ(UdpEndpoint::from_word(endpoint.word()), endpoint);
    // A default endpoint has address and port both zero, and both are needed: a port of 1 alone
    // already makes the answer false.
    EXPECT_TRUE(UdpEndpoint{}.is_loopback_client());
    EXPECT_FALSE((UdpEndpoint{0, 1}).is_loopback_client());
}

}  // namespace
}  // namespace qz::net
