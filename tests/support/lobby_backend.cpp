/*
 * Plays the requesting side of the lobby protocol over one UDP socket. A request takes two steps
 * under one request id: a hello that fetches a cookie, then a signed message that carries it. The
 * named requests build a body, go through `call` and check the kind of the reply. All waiting
 * happens in `receive`, which runs the pump and drops datagrams from other endpoints; its callers
 * discard what doesn't match, so a skipped datagram is gone for later waits too. A missing or
 * unsuitable answer comes back as nullopt.
 */
#include "tests/support/lobby_backend.h"

#include <arpa/inet.h>
#include <poll.h>

#include <array>
#include <string>
#include <utility>

#include "common/json_parse.h"
#include "net/byte_reader.h"
#include "net/secure_random.h"

namespace qz::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kind_of(net::MessageKind kind) { return net::kind_byte(kind); }

// A JSON `null` is a value here, not a failure, so a caller can tell an empty result from no
// reply.
std::optional<nlohmann::json> parse_reply_json(const std::optional<LobbyReply>& reply, net::MessageKind kind) {
    if (!reply || reply->kind != kind_of(kind)) return std::nullopt;
    nlohmann::json value = parse_json_or_discard(reply->text());
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The body must be exactly one 16-byte id; any other length counts as no answer.
std::optional<net::Bytes16> answer_id(const std::optional<LobbyReply>& reply, net::MessageKind kind) {
    if (!reply || reply->kind != kind_of(kind) || reply->body.size() != 16) return std::nullopt;
    return reply->id();
}

std::optional<LobbyRoomStatus> status_of(const std::optional<LobbyReply>& reply) {
    if (!reply || reply->kind != kind_of(net::MessageKind::RoomStatusReply)) return std::nullopt;
    return read_room_status(reply->body);
}

}  // namespace

TestLobbyBackend::TestLobbyBackend(net::Bytes secret, net::UdpEndpoint server, Pump pump)
    : secret_(std::move(secret)), server_(server), pump_(std::move(pump)), socket_(net::UdpSocket::open()) {
    // Port 0 lets the kernel pick a free port, which `endpoint` reads back.
    socket_.bind_port(0, true);
}

net::UdpEndpoint TestLobbyBackend::endpoint() const {
    return net::UdpEndpoint{htonl(INADDR_LOOPBACK), socket_.local_port()};
}

net::Bytes16 TestLobbyBackend::fresh_request_id() {
    // Random, so that backends sharing a server never collide; the count
    // makes a repeat within one backend impossible as well.
    net::Bytes16 id{};
    net::random_id(id);
    const std::uint64_t count = ++requests_;
    // Overwrites the first eight random bytes, lowest byte first: count 258 gives 02 01 and then
    // six zeros. The last eight stay random.
    for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count >> (8 * i));
    return id;
}

void TestLobbyBackend::send_raw(net::ByteView datagram) { socket_.send(server_, datagram); }

std::optional<net::Bytes> TestLobbyBackend::receive(Clock::time_point until) {
    std::array<std::uint8_t, 2'048> buffer{};
    for (;;) {
        // Pumping before each read lets a server on this same thread answer in time for it.
        if (pump_) pump_();
        net::UdpEndpoint from;
        const net::UdpReceived got = socket_.receive(buffer, from);
        if (got.received && got.data != nullptr && from == server_) {
            return net::Bytes(got.data, got.data + got.length);
        }
        // Something arrived that can't be returned, so the next read follows at once. The deadline
        // is checked only when nothing was received, so even a zero wait returns a datagram
        // already queued.
        if (got.received) continue;
        // The poll below has no descriptors and just sleeps a millisecond, so the pump keeps
        // getting its turn.
        if (Clock::now() >= until) return std::nullopt;
        ::poll(nullptr, 0, 1);
    }
}

std::optional<net::Bytes> TestLobbyBackend::next_datagram(std::chrono::milliseconds wait) {
    return receive(Clock::now() + wait);
}

