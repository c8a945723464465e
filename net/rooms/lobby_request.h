#pragma once
// The lobby control protocol on the wire: the signed requests a lobby
// backend sends (kinds 10, 12, 14, 16, 17, 18, 20 and 22) as the server reads
// them, and the signed replies it writes back. Rooms::handle_lobby checks the
// cookie and the tag of a decoded request and acts on it.
//
// A request is the lobby header ("QZ3" + kind), the request id (the nonce of
// the backend's lobby hello), the cookie of that hello's reply, the kind's
// body and a 16-byte tag, mac16 under the lobby secret of every byte before
// it. A reply is the header, the request id, the reply's body and such a tag.
// All integers are little-endian; a name is a u8 length 1..32 and that many
// bytes of a-z, A-Z, 0-9, '-' and '_'.
//
// The decoder is safe for untrusted input: it never reads past the end,
// fails on the first fault and keeps nothing of a refused datagram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/byte_string.h"
#include "net/datagram_seal.h"

namespace qz::net {

inline constexpr std::size_t kLobbyNameMax = 32;
inline constexpr std::size_t kLobbyTagSize = 16;
inline constexpr std::uint32_t kNoRoundOverride = 0xFFFF'FFFF;
inline constexpr std::uint32_t kMaxFreezeOverrideTicks = 7'680;
inline constexpr std::uint32_t kMaxTimeLimitOverrideTicks = 76'800;

// 1 to 32 bytes, each a letter, a digit, '-' or '_'.
bool valid_lobby_name(std::string_view name);

// Whether a room of this mode may seat a bot: "duels", or "duels-" and more.
bool lobby_mode_allows_bot(std::string_view mode);

// Whether the kind is one of the eight request kinds.
bool is_lobby_request_kind(std::uint8_t kind);

// One request whose layout and field ranges are sound; its cookie and tag
// are still unchecked. Fields that the kind does not carry keep their
// defaults.
struct LobbyRequest {
    std::uint8_t kind = 0;
    Bytes16 request_id{};
    Bytes16 cookie{};
    Bytes16 room_id{};                                   // 12, 14, 16, 17, 20
    std::string map;                                     // 10, 17, 18
    std::string mode;                                    // 10
    std::uint32_t freeze_override = kNoRoundOverride;    // 10: ticks, or none
    std::uint32_t time_limit_override = kNoRoundOverride;  // 10: ticks, or none
    std::string bot_rank;                                // 10: empty without a bot
    std::array<Bytes16, 2> seat_keys{};                  // 10: all zero without seat keys
    std::uint32_t result_index = 0;                      // 20: 0-based
    // Views into the decoded datagram, valid while it is: the kind's body
    // (between the cookie and the tag), every byte the tag covers, the tag.
    ByteView body;
    ByteView signed_bytes;
    Bytes16 tag{};
};

// Reads a request datagram, header included. Nothing for another kind, a
// short or long datagram, a bad name, an override outside 0..7,680
// (freeze) or 0..76,800 (time limit) that is not 0xFFFFFFFF, or create
// options that break their rules: a bot rank only with a mode that allows a
// bot and only a rank name the bot profiles know; seat key 0 not all zero,
// the two keys different, seat key 1 all zero with a bot rank and not all
// zero without one. Exactly the 16 tag bytes must follow the body.
std::optional<LobbyRequest> decode_lobby_request(ByteView datagram);

// The reply datagram: header of `kind`, the request id, the body and
// mac16(lobby secret, all of that). Empty for a kind outside the lobby
// kinds.
Bytes make_lobby_reply(ByteView lobby_secret, std::uint8_t kind, const Bytes16& request_id, ByteView body);
// The same with the lobby secret prepared.
Bytes make_lobby_reply(const MacKey& lobby_key, std::uint8_t kind, const Bytes16& request_id, ByteView body);

}  // namespace qz::net
