/*
 * Pins down the byte layout of a room ticket, the MACs computed from it, the tie between a ticket
 * id and a seat key, and the rules for player names. The expected MACs are built here with mac16
 * over a label and the raw fields, so a change of label, field order or byte order in the ticket
 * code fails a test. The tests share no state.
 */
#include "net/rooms/room_ticket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/datagram_seal.h"

namespace qz::net {
namespace {

// Counts up from first, so filled(0x10) is 0x10 to 0x1F. The sample ticket's three arrays get
// ranges that do not overlap, so a swapped or shifted field shows.
Bytes16 filled(std::uint8_t first) {
    Bytes16 out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

RoomTicket sample_ticket() { return RoomTicket{filled(0x10), filled(0x40), 0x0102030405060708ull, filled(0x90)}; }

Bytes concat(std::string_view label, std::initializer_list<ByteView> parts) {
    Bytes out(label.begin(), label.end());
    for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(RoomTicket, AppendsFiftySixLittleEndianBytesThatReadBack) {
    const RoomTicket ticket = sample_ticket();
    // One byte stands in front because appending must start behind what is already there; it moves
    // the field offsets 0, 16, 32 and 40 up by one.
    Bytes bytes{0xEE};
    append_room_ticket(bytes, ticket);
    ASSERT_EQ(bytes.size(), 1 + kRoomTicketSize);
    EXPECT_EQ(bytes[1], 0x10);
    EXPECT_EQ(bytes[17], 0x40);
    EXPECT_EQ(bytes[33], 0x08);  // expiry, low byte first
    EXPECT_EQ(bytes[40], 0x01);
    EXPECT_EQ(bytes[41], 0x90);

    ByteReader reader(ByteView(bytes).subspan(1));
    const std::optional<RoomTicket> read = read_room_ticket(reader);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, ticket);
    EXPECT_EQ(reader.remaining, 0u);
}

TEST(RoomTicket, ShortInputReadsNothingAndLeavesTheReader) {
    Bytes bytes;
    append_room_ticket(bytes, sample_ticket());
    // With 55 of 56 bytes the read fails as a whole: no leading field may be consumed, so the
    // caller's reader still points at the start.
    bytes.pop_back();
    ByteReader reader(bytes);
    EXPECT_FALSE(read_room_ticket(reader).has_value());
    EXPECT_EQ(reader.remaining, kRoomTicketSize - 1);
    EXPECT_EQ(reader.data, bytes.data());
}

TEST(RoomTicket, RoomTokenIsTheMacOfLabelIdsAndExpiry) {
    const Bytes secret(40, 0x33);
    RoomTicket ticket = sample_ticket();
    // The sample expiry 0x0102030405060708 low byte first, spelled out so that the check does not
    // lean on the ticket code's own writer.
    const std::array<std::uint8_t, 8> expiry{8, 7, 6, 5, 4, 3, 2, 1};
    const Bytes message = concat("Cakwqw lkiv oyowg f5", {ticket.room_id, ticket.ticket_id, expiry});
    EXPECT_EQ(room_token(secret, ticket), mac16(secret, message));
    // The token a ticket carries takes no part in its own token.
    ticket.room_token = filled(0);
    EXPECT_EQ(room_token(secret, ticket), mac16(secret, message));
    ticket.expiry += 1;
    EXPECT_NE(room_token(secret, ticket), mac16(secret, message));
}

TEST(RoomTicket, SessionKeyIsTheMacUnderTheCookieOfNonceAndToken) {
    const RoomTicket ticket = sample_ticket();
    const Bytes16 nonce = filled(0xA0);
    const Bytes16 cookie = filled(0xC0);
    const Bytes message = concat("Gbfzht cqfhcas g0", {nonce, ticket.room_token});
    EXPECT_EQ(session_key(nonce, cookie, ticket), mac16(cookie, message));
    EXPECT_NE(session_key(nonce, filled(0xC1), ticket), session_key(nonce, cookie, ticket));
}

TEST(RoomTicket, SeatKeyBindingChecksTheWholeId) {
    const Bytes16 key = filled(0x55);
    const Bytes16 id = ticket_id_for_seat_key(key, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_TRUE(ticket_fits_seat_key(key, id));
    EXPECT_FALSE(ticket_fits_seat_key(filled(0x56), id));
    // One flipped bit in any of the sixteen bytes must break the match, so a comparison of only
    // part of the id would fail here.
    for (std::size_t i = 0; i < id.size(); ++i) {
        Bytes16 changed = id;
        changed[i] ^= 0x01;
        EXPECT_FALSE(ticket_fits_seat_key(key, changed)) << "byte " << i;
    }
}

TEST(RoomTicket, PlayerNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    // Eighteen characters is the longest name. Spaces may surround a name but not be all of it,
    // and the nul case passes its length because a plain literal would end before the nul.
    const std::vector<Case> cases = {
        {"a", true},
        {"Player_1.x-Y", true},
        {"two words", true},
        {std::string(18, 'z'), true},
        {std::string(19, 'z'), false},
        {"", false},
        {"   ", false},
        {" x ", true},
        {"bad!", false},
        {"tab\t", false},
        {std::string("nul\0", 4), false},
        {"caf\xC3\xA9", false},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_player_name(c.name), c.valid) << '"' << c.name << '"';
}

}  // namespace
}  // namespace qz::net
