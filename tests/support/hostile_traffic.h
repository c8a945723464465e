#pragma once
// HostileTraffic: what a server must shrug off, sent at a real server's game
// port and admin port while its rooms play: random bytes, oversized
// datagrams, valid headers with bad tags, replays of datagrams that
// legitimate players sent (captured by their seats, udp_seat.h), joins with
// forged tickets or cookies, lobby requests with forged cookies or tags, and
// datagrams from port 0.
//
// Datagrams go out from pools of sockets of their own, one pool per kind, so
// that any answer the server gives can be told apart by kind; a kind that
// must stay unanswered and is answered shows in `answers`. With a raw socket
// (root or CAP_NET_RAW) some kinds are also sent under a forged source: from
// the very endpoint of a legitimate seat (its replays and bad tags then reach
// the session's replay window and tag check) and from port 0. Without one
// those kinds are counted as skipped.
//
// Free of GoogleTest; set-up failures throw std::runtime_error.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "net/byte_string.h"
#include "net/udp_endpoint.h"
#include "tests/support/udp_seat.h"

namespace qz::test {

enum class HostileKind : std::uint8_t {
    RandomBytes,        // game port: 0 to 1,024 random bytes
    Oversized,          // game port: 1,025 to 65,507 bytes
    BadTag,             // game port: a session kind with a live session id, a random tag
    BadTagSpoofed,      // the same from the session's own endpoint (raw socket)
    Replay,             // game port: a captured datagram from another endpoint
    ReplaySpoofed,      // a captured datagram from its own endpoint again (raw socket)
    ForgedJoin,         // game port: a hello, then a join with a forged ticket; or a forged cookie
    LobbyKindAtGame,    // game port: a lobby request kind, which the game port drops
    NearStatusQuery,    // game port: the status query with one byte changed
    PortZero,           // game port: hellos and random bytes from 127.0.0.1:0 (raw socket)
    AdminRandom,        // admin port: random bytes, some oversized
    AdminBadTag,        // admin port: a request with a random cookie and tag
    AdminForgedSecret,  // admin port: a request with a real cookie, signed with another secret
    AdminReplay,        // admin port: a signed request replayed from another endpoint
    AdminPortZero,      // admin port: from 127.0.0.1:0 (raw socket)
};
inline constexpr std::size_t kHostileKindCount = 15;

std::string_view hostile_kind_name(HostileKind kind);

struct HostileCounts {
    std::array<std::uint64_t, kHostileKindCount> sent{};
    std::array<std::uint64_t, kHostileKindCount> skipped{};  // kinds that needed what was missing
    // Datagrams the server sent back: cookie replies (every hello gets one,
    // a replayed one too, and the two-step kinds ask for theirs), and any
    // other answer, which none of these may get.
    std::array<std::uint64_t, kHostileKindCount> cookies{};
    std::array<std::uint64_t, kHostileKindCount> answers{};
    std::uint64_t send_failures = 0;  // the kernel refused a send (buffer full)
    bool raw_socket = false;          // forged sources could be sent
    bool port_zero_arrives = false;   // a datagram from port 0 reaches a UDP socket here

    std::uint64_t total_sent() const;
};

class HostileTraffic {
public:
    struct Targets {
        net::UdpEndpoint game;
        net::UdpEndpoint admin;
        net::Bytes lobby_secret;  // only to make the signed requests it then replays
    };

    HostileTraffic(Targets targets, const CaptureLog& captures, std::uint64_t seed);
    ~HostileTraffic();
    HostileTraffic(const HostileTraffic&) = delete;
    HostileTraffic& operator=(const HostileTraffic&) = delete;

    // Sends `count` datagrams at `rate` per second, the kinds in turn, and
    // takes whatever comes back; returns when done or when `stop` is set.
    void run(std::uint64_t count, double rate, const std::atomic<bool>* stop = nullptr);

    const HostileCounts& counts() const { return counts_; }

private:
    struct Pools;

    // False when the kind had nothing to send (counted as skipped).
    bool send_one(HostileKind kind);
    void take_answers();
    void send_from(HostileKind kind, std::size_t slot, net::ByteView bytes, net::UdpEndpoint to);
    bool send_forged(net::UdpEndpoint from, net::UdpEndpoint to, net::ByteView bytes);
    void probe_port_zero();

    Targets targets_;
    const CaptureLog& captures_;
    std::mt19937_64 random_;
    std::unique_ptr<Pools> pools_;
    int raw_ = -1;
    HostileCounts counts_;
};

}  // namespace qz::test
