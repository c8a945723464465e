#pragma once
// The lobby backend's side of the lobby control protocol as byte strings:
// request bodies, signed requests, and the replies opened and read. Nothing
// here checks what it writes, so that a test can build malformed requests
// as easily as sound ones. Header-only so that the fuzz targets can use it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/byte_string.h"
#include "net/datagram_header.h"
#include "net/datagram_seal.h"
#include "net/rooms/lobby_request.h"
#include "net/rooms/room.h"
#include "net/wire/message_kind.h"

namespace qz::test {

inline void put_lobby_u32(net::Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::uint32_t get_lobby_u32(const std::uint8_t* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return value;
}

// A name as the protocol carries it: its length as one byte, then its bytes.
inline void put_lobby_name(net::Bytes& out, std::string_view name) {
    // Byte by byte: g++ 12 sees bounds that do not exist in a range insert
    // right after a push_back.
    out.push_back(static_cast<std::uint8_t>(name.size()));
    for (const char c : name) out.push_back(static_cast<std::uint8_t>(c));
}

inline void put_bytes16(net::Bytes& out, const net::Bytes16& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// What a create-room request (kind 10) asks for.
struct LobbyCreate {
    std::string map = "atrium";
    std::string mode = "duels";
    std::uint32_t freeze = net::kNoRoundOverride;
    std::uint32_t time_limit = net::kNoRoundOverride;
    std::string bot_rank;                                // empty: no rank in the options
    std::optional<std::array<net::Bytes16, 2>> seat_keys;  // none: no keys in the options
};

inline net::Bytes create_room_body(const LobbyCreate& create) {
    net::Bytes body;
    put_lobby_name(body, create.map);
    put_lobby_name(body, create.mode);
    put_lobby_u32(body, create.freeze);
    put_lobby_u32(body, create.time_limit);
    if (!create.bot_rank.empty()) put_lobby_name(body, create.bot_rank);
    if (create.seat_keys) {
        body.push_back(0);
        put_bytes16(body, (*create.seat_keys)[0]);
        put_bytes16(body, (*create.seat_keys)[1]);
    }
    return body;
}

// Kinds 12, 14 and 16.
inline net::Bytes room_id_body(const net::Bytes16& room_id) { return net::Bytes(room_id.begin(), room_id.end()); }

inline net::Bytes change_map_body(const net::Bytes16& room_id, std::string_view map) {
    net::Bytes body = room_id_body(room_id);
    put_lobby_name(body, map);
    return body;
}

inline net::Bytes refresh_body(std::string_view map) {
    net::Bytes body;
    put_lobby_name(body, map);
    return body;
}

inline net::Bytes result_body(const net::Bytes16& room_id, std::uint32_t index) {
    net::Bytes body = room_id_body(room_id);
    put_lobby_u32(body, index);
    return body;
}

// Header, request id, cookie, body and the tag under the lobby secret.
inline net::Bytes signed_lobby_request(net::ByteView secret, std::uint8_t kind, const net::Bytes16& request_id,
                                       const net::Bytes16& cookie, net::ByteView body) {
    net::Bytes datagram = net::make_header(kind);
    put_bytes16(datagram, request_id);
    put_bytes16(datagram, cookie);
    datagram.insert(datagram.end(), body.begin(), body.end());
    const net::Bytes16 tag = net::mac16(secret, datagram);
    put_bytes16(datagram, tag);
    return datagram;
}

inline net::Bytes signed_lobby_request(net::ByteView secret, net::MessageKind kind, const net::Bytes16& request_id,
                                       const net::Bytes16& cookie, net::ByteView body) {
    return signed_lobby_request(secret, net::kind_byte(kind), request_id, cookie, body);
}

// A reply whose header reads and whose tag is the lobby secret's.
struct LobbyReply {
    std::uint8_t kind = 0;
    net::Bytes16 request_id{};
    net::Bytes body;

    std::string text() const { return std::string(body.begin(), body.end()); }
    // The 16 bytes of a kind 11 or 13 reply; zeros for another length.
    net::Bytes16 id() const {
        net::Bytes16 id{};
        if (body.size() == id.size()) std::copy(body.begin(), body.end(), id.begin());
        return id;
    }
};

// The signed reply; nothing for a bad header or a bad tag.
inline std::optional<LobbyReply> open_lobby_reply(net::ByteView secret, net::ByteView datagram) {
    net::ByteReader reader(datagram);
    const std::optional<std::uint8_t> kind = reader.read_header();
    if (!kind || !net::wire_kind_is_lobby(*kind)) return std::nullopt;
    if (reader.remaining < 16 + net::kLobbyTagSize) return std::nullopt;
    net::Bytes16 tag{};
    std::copy(datagram.end() - 16, datagram.end(), tag.begin());
    if (!net::tags_equal(tag, net::mac16(secret, datagram.first(datagram.size() - 16)))) return std::nullopt;
    LobbyReply reply;
    reply.kind = *kind;
    reader.take16(reply.request_id);
    reply.body.assign(reader.data, reader.data + (reader.remaining - net::kLobbyTagSize));
    return reply;
}

// The body of a kind-15 reply.
struct LobbyRoomStatus {
    bool live = false;
    std::uint32_t map_generation = 0;
    std::array<net::SeatTally, 2> tallies{};
    std::uint32_t results = 0;
    std::uint32_t ticks_to_deadline = 0;  // 0xFFFFFFFF: none
};

inline constexpr std::size_t kLobbyStatusSize = 37;

inline std::optional<LobbyRoomStatus> read_room_status(net::ByteView body) {
    if (body.size() != kLobbyStatusSize || body[0] > 1) return std::nullopt;
    LobbyRoomStatus status;
    const std::uint8_t* in = body.data();
    status.live = in[0] == 1;
    status.map_generation = get_lobby_u32(in + 1);
    for (std::size_t seat = 0; seat < 2; ++seat) {
        const std::uint8_t* tally = in + 5 + 12 * seat;
        status.tallies[seat] = {get_lobby_u32(tally), get_lobby_u32(tally + 4), get_lobby_u32(tally + 8)};
    }
    status.results = get_lobby_u32(in + 29);
    status.ticks_to_deadline = get_lobby_u32(in + 33);
    return status;
}

}  // namespace qz::test
