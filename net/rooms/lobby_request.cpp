/*
 * Reads a lobby datagram into a LobbyRequest and builds the signed datagrams that answer one.
 * Decoding moves a single cursor through the header, the ids and the body of the kind, and a field
 * that fails makes the whole decode return nothing. No tag is computed on the way in: the result
 * carries the covered bytes and the received tag for a caller to compare. Because body and
 * signed_bytes point into the datagram, its buffer must outlive their use.
 */
#include "net/rooms/lobby_request.h"

#include <algorithm>
#include <cstring>

#include "net/bot/bot_profile.h"
#include "net/byte_reader.h"
#include "net/datagram_header.h"
#include "net/datagram_seal.h"
#include "net/rooms/room_ticket.h"
#include "net/wire/message_kind.h"

namespace qz::net {
namespace {

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of the data
// matters: 00 1E 00 00 gives 7,680. On failure the cursor and the output stay as they were.
bool read_u32(ByteReader& reader, std::uint32_t& out) {
    if (reader.remaining < 4) return false;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(reader.data[i]) << (8 * i);
    reader.advance(4);
    out = value;
    return true;
}

bool read_name(ByteReader& reader, std::string& out) {
    if (reader.remaining < 1) return false;
    const std::size_t length = reader.data[0];
    // The count includes the length byte, so a 5-byte name needs 6 bytes left. A name may still
    // reach into the tag's bytes here; the exact size check at the end of decode_lobby_request
    // refuses such a datagram.
    if (length < 1 || length > kLobbyNameMax || reader.remaining < 1 + length) return false;
    const std::string_view name(reinterpret_cast<const char*>(reader.data + 1), length);
    if (!valid_lobby_name(name)) return false;
    out.assign(name);
    reader.advance(1 + length);
    return true;
}

// The no-override value lies above both maxima, so it has to be let through by itself. Zero is an
// override of zero ticks, not the lack of one.
bool override_in_range(std::uint32_t value, std::uint32_t maximum) {
    return value == kNoRoundOverride || value <= maximum;
}

// What lies between the overrides and the tag: nothing; a bot rank; seat
// keys after a zero byte; or a rank and then the keys. A rank's non-zero
// length byte tells it from the zero byte that leads the keys.
bool read_create_options(ByteReader& reader, LobbyRequest& request) {
    if (reader.remaining == kLobbyTagSize) return true;
    // With more than the tag left, the first byte belongs to an option and not to the tag.
    if (reader.remaining > kLobbyTagSize && reader.data[0] != 0) {
        if (!read_name(reader, request.bot_rank)) return false;
        // Needs request.mode, so the mode must be decoded before the options.
        if (!lobby_mode_allows_bot(request.mode) || !is_bot_rank(request.bot_rank)) return false;
        if (reader.remaining == kLobbyTagSize) return true;
    }
    if (reader.remaining < 1 || reader.data[0] != 0) return false;
    reader.advance(1);
    if (!reader.take16(request.seat_keys[0]) || !reader.take16(request.seat_keys[1])) return false;
    const bool with_bot = !request.bot_rank.empty();
    if (all_zero(request.seat_keys[0]) || request.seat_keys[0] == request.seat_keys[1]) return false;
    // With a rank, keys (A, zero) pass and (A, B) fail; without one it is the other way round.
    return all_zero(request.seat_keys[1]) == with_bot;
}

}  // namespace

bool valid_lobby_name(std::string_view name) {
    // all_of holds for an empty range, so the empty name has to be refused separately.
    return !name.empty() && name.size() <= kLobbyNameMax && std::all_of(name.begin(), name.end(), name_character);
}

bool lobby_mode_allows_bot(std::string_view mode) { return mode == "duels" || mode.starts_with("duels-"); }

bool is_lobby_request_kind(std::uint8_t kind) {
    switch (static_cast<MessageKind>(kind)) {
        case MessageKind::CreateRoom:
        case MessageKind::FindRoom:
        case MessageKind::RoomStatus:
        case MessageKind::FinishRoom:
        case MessageKind::ChangeMap:
        case MessageKind::RefreshScenes:
        case MessageKind::GetResult:
        case MessageKind::ListRooms:
            return true;
        default:
            return false;
    }
}

std::optional<LobbyRequest> decode_lobby_request(ByteView datagram) {
    ByteReader reader(datagram);
    const std::optional<std::uint8_t> kind = reader.read_header();
    if (!kind || !is_lobby_request_kind(*kind)) return std::nullopt;

    LobbyRequest request;
    request.kind = *kind;
    if (!reader.take16(request.request_id) || !reader.take16(request.cookie)) return std::nullopt;
    const std::uint8_t* const body_start = reader.data;

    switch (static_cast<MessageKind>(*kind)) {
        case MessageKind::CreateRoom:
            if (!read_name(reader, request.map) || !read_name(reader, request.mode)) return std::nullopt;
            if (!read_u32(reader, request.freeze_override) || !read_u32(reader, request.time_limit_override)) {
                return std::nullopt;
            }
            if (!override_in_range(request.freeze_override, kMaxFreezeOverrideTicks) ||
                !override_in_range(request.time_limit_override, kMaxTimeLimitOverrideTicks)) {
                return std::nullopt;
            }
            if (!read_create_options(reader, request)) return std::nullopt;
            break;
        case MessageKind::FindRoom:
        case MessageKind::RoomStatus:
        case MessageKind::FinishRoom:
            if (!reader.take16(request.room_id)) return std::nullopt;
            break;
        case MessageKind::ChangeMap:
            if (!reader.take16(request.room_id) || !read_name(reader, request.map)) return std::nullopt;
            break;
        case MessageKind::RefreshScenes:
            if (!read_name(reader, request.map)) return std::nullopt;
            break;
        case MessageKind::GetResult:
            if (!reader.take16(request.room_id) || !read_u32(reader, request.result_index)) return std::nullopt;
            break;
        // is_lobby_request_kind decides which kinds reach this switch, so a kind added there
        // without a case here would be read as having no body.
        default:  // ListRooms: no body
            break;
    }

    if (reader.remaining != kLobbyTagSize) return std::nullopt;
    request.body = ByteView(body_start, static_cast<std::size_t>(reader.data - body_start));
    request.signed_bytes = datagram.first(datagram.size() - kLobbyTagSize);
    std::memcpy(request.tag.data(), reader.data, kLobbyTagSize);
    return request;
}

namespace {

// Key is either the raw secret or a prepared MacKey. The tag is computed before it is appended, so
// it covers the header, the request id and the body but not itself.
template <typename Key>
Bytes lobby_reply(const Key& key, std::uint8_t kind, const Bytes16& request_id, ByteView body) {
    if (!wire_kind_is_lobby(kind)) return {};
    Bytes reply = make_header(kind);
    reply.reserve(reply.size() + request_id.size() + body.size() + kLobbyTagSize);
    reply.insert(reply.end(), request_id.begin(), request_id.end());
    reply.insert(reply.end(), body.begin(), body.end());
    const Bytes16 tag = mac16(key, reply);
    reply.insert(reply.end(), tag.begin(), tag.end());
    return reply;
}

}  // namespace

Bytes make_lobby_reply(ByteView lobby_secret, std::uint8_t kind, const Bytes16& request_id, ByteView body) {
    return lobby_reply(lobby_secret, kind, request_id, body);
}

Bytes make_lobby_reply(const MacKey& lobby_key, std::uint8_t kind, const Bytes16& request_id, ByteView body) {
    return lobby_reply(lobby_key, kind, request_id, body);
}

}  // namespace qz::net
