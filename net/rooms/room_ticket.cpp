/*
 * Converts room tickets to and from a fixed byte layout and derives the keyed 16-byte tags around
 * them. room_token tags a ticket's ids and expiry under the lobby's key, and session_key tags that
 * token with the client's nonce under the cookie, so the session key depends on the ticket only
 * through its token. Ticket ids can also be tied to a seat key, by making their second half a tag
 * of the first.
 */
#include "net/rooms/room_ticket.h"

#include <algorithm>
#include <cstring>

#include "net/datagram_seal.h"

namespace qz::net {
namespace {

// Each label opens its own message, so a room token and a session key come from different input
// even under equal keys. Changing a label changes every tag made with it.
constexpr std::string_view kTokenLabel = "Cakwqw lkiv oyowg f5";
constexpr std::string_view kSessionKeyLabel = "Gbfzht cqfhcas g0";

// Moves the caller's cursor on, so the order of the calls is the byte layout; the buffer must have
// room for N more bytes.
template <std::size_t N>
void put(std::uint8_t*& out, const std::array<std::uint8_t, N>& bytes) {
    std::memcpy(out, bytes.data(), N);
    out += N;
}

void put(std::uint8_t*& out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
}

void put_u64(std::uint8_t*& out, std::uint64_t value) {
    // Low byte first, as load_le64 reads it: 0x0102 becomes 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) *out++ = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::optional<RoomTicket> read_room_ticket(ByteReader& reader) {
    // A short input leaves the reader where it was.
    if (reader.remaining < kRoomTicketSize) return std::nullopt;
    RoomTicket ticket;
    const std::uint8_t* in = reader.data;
    // Fields start at 0, 16, 32 and 40, the order in which append_room_ticket writes them.
    std::memcpy(ticket.room_id.data(), in, 16);
    std::memcpy(ticket.ticket_id.data(), in + 16, 16);
    ticket.expiry = load_le64(in + 32);
    std::memcpy(ticket.room_token.data(), in + 40, 16);
    reader.advance(kRoomTicketSize);
    return ticket;
}

void append_room_ticket(Bytes& out, const RoomTicket& ticket) {
    std::array<std::uint8_t, kRoomTicketSize> bytes{};
    std::uint8_t* cursor = bytes.data();
    put(cursor, ticket.room_id);
    put(cursor, ticket.ticket_id);
    put_u64(cursor, ticket.expiry);
    put(cursor, ticket.room_token);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

namespace {

// The token itself stays out, being what this message yields; the other fields must be set before
// room_token is called.
std::array<std::uint8_t, kTokenLabel.size() + 16 + 16 + 8> token_message(const RoomTicket& ticket) {
    std::array<std::uint8_t, kTokenLabel.size() + 16 + 16 + 8> message{};
    std::uint8_t* cursor = message.data();
    put(cursor, kTokenLabel);
    put(cursor, ticket.room_id);
    put(cursor, ticket.ticket_id);
    put_u64(cursor, ticket.expiry);
    return message;
}

}  // namespace

Bytes16 room_token(ByteView lobby_secret, const RoomTicket& ticket) { return mac16(lobby_secret, token_message(ticket)); }

Bytes16 room_token(const MacKey& lobby_key, const RoomTicket& ticket) { return mac16(lobby_key, token_message(ticket)); }

Bytes16 session_key(const Bytes16& client_nonce, const Bytes16& cookie, const RoomTicket& ticket) {
    std::array<std::uint8_t, kSessionKeyLabel.size() + 16 + 16> message{};
    std::uint8_t* cursor = message.data();
    put(cursor, kSessionKeyLabel);
    put(cursor, client_nonce);
    put(cursor, ticket.room_token);
    return mac16(cookie, message);
}

bool ticket_fits_seat_key(const Bytes16& seat_key, const Bytes16& ticket_id) {
    std::array<std::uint8_t, 8> head{};
    std::copy_n(ticket_id.begin(), 8, head.begin());
    // The first 8 bytes are taken as given and the whole id is rebuilt from them, so only the last
    // 8 can differ.
    return tags_equal(ticket_id_for_seat_key(seat_key, head), ticket_id);
}

Bytes16 ticket_id_for_seat_key(const Bytes16& seat_key, const std::array<std::uint8_t, 8>& head) {
    const Bytes16 tag = mac16(seat_key, head);
    Bytes16 id{};
    std::copy_n(head.begin(), 8, id.begin());
    std::copy_n(tag.begin(), 8, id.begin() + 8);
    return id;
}

bool valid_player_name(std::string_view name) {
    // Counts bytes: 1 to 18 pass.
    if (name.empty() || name.size() > 18) return false;
    bool only_spaces = true;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == ' ' || c == '_' || c == '.' || c == '-';
        if (!allowed) return false;
        if (c != ' ') only_spaces = false;
    }
    // "a b" passes, but a name of spaces alone does not.
    return !only_spaces;
}

bool all_zero(const Bytes16& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace qz::net
