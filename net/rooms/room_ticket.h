#pragma once
// The credentials of a seat: the lobby's RoomTicket with its room token, the
// session key both ends derive from a join, the binding of ticket ids to a
// room's seat keys, and the arena's player-name rule.
//
// Pure functions; never throw. The readers are safe for untrusted input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/byte_reader.h"
#include "net/byte_string.h"
#include "net/datagram_seal.h"

namespace qz::net {

// A lobby ticket as a join carries it (56 bytes, little-endian): room id,
// ticket id, expiry in Unix seconds, room token.
struct RoomTicket {
    Bytes16 room_id{};
    Bytes16 ticket_id{};
    std::uint64_t expiry = 0;
    Bytes16 room_token{};

    friend bool operator==(const RoomTicket&, const RoomTicket&) = default;
};

inline constexpr std::size_t kRoomTicketSize = 56;

// The reserved room id of the arena: "ARENA" and eleven zero bytes.
inline constexpr Bytes16 kArenaRoomId{'A', 'R', 'E', 'N', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Reads a ticket and moves past it; nothing (the reader unmoved) when fewer
// than 56 bytes remain.
std::optional<RoomTicket> read_room_ticket(ByteReader& reader);

// Appends the ticket's 56 bytes.
void append_room_ticket(Bytes& out, const RoomTicket& ticket);

// mac16 under the lobby secret of the token label, room id, ticket id and
// expiry: what the lobby backend puts into the ticket it mints. The token a
// ticket carries is ignored.
Bytes16 room_token(ByteView lobby_secret, const RoomTicket& ticket);
// The same with the lobby secret prepared.
Bytes16 room_token(const MacKey& lobby_key, const RoomTicket& ticket);

// mac16 under the cookie of the key label, the client nonce and the ticket's
// room token: the key of every sealed datagram of the seat. Server and
// client derive it alike.
Bytes16 session_key(const Bytes16& client_nonce, const Bytes16& cookie, const RoomTicket& ticket);

// Whether a ticket id belongs to a seat key: its bytes 8-15 equal the first
// 8 bytes of mac16(seat key, its bytes 0-7), compared in constant time over
// the whole id.
bool ticket_fits_seat_key(const Bytes16& seat_key, const Bytes16& ticket_id);

// The ticket id that fits a seat key with the given first 8 bytes (what a
// lobby backend mints for a seat).
Bytes16 ticket_id_for_seat_key(const Bytes16& seat_key, const std::array<std::uint8_t, 8>& head);

// 1 to 18 bytes of letters, digits, space, '_', '.' and '-', not all spaces.
bool valid_player_name(std::string_view name);

// True when all 16 bytes are zero.
bool all_zero(const Bytes16& bytes);

}  // namespace qz::net
