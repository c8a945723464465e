// Real sockets on 127.0.0.1: the batch takes datagrams from an actual UDP
// socket that peers bound on the loopback interface send to.
#include "net/udp_receive_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/udp_socket.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/raw_udp.h"

namespace qz::net {
namespace {

using test::loopback_at;
using test::loopback_socket;
using test::numbered_datagram;
// Already in network byte order, as it is assigned to sin_addr.s_addr without conversion.
const std::uint32_t kLoopback = test::kLoopbackAddress;

// One datagram as the receiving side saw it.
struct Seen {
    // Tells a dropped datagram from an empty one, since `bytes` is empty in both cases.
    bool dropped = false;
    std::vector<std::uint8_t> bytes;
    UdpEndpoint sender;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Null data is the mark of a dropped datagram; length 0 is not. The bytes are copied out so that
// the result can still be compared after later fills.
Seen seen(const UdpReceived& received, UdpEndpoint sender) {
    if (received.data == nullptr) return Seen{true, {}, sender};
    return Seen{false, std::vector<std::uint8_t>(received.data, received.data + received.length), sender};
}

// Fills until `expected` datagrams came in (or the socket stays idle for a
// while), `limit` at a time, checking that no fill takes more than it may.
std::vector<Seen> fill_all(UdpReceiveBatch& batch, UdpSocket& socket, std::size_t expected, std::uint64_t limit) {
    // The idle budget is 40 empty fills of 5 ms, about 200 ms in total, and a successful fill does
    // not reset it. The last fill may bring in more than `expected`, so callers assert the exact
    // size to catch surplus datagrams.
    std::vector<Seen> got;
    for (int idle = 0; idle < 40 && got.size() < expected;) {
        const std::size_t count = batch.fill(socket, limit);
        EXPECT_EQ(count, batch.size());
        EXPECT_LE(count, std::min<std::uint64_t>(limit, batch.slots()));
        if (count == 0) {
            ++idle;
            ::poll(nullptr, 0, 5);
            continue;
        }
        // Slots are read before the next fill, while they still describe this one.
        for (std::size_t i = 0; i < count; ++i) got.push_back(seen(batch.received(i), batch.sender(i)));
    }
    return got;
}

// Loopback delivery is immediate on most kernels, but not promised: a
// moment for the receive queue before a test counts what waits in it.
void settle() { ::poll(nullptr, 0, 20); }

TEST(UdpReceiveBatch, KeepsTheOrderOfArrivalAcrossFills) {
    UdpSocket server = loopback_socket();
    UdpSocket client = loopback_socket();
    UdpReceiveBatch batch(8, 1024);
    // 29 datagrams over 8 slots need at least four fills, so the order is checked across fill
    // boundaries too.
    const std::uint32_t count = 3 * 8 + 5;
    // With i below 29 the lengths run from 4 to 32 without repeating, so a swapped pair differs in
    // size as well as in content.
    for (std::uint32_t i = 0; i < count; ++i) ASSERT_TRUE(client.send(loopback_at(server), numbered_datagram(i, 4 + i % 37)));

    const std::vector<Seen> got = fill_all(batch, server, count, 1000);
    ASSERT_EQ(got.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(got[i], (Seen{false, numbered_datagram(i, 4 + i % 37), loopback_at(client)})) << "datagram " << i;
    }
}

TEST(UdpReceiveBatch, NeverTakesMoreThanTheLimitAndLeavesTheRestQueued) {
    UdpSocket server = loopback_socket();
    UdpSocket client = loopback_socket();
    UdpReceiveBatch batch(8, 1024);
    for (std::uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(client.send(loopback_at(server), numbered_datagram(i, 16)));
    settle();

    // The first step below expects datagram 0, which also proves that this call did not discard
    // anything.
    EXPECT_EQ(batch.fill(server, 0), 0u) << "a limit of 0 takes nothing";
    struct Step {
        std::uint64_t limit;
        // The number of datagrams taken by the earlier steps: 0, then 3, 3 + 8 = 11, 11 + 8 = 19,
        // and finally all 20.
        std::uint32_t first;
        std::size_t count;
    };
    // Below, at and above the slots; then what is left; then nothing.
    for (const Step step : {Step{3, 0, 3}, Step{8, 3, 8}, Step{100, 11, 8}, Step{100, 19, 1}, Step{100, 20, 0}}) {
        ASSERT_EQ(batch.fill(server, step.limit), step.count) << "limit " << step.limit;
        ASSERT_EQ(batch.size(), step.count);
        for (std::size_t i = 0; i < step.count; ++i) {
            const std::uint32_t index = step.first + static_cast<std::uint32_t>(i);
            EXPECT_EQ(seen(batch.received(i), batch.sender(i)), (Seen{false, numbered_datagram(index, 16), loopback_at(client)}))
                << "datagram " << index;
        }
    }
}

TEST(UdpReceiveBatch, AnOversizeDatagramIsDroppedInItsPlaceAndTheOnesAroundItKept) {
    UdpSocket server = loopback_socket();
    UdpSocket client = loopback_socket();
    // Six datagrams do not fit four slots, so the sequence of kept and dropped ones also spans
    // more than one fill.
    UdpReceiveBatch batch(4, 64);
    const UdpEndpoint from = loopback_at(client);
    ASSERT_TRUE(client.send(loopback_at(server), numbered_datagram(0, 5)));
    ASSERT_TRUE(client.send(loopback_at(server), numbered_datagram(1, 65)));
    ASSERT_TRUE(client.send(loopback_at(server), numbered_datagram(2, 64)));
    // UDP allows a datagram without payload; unlike a zero-length read on a stream, it does not
    // mean the peer has closed.
    ASSERT_TRUE(client.send(loopback_at(server), std::string_view()));
    ASSERT_TRUE(client.send(loopback_at(server), numbered_datagram(4, 2000)));
    ASSERT_TRUE(client.send(loopback_at(server), numbered_datagram(5, 63)));

    const std::vector<Seen> got = fill_all(batch, server, 6, 16);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], (Seen{false, numbered_datagram(0, 5), from}));
    // A dropped datagram still takes up an index and counts towards the fill, but its sender stays
    // at the default endpoint.
    EXPECT_EQ(got[1], (Seen{true, {}, UdpEndpoint{}})) << "one byte over the buffer is oversize";
    EXPECT_EQ(got[2], (Seen{false, numbered_datagram(2, 64), from})) << "exactly the buffer's size fits";
    EXPECT_EQ(got[3], (Seen{false, {}, from})) << "an empty datagram is received with length 0";
    EXPECT_EQ(got[4], (Seen{true, {}, UdpEndpoint{}}));
    EXPECT_EQ(got[5], (Seen{false, numbered_datagram(5, 63), from}));
}

TEST(UdpReceiveBatch, AnEmptyDatagramPointsIntoTheBatch) {
    UdpSocket server = loopback_socket();
    UdpSocket client = loopback_socket();
    UdpReceiveBatch batch(2, 32);
    ASSERT_TRUE(client.send(loopback_at(server), std::string_view()));
    const std::vector<Seen> got = fill_all(batch, server, 1, 2);
    ASSERT_EQ(got.size(), 1u);
    // fill_all stops as soon as it has its one datagram, so the batch still holds that fill here.
    // The pointer must not be null, or the empty datagram would read as dropped.
    EXPECT_NE(batch.received(0).data, nullptr);
    EXPECT_EQ(batch.received(0).length, 0u);
}

// 0.0.0.0:0 is the endpoint of a room's bot: a datagram from the network
// with source port 0 is dropped in its place.
TEST(UdpReceiveBatch, DatagramsFromPortZeroAreDroppedInTheirPlace) {
    UdpSocket server = loopback_socket();
    const std::uint16_t port = server.local_port();
    // The first send doubles as the permission probe: if it fails the test is skipped, and after
    // it succeeds the later sends are required to work. Its datagram stays queued and is the first
    // one expected below.
    if (!test::send_from_raw_source_port(4320, port, "before")) GTEST_SKIP() << "raw sockets are not permitted here";
    ASSERT_TRUE(test::send_from_raw_source_port(0, port, "bot?"));
    ASSERT_TRUE(test::send_from_raw_source_port(4321, port, "real"));

    UdpReceiveBatch batch(4, 64);
    const std::vector<Seen> got = fill_all(batch, server, 3, 4);
    const auto text = [](std::string_view bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); };
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Seen{false, text("before"), UdpEndpoint{kLoopback, 4320}}));
    EXPECT_EQ(got[1], (Seen{true, {}, UdpEndpoint{}}));
    EXPECT_EQ(got[2], (Seen{false, text("real"), UdpEndpoint{kLoopback, 4321}}));
}