std::optional<net::Bytes16> TestLobbyBackend::hello(const net::Bytes16& request_id, std::chrono::milliseconds wait) {
    send_raw(net::make_hello(net::MessageKind::LobbyHello, request_id));
    // Fixed once, so skipped datagrams don't restart the wait.
    const Clock::time_point until = Clock::now() + wait;
    while (const std::optional<net::Bytes> datagram = receive(until)) {
        net::ByteReader reader(*datagram);
        if (reader.read_header() != kind_of(net::MessageKind::LobbyCookie)) continue;
        const std::optional<net::Bytes32> reply = reader.take_nonce_and_cookie();
        // The first 16 bytes echo the nonce, which is the request id, and the last 16 are the
        // cookie. An answer to another hello is passed over.
        if (!reply || !std::equal(request_id.begin(), request_id.end(), reply->begin())) continue;
        net::Bytes16 cookie{};
        std::copy(reply->begin() + 16, reply->end(), cookie.begin());
        return cookie;
    }
    return std::nullopt;
}

std::optional<LobbyReply> TestLobbyBackend::await_reply(const net::Bytes16& request_id,
                                                        std::chrono::milliseconds wait) {
    const Clock::time_point until = Clock::now() + wait;
    while (const std::optional<net::Bytes> datagram = receive(until)) {
        std::optional<LobbyReply> reply = open_lobby_reply(secret_, *datagram);
        // A late reply to an earlier request carries another id and is dropped here.
        if (reply && reply->request_id == request_id) return reply;
    }
    return std::nullopt;
}

std::optional<LobbyReply> TestLobbyBackend::call(std::uint8_t kind, net::ByteView body,
                                                 const net::Bytes16& request_id, std::chrono::milliseconds wait) {
    // The hello keeps its default wait, so `wait` covers only the reply: with kSilenceWait a call
    // can take about 2,000 + 60 ms.
    const std::optional<net::Bytes16> cookie = hello(request_id);
    if (!cookie) return std::nullopt;
    send_raw(signed_lobby_request(secret_, kind, request_id, *cookie, body));
    return await_reply(request_id, wait);
}

std::optional<LobbyReply> TestLobbyBackend::create_room(const LobbyCreate& create, int attempts,
                                                        const std::function<void()>& between) {
    const net::Bytes body = create_room_body(create);
    const net::Bytes16 request_id = fresh_request_id();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt != 0 && between) between();
        // Only the last attempt waits in full: with three attempts the reply waits are 60, 60 and
        // 2,000 ms, and `between` runs twice. As the id is shared, `await_reply` also accepts a
        // late reply to an earlier attempt.
        const bool last = attempt + 1 == attempts;
        std::optional<LobbyReply> reply =
            call(kind_of(net::MessageKind::CreateRoom), body, request_id, last ? kReplyWait : kSilenceWait);
        if (reply) return reply;
    }
    return std::nullopt;
}

std::optional<net::Bytes16> TestLobbyBackend::find_room(const net::Bytes16& room_id) {
    return answer_id(call(net::MessageKind::FindRoom, room_id_body(room_id)), net::MessageKind::RoomAnswer);
}

std::optional<LobbyRoomStatus> TestLobbyBackend::room_status(const net::Bytes16& room_id) {
    return status_of(call(net::MessageKind::RoomStatus, room_id_body(room_id)));
}

std::optional<LobbyRoomStatus> TestLobbyBackend::finish_room(const net::Bytes16& room_id) {
    // Expects the same reply kind as a status query, so both share `status_of`.
    return status_of(call(net::MessageKind::FinishRoom, room_id_body(room_id)));
}

std::optional<net::Bytes16> TestLobbyBackend::change_map(const net::Bytes16& room_id, std::string_view map) {
    return answer_id(call(net::MessageKind::ChangeMap, change_map_body(room_id, map)), net::MessageKind::RoomAnswer);
}

std::optional<net::Bytes16> TestLobbyBackend::refresh_scenes(std::string_view map) {
    // The answer must hold a 16-byte id here too, though the request names only a map.
    return answer_id(call(net::MessageKind::RefreshScenes, refresh_body(map)), net::MessageKind::RoomAnswer);
}

std::optional<nlohmann::json> TestLobbyBackend::result(const net::Bytes16& room_id, std::uint32_t index) {
    return parse_reply_json(call(net::MessageKind::GetResult, result_body(room_id, index)),
                            net::MessageKind::ResultReply);
}

std::optional<nlohmann::json> TestLobbyBackend::list_rooms() {
    return parse_reply_json(call(net::MessageKind::ListRooms, {}), net::MessageKind::RoomList);
}

}  // namespace qz::test
