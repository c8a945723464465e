#pragma once
// A lobby backend for tests: it holds the lobby secret and drives a server's
// rooms over real UDP on 127.0.0.1, as the external backend does. Each
// request gets a fresh request id from a lobby hello of its own (the nonce
// of that hello), carries the hello's cookie and is signed with the secret;
// only replies signed with the secret and naming the request id are taken.
//
// The server may run anywhere; when the test itself drives it (Rooms on the
// test's thread), the pump given at construction is called while the
// backend waits, and should hand whatever reached the server's socket to
// Rooms::handle_lobby. Free of GoogleTest; socket set-up failures throw.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "net/byte_string.h"
#include "net/udp_endpoint.h"
#include "net/udp_socket.h"
#include "tests/support/lobby_messages.h"

namespace qz::test {

class TestLobbyBackend {
public:
    using Pump = std::function<void()>;

    // How long a call waits for its reply, and how long an answer that is
    // expected not to come is waited for.
    static constexpr std::chrono::milliseconds kReplyWait{2'000};
    static constexpr std::chrono::milliseconds kSilenceWait{60};

    TestLobbyBackend(net::Bytes secret, net::UdpEndpoint server, Pump pump = {});

    net::UdpEndpoint endpoint() const;
    const net::Bytes& secret() const { return secret_; }

    // A request id never used before by this backend.
    net::Bytes16 fresh_request_id();

    // The lobby hello (kind 8) for the id; the cookie of the answer, or
    // nothing when none came.
    std::optional<net::Bytes16> hello(const net::Bytes16& request_id, std::chrono::milliseconds wait = kReplyWait);

    // One signed request under the id: a hello for its cookie, then the
    // request; the reply, or nothing when none came within the wait.
    std::optional<LobbyReply> call(std::uint8_t kind, net::ByteView body, const net::Bytes16& request_id,
                                   std::chrono::milliseconds wait = kReplyWait);
    std::optional<LobbyReply> call(net::MessageKind kind, net::ByteView body,
                                   std::chrono::milliseconds wait = kReplyWait) {
        return call(net::kind_byte(kind), body, fresh_request_id(), wait);
    }

    // The datagram as it stands; the next reply for the id; the next
    // datagram of any kind from the server.
    void send_raw(net::ByteView datagram);
    std::optional<LobbyReply> await_reply(const net::Bytes16& request_id, std::chrono::milliseconds wait);
    std::optional<net::Bytes> next_datagram(std::chrono::milliseconds wait);

    // --- The requests, one call each ---

    // A create request, repeated under the same request id while it goes
    // unanswered (the server answers nothing while the map loads), up to
    // `attempts` times; `between` runs before each repeat (a test lets time
    // pass there). The reply, kind 11 or 19, or nothing.
    std::optional<LobbyReply> create_room(const LobbyCreate& create, int attempts = 1,
                                          const std::function<void()>& between = {});
    std::optional<net::Bytes16> find_room(const net::Bytes16& room_id);
    std::optional<LobbyRoomStatus> room_status(const net::Bytes16& room_id);
    std::optional<LobbyRoomStatus> finish_room(const net::Bytes16& room_id);
    std::optional<net::Bytes16> change_map(const net::Bytes16& room_id, std::string_view map);
    std::optional<net::Bytes16> refresh_scenes(std::string_view map);
    // The result JSON (null when there is none).
    std::optional<nlohmann::json> result(const net::Bytes16& room_id, std::uint32_t index);
    std::optional<nlohmann::json> list_rooms();

private:
    net::Bytes secret_;
    net::UdpEndpoint server_;
    Pump pump_;
    net::UdpSocket socket_;
    std::uint64_t requests_ = 0;

    // The next datagram from the server within the wait, pumping meanwhile.
    std::optional<net::Bytes> receive(std::chrono::steady_clock::time_point until);
};

}  // namespace qz::test