TEST(UdpReceiveBatch, FillingAllocatesNothing) {
    UdpSocket server = loopback_socket();
    UdpSocket client = loopback_socket();
    UdpReceiveBatch batch(8, 1024);
    const std::vector<std::uint8_t> bytes = numbered_datagram(3, 40);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.send(loopback_at(server), bytes));
    settle();
    // The baseline is taken after the batch, the payload and the sends, so that only the fills lie
    // between the two readings.
    const std::size_t before = test::allocations();
    // A limit of 100 is capped by the 8 slots, so the 20 datagrams come as 8, 8 and 4. The
    // following fill returns 0 and ends the loop, which is why everything must have arrived
    // beforehand.
    std::size_t taken = 0;
    while (const std::size_t count = batch.fill(server, 100)) taken += count;
    EXPECT_EQ(test::allocations(), before);
    EXPECT_EQ(taken, 20u);
}

TEST(UdpReceiveBatch, AnEmptySocketFillsNothing) {
    UdpSocket server = loopback_socket();
    UdpReceiveBatch batch(4, 64);
    // Nothing is sent to this socket, so a fill that blocked for data would hang here instead of
    // returning 0.
    EXPECT_EQ(batch.fill(server, 4), 0u);
    EXPECT_EQ(batch.size(), 0u);
}

