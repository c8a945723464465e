#pragma once
// The handshake answers: the stateless cookie reply to a hello, the sealed
// welcome of an admitted join, and the player-model rule applied to every
// profile a seat brings.

#include <cstddef>
#include <cstdint>

#include "net/byte_reader.h"
#include "net/byte_string.h"
#include "net/player_profile.h"
#include "net/rooms/room.h"
#include "net/rooms/rooms_hooks.h"
#include "net/udp_endpoint.h"

namespace qz::net {

// The one player model a seat may keep, and only where custom models are
// allowed.
inline constexpr std::string_view kCustomPlayerModel = "tung";

// Answers a hello (kind 1 with a game cookie of kind 2, kind 8 with a lobby
// cookie of kind 9): the payload must be exactly a 16-byte nonce and 16 zero
// bytes; the reply is the header, the nonce and the cookie for this sender,
// unsealed. Anything else is ignored.
void send_cookie_reply(const Bytes32& cookie_secret, UdpEndpoint sender, std::uint8_t hello_kind, ByteReader payload,
                       std::uint64_t now, const SendFunction& send);

// Sends the seat its welcome (kind 4, stamp {session, 1, 0}, sealed with the
// session key): the join tick, the seat index and both stored profiles.
// Precondition: the seat is occupied.
void send_welcome(const Room& room, std::size_t seat, const SendFunction& send);

// The welcome's payload.
Bytes welcome_payload(const Room& room, std::size_t seat);

// The profile the room shows for a seat: the seat remembers the model the
// client asked for, and the fourth string survives only as "tung" in a seat
// that allows custom models.
PlayerProfile filter_player_model(PlayerProfile profile, Seat& seat);

}  // namespace qz::net