TEST(UdpReceiveBatch, ABrokenSocketRaisesAsReceiveDoes) {
    UdpSocket broken = UdpSocket::open();
    UdpSocket keeper = std::move(broken);  // leaves `broken` without a handle
    UdpReceiveBatch batch(4, 64);
    // fill and receive must raise the same text, including the decimal errno value, so a caller
    // cannot tell the two apart by their errors.
    const std::string expected = "UDP receive failed: " + std::to_string(EBADF);
    try {
        batch.fill(broken, 4);
        FAIL() << "fill on a closed handle did not raise";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), expected);
    }
    std::array<std::uint8_t, 64> buffer{};
    UdpEndpoint sender;
    try {
        broken.receive(buffer, sender);
        FAIL() << "receive on a closed handle did not raise";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), expected);
    }
}

// What one receive did before batching, kept word for word over a plain
// descriptor: the reference the batch must match datagram for datagram.
struct ReferenceReceived {
    // The three fields encode three outcomes. `received` false means nothing was taken; `received`
    // true with null data means a datagram was consumed and dropped; otherwise `data` points into
    // the caller's buffer, also when `length` is 0.
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    bool received = false;
};

// Errors that count as "nothing received this time" and leave the socket usable. Any other code
// makes reference_receive throw.
bool reference_transient(int code) {
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Guarded because two case labels of equal value do not compile, and on Linux both names
        // have the same value.
        case EWOULDBLOCK:
#endif
        case EINTR:
        // Network errors caused by an earlier send can surface on a later receive, so they say
        // nothing about the descriptor itself.
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENOMEM:
        case ENOBUFS:
            return true;
        default:
            return false;
    }
}

ReferenceReceived reference_receive(int handle, std::span<std::uint8_t> buffer, UdpEndpoint& sender) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const std::size_t capacity = buffer.size() < static_cast<std::size_t>(INT_MAX)
                                     ? buffer.size()
                                     : static_cast<std::size_t>(INT_MAX);
    // With MSG_TRUNC, Linux returns the datagram's full length even when the buffer was too small.
    // A 1025-byte datagram read into 1024 bytes gives 1025, which the check below recognises as
    // oversize; without the flag it would pass as a valid one of 1024.
    const ssize_t length = ::recvfrom(handle, buffer.data(), capacity, MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&from), &from_size);
    if (length < 0) {
        // Saved at once, since later library calls may overwrite errno.
        const int code = errno;
        if (reference_transient(code)) {
            return {};
        }
        throw std::runtime_error("UDP receive failed: " + std::to_string(code));
    }
    // The cast is valid because negative lengths have already returned or thrown.
    if (static_cast<std::size_t>(length) > capacity || from.sin_family != AF_INET) {
        return ReferenceReceived{nullptr, 0, true};
    }
    // The address keeps its network byte order while the port is converted to host order, the form
    // that port() and the tests use.
    const UdpEndpoint from_endpoint{from.sin_addr.s_addr, ntohs(from.sin_port)};
    if (drops_sender(from_endpoint)) return ReferenceReceived{nullptr, 0, true};
    // Written only after every drop check has passed, so a dropped datagram leaves the caller's
    // value as it was.
    sender = from_endpoint;
    return ReferenceReceived{buffer.data(), static_cast<std::uint64_t>(length), true};
}

// A plain non-blocking descriptor bound to 127.0.0.1, for the reference.
class PlainSocket {
public:
    // Non-blocking, so an empty queue yields EAGAIN and reference_all can count idle rounds
    // instead of hanging.
    PlainSocket() : handle_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP)) {
        sockaddr_in address{};
        // sin_port stays 0, which lets the kernel choose a free port; getsockname then reads back
        // which one it was.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        if (handle_ < 0 || ::bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("plain socket");
        }
        socklen_t size = sizeof address;
        ::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~PlainSocket() { ::close(handle_); }
    // The destructor closes the descriptor, so a copy would close the same number twice.
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    int handle() const { return handle_; }
    std::uint16_t port() const { return port_; }

private:
    int handle_;
    std::uint16_t port_ = 0;
};

// The counterpart of fill_all with the same idle budget, but taking one datagram per call, so it
// never returns more than `expected`.
std::vector<Seen> reference_all(const PlainSocket& socket, std::size_t expected) {
    std::vector<Seen> got;
    std::vector<std::uint8_t> buffer(1024);
    for (int idle = 0; idle < 40 && got.size() < expected;) {
        // Fresh on each pass, so a dropped datagram is recorded with the zero endpoint and not
        // with the previous sender.
        UdpEndpoint sender;
        const ReferenceReceived received = reference_receive(socket.handle(), buffer, sender);
        if (!received.received) {
            ++idle;
            ::poll(nullptr, 0, 5);
            continue;
        }
        got.push_back(received.data == nullptr
                          ? Seen{true, {}, sender}
                          : Seen{false, std::vector<std::uint8_t>(received.data, received.data + received.length), sender});
    }
    return got;
}

// Random traffic, weighted to the edges (empty, one under, at and over the
// buffer, far over; several senders; port 0 where raw sockets are allowed)
// reaches a reference socket and a batched one alike; both must read the
// same datagrams, dropped ones in the same places, with the same senders.
// The batch fills with random limits, so fills start and end anywhere.
TEST(UdpReceiveBatch, ReadsWhatOneReceivePerDatagramRead) {
    PlainSocket reference;
    UdpSocket batched = loopback_socket();
    std::vector<UdpSocket> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(loopback_socket());
    // Each successful probe leaves a port 0 datagram queued in its socket, and both readers must
    // report it as dropped.
    const bool raw = test::send_from_raw_source_port(0, reference.port(), "probe") &&
                     test::send_from_raw_source_port(0, batched.local_port(), "probe");

    // The fixed seed repeats the same choices of size, sender and limit on every run.
    std::mt19937 random(20261226);
    UdpReceiveBatch batch(16, 1024);
    // Carries the numbering on from round to round, so a datagram left over from an earlier round
    // would not match the one expected.
    std::size_t total = 0;
    for (int round = 0; round < 8; ++round) {
        // Few enough per round to stay inside the sockets' receive buffers.
        const std::size_t per_round = 48;
        for (std::size_t i = 0; i < per_round; ++i) {
            static constexpr std::size_t kEdges[] = {0, 1, 1023, 1024, 1025, 1500, 4096};
            // About a third of the sizes are picked from the edges. The rest run from 0 to 1099,
            // so some of those exceed the 1024-byte buffer as well.
            const std::size_t size = random() % 3 == 0 ? kEdges[random() % std::size(kEdges)] : random() % 1100;
            const std::vector<std::uint8_t> bytes = numbered_datagram(static_cast<std::uint32_t>(total + i), size);
            if (raw && random() % 16 == 0) {
                // At most 200 bytes, well under the buffer, so a drop among the raw datagrams can
                // only come from source port 0.
                const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(size, 200));
                // Half of the raw datagrams use a normal source port and must be kept.
                const std::uint16_t source = random() % 2 == 0 ? 0 : 4321;
                ASSERT_TRUE(test::send_from_raw_source_port(source, reference.port(), text));
                ASSERT_TRUE(test::send_from_raw_source_port(source, batched.local_port(), text));
                continue;
            }
            // One client sends both copies, so the two sides see the same sender endpoint and can
            // be compared directly.
            UdpSocket& client = clients[random() % clients.size()];
            ASSERT_TRUE(client.send(UdpEndpoint{kLoopback, reference.port()}, bytes));
            ASSERT_TRUE(client.send(loopback_at(batched), bytes));
        }
        // 49 in the first round when raw sockets work, otherwise 48.
        const std::size_t expected = per_round + (raw && round == 0 ? 1 : 0);  // the probe
        const std::vector<Seen> want = reference_all(reference, expected);
        ASSERT_EQ(want.size(), expected);
        std::vector<Seen> got;
        for (int idle = 0; idle < 40 && got.size() < expected;) {
            // Limits from 1 to 24 fall on both sides of the 16 slots, so either bound can end a
            // fill.
            const std::uint64_t limit = 1 + random() % 24;
            // Asking for one datagram makes fill_all return after its first non-empty fill, so the
            // next fill gets a newly drawn limit.
            const std::vector<Seen> some = fill_all(batch, batched, 1, limit);
            // An empty result means fill_all has already waited out its own idle budget of about
            // 200 ms.
            if (some.empty()) {
                ++idle;
                continue;
            }
            got.insert(got.end(), some.begin(), some.end());
        }
        // The last fill could have overshot, so equality also rules out datagrams the reference
        // did not see.
        ASSERT_EQ(got.size(), expected);
        for (std::size_t i = 0; i < expected; ++i) {
            // The batch leaves a dropped datagram's sender at 0.0.0.0:0; the
            // reference left its caller's variable alone, here also zero.
            EXPECT_EQ(got[i], want[i]) << "round " << round << " datagram " << i;
        }
        total += per_round;
    }
}

}  // namespace
}  // namespace qz::net
