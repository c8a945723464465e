/*
 * Checks how lobby requests are decoded and how replies are built, byte by byte. Helpers build a
 * signed request from fixed ids and a shared secret, and the tests decode it whole, cut short,
 * extended or with single fields changed. Decoding judges layout and value ranges but not the tag,
 * so a caller has to compare the tag with one computed over the signed bytes before acting on a
 * request. A decoded request holds views into the datagram, which must outlive them.
 */
#include "net/rooms/lobby_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/datagram_seal.h"
#include "tests/support/lobby_messages.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::Bytes16;
using net::MessageKind;

const Bytes kSecret(40, 0x6B);

// Counts up from the given byte, so 0x10 gives 0x10 to 0x1F. The constants below start far enough
// apart that their ranges do not overlap, and a field read from the wrong offset shows up as a
// mismatch.
Bytes16 filled(std::uint8_t first) {
    Bytes16 out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

const Bytes16 kRequestId = filled(0x10);
const Bytes16 kCookie = filled(0x40);
const Bytes16 kRoomId = filled(0x70);
const Bytes16 kKeyA = filled(0xA0);
const Bytes16 kKeyB = filled(0xC0);

// Everything but the kind and the body is fixed, and the tag is computed over the result. A test
// that wants a bad layout changes the body here or edits the bytes afterwards.
Bytes request(MessageKind kind, const Bytes& body) {
    return signed_lobby_request(kSecret, kind, kRequestId, kCookie, body);
}

Bytes create(const LobbyCreate& c) { return request(MessageKind::CreateRoom, create_room_body(c)); }

// Decodes from a buffer of its own, so that the sanitizer sees any read
// past the end.
std::optional<net::LobbyRequest> decode_alone(const Bytes& datagram) {
    auto copy = std::make_unique<std::uint8_t[]>(datagram.size() + 1);
    std::copy(datagram.begin(), datagram.end(), copy.get());
    std::optional<net::LobbyRequest> decoded = net::decode_lobby_request(net::ByteView(copy.get(), datagram.size()));
    if (decoded) {
        // The views point into the buffer about to go.
        decoded->body = {};
        decoded->signed_bytes = {};
    }
    return decoded;
}

TEST(LobbyRequest, CreateRoomReadsEveryField) {
    LobbyCreate c;
    c.map = "bonsai";
    c.mode = "duels-raider-100";
    c.freeze = 640;
    c.time_limit = 12'800;
    c.bot_rank = "rookie";
    // With a bot rank set only the first seat needs a key; the second must be all zero.
    c.seat_keys = std::array<Bytes16, 2>{kKeyA, Bytes16{}};
    // Kept in a named variable because the decoded body and signed bytes are views into it.
    const Bytes datagram = create(c);
    const std::optional<net::LobbyRequest> r = net::decode_lobby_request(datagram);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, 10);
    EXPECT_EQ(r->request_id, kRequestId);
    EXPECT_EQ(r->cookie, kCookie);
    EXPECT_EQ(r->map, "bonsai");
    EXPECT_EQ(r->mode, "duels-raider-100");
    EXPECT_EQ(r->freeze_override, 640u);
    EXPECT_EQ(r->time_limit_override, 12'800u);
    EXPECT_EQ(r->bot_rank, "rookie");
    EXPECT_EQ(r->seat_keys[0], kKeyA);
    EXPECT_EQ(r->seat_keys[1], Bytes16{});
    // The body is what lies between the cookie and the tag; the tag covers
    // everything before it.
    EXPECT_EQ(Bytes(r->body.begin(), r->body.end()), create_room_body(c));
    EXPECT_EQ(r->signed_bytes.size(), datagram.size() - 16);
    EXPECT_EQ(r->tag, net::mac16(kSecret, r->signed_bytes));
}

TEST(LobbyRequest, EachKindReadsItsBody) {
    struct Case {
        MessageKind kind;
        Bytes body;
    };
    const std::vector<Case> cases{
        {MessageKind::FindRoom, room_id_body(kRoomId)},   {MessageKind::RoomStatus, room_id_body(kRoomId)},
        {MessageKind::FinishRoom, room_id_body(kRoomId)}, {MessageKind::ChangeMap, change_map_body(kRoomId, "atrium")},
        {MessageKind::RefreshScenes, refresh_body("atrium")}, {MessageKind::GetResult, result_body(kRoomId, 7)},
        {MessageKind::ListRooms, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const Bytes datagram = request(c.kind, c.body);  // the request's views point into it
        const std::optional<net::LobbyRequest> r = net::decode_lobby_request(datagram);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->kind, net::kind_byte(c.kind));
        EXPECT_EQ(Bytes(r->body.begin(), r->body.end()), c.body);
        // Fields that a kind does not carry must keep their defaults: a zero room id, an empty map
        // and index 0. This catches a decoder that reads one kind's body with another kind's
        // layout.
        const bool has_room = c.kind != MessageKind::RefreshScenes && c.kind != MessageKind::ListRooms;
        EXPECT_EQ(r->room_id, has_room ? kRoomId : Bytes16{});
        const bool has_map = c.kind == MessageKind::ChangeMap || c.kind == MessageKind::RefreshScenes;
        EXPECT_EQ(r->map, has_map ? "atrium" : "");
        EXPECT_EQ(r->result_index, c.kind == MessageKind::GetResult ? 7u : 0u);
    }
}

// Limits are inclusive, so a freeze of 7'680 passes and 7'681 does not, and 0 is a valid override.
// A bot rank needs a mode that allows bots. Seat keys must be two different non-zero values
// without a bot, and one non-zero key followed by zeros with one.
TEST(LobbyRequest, CreateOptionsAndRangesAcceptOrRefuse) {
    struct Case {
        const char* what;
        LobbyCreate create;
        bool accepted;
    };
    // Applies one change to a default request, so a refused case fails because of the options it
    // names.
    const auto with = [](auto change) {
        LobbyCreate c;
        change(c);
        return c;
    };
    const std::vector<Case> cases{
        {"no options", LobbyCreate{}, true},
        {"freeze 0", with([](LobbyCreate& c) { c.freeze = 0; }), true},
        {"freeze 7680", with([](LobbyCreate& c) { c.freeze = 7'680; }), true},
        {"freeze 7681", with([](LobbyCreate& c) { c.freeze = 7'681; }), false},
        {"freeze 0xFFFFFFFE", with([](LobbyCreate& c) { c.freeze = 0xFFFF'FFFE; }), false},
        {"time limit 76800", with([](LobbyCreate& c) { c.time_limit = 76'800; }), true},
        {"time limit 76801", with([](LobbyCreate& c) { c.time_limit = 76'801; }), false},
        {"time limit 0", with([](LobbyCreate& c) { c.time_limit = 0; }), true},
        {"rank with duels", with([](LobbyCreate& c) { c.bot_rank = "legend"; }), true},
        {"rank with duels-", with([](LobbyCreate& c) { c.mode = "duels-raider"; c.bot_rank = "rookie"; }), true},
        {"rank with pvp", with([](LobbyCreate& c) { c.mode = "pvp"; c.bot_rank = "rookie"; }), false},
        {"rank with duelsx", with([](LobbyCreate& c) { c.mode = "duelsx"; c.bot_rank = "rookie"; }), false},
        {"unknown rank", with([](LobbyCreate& c) { c.bot_rank = "Rookie"; }), false},
        {"two keys", with([](LobbyCreate& c) { c.seat_keys = std::array<Bytes16, 2>{kKeyA, kKeyB}; }), true},
        {"equal keys", with([](LobbyCreate& c) { c.seat_keys = std::array<Bytes16, 2>{kKeyA, kKeyA}; }), false},
        {"zero first key", with([](LobbyCreate& c) { c.seat_keys = std::array<Bytes16, 2>{Bytes16{}, kKeyB}; }), false},
        {"zero second key without bot",
         with([](LobbyCreate& c) { c.seat_keys = std::array<Bytes16, 2>{kKeyA, Bytes16{}}; }), false},
        {"rank and one key",
         with([](LobbyCreate& c) { c.bot_rank = "rookie"; c.seat_keys = std::array<Bytes16, 2>{kKeyA, Bytes16{}}; }),
         true},
        {"rank and two keys",
         with([](LobbyCreate& c) { c.bot_rank = "rookie"; c.seat_keys = std::array<Bytes16, 2>{kKeyA, kKeyB}; }),
         false},
        {"map of 32", with([](LobbyCreate& c) { c.map = std::string(32, 'm'); }), true},
        {"map of 33", with([](LobbyCreate& c) { c.map = std::string(33, 'm'); }), false},
        {"empty mode", with([](LobbyCreate& c) { c.mode = ""; }), false},
        {"map with dot", with([](LobbyCreate& c) { c.map = "at.rium"; }), false},
        {"map with underscore and capitals", with([](LobbyCreate& c) { c.map = "At_Rium-2"; }), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_alone(create(c.create)).has_value(), c.accepted);
    }
}

// The options have no overall length, so the decoder must tell from the bytes left whether a rank,
// keys or only the 16-byte tag follow. In the third tail the rank claims 6 bytes but has 4, so it
// would take 2 from the tag and leave 14. In the last, 17 bytes follow the rank, which fits
// neither a tag alone nor 32 bytes of keys and a tag.
TEST(LobbyRequest, OptionBytesThatFitNoFormAreRefused) {
    const Bytes base = create_room_body(LobbyCreate{});
    const std::vector<Bytes> tails{
        {0},                       // a zero byte without keys
        {0, 1, 2},                 // a zero byte with a few bytes
        {6, 'r', 'o', 'o', 'k'},   // a rank that runs into the tag
        {6, 'r', 'o', 'o', 'k', 'i', 'e', 1},  // a rank, then neither keys nor the tag
    };
    for (const Bytes& tail : tails) {
        Bytes body = base;
        body.insert(body.end(), tail.begin(), tail.end());
        EXPECT_FALSE(decode_alone(request(MessageKind::CreateRoom, body)).has_value());
    }
}

// These requests carry no optional parts, so no shorter form of them can be read. The full
// datagram is decoded first to show that the cut or the added byte is what causes the refusal.
TEST(LobbyRequest, EveryPrefixAndAnExtraByteAreRefused) {
    const std::vector<Bytes> datagrams{
        create(LobbyCreate{}),
        request(MessageKind::ChangeMap, change_map_body(kRoomId, "atrium")),
        request(MessageKind::GetResult, result_body(kRoomId, 1)),
        request(MessageKind::ListRooms, {}),
    };
    for (const Bytes& full : datagrams) {
        ASSERT_TRUE(decode_alone(full).has_value());
        // Starts at 0, so the empty datagram and every cut inside the header are covered as well.
        for (std::size_t n = 0; n < full.size(); ++n) {
            EXPECT_FALSE(decode_alone(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n))).has_value())
                << n;
        }
        Bytes longer = full;
        longer.push_back(0);
        EXPECT_FALSE(decode_alone(longer).has_value());
    }
}

TEST(LobbyRequest, APrefixThatStillReadsNeverCarriesAValidTag) {
    // The create options are optional, so cutting a request after its rank
    // leaves a shorter request of sound layout: only the tag tells them apart.
    LobbyCreate c;
    // A rank and keys are both present, so the request can be cut at two places where a shorter
    // form still fits.
    c.bot_rank = "rookie";
    c.seat_keys = std::array<Bytes16, 2>{kKeyA, Bytes16{}};
    const Bytes full = create(c);
    int readable = 0;
    for (std::size_t n = 0; n < full.size(); ++n) {
        const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        // Calls the decoder directly, since the tag check needs the signed bytes that the helper
        // clears. The prefix lives until the end of this pass, which keeps the views valid.
        const std::optional<net::LobbyRequest> r = net::decode_lobby_request(prefix);
        if (!r) continue;
        ++readable;
        EXPECT_FALSE(net::tags_equal(r->tag, net::mac16(kSecret, r->signed_bytes))) << n;
    }
    // In the first case the tag read is the whole first seat key. In the second it is the 7 bytes
    // of the rank, its length included, and the first 9 bytes of that key. Neither is the tag of
    // what precedes it, so comparing tags is what stops a truncated request.
    EXPECT_EQ(readable, 2);  // cut after the rank's 16 following bytes, or after the overrides' 16
}

TEST(LobbyRequest, OnlyTheEightRequestKindsUnderTheLobbyHeaderAreRead) {
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
    // end.
    for (int kind = 0; kind < 256; ++kind) {
        const auto k = static_cast<std::uint8_t>(kind);
        const bool request_kind = k == 10 || k == 12 || k == 14 || k == 16 || k == 17 || k == 18 || k == 20 || k == 22;
        EXPECT_EQ(net::is_lobby_request_kind(k), request_kind) << kind;
    }
    // A reply kind with a request's layout, a hello and the game header.
    Bytes reply_kind = request(MessageKind::ListRooms, {});
    // The lobby header is three bytes and the kind, so the kind sits at index 3. Changing it also
    // spoils the tag, but decoding does not look at that, so the refusal comes from the kind.
    reply_kind[3] = net::kind_byte(MessageKind::RoomList);
    EXPECT_FALSE(decode_alone(reply_kind).has_value());
    EXPECT_FALSE(decode_alone(net::make_hello(MessageKind::LobbyHello, kRequestId)).has_value());
    // The game header is one byte longer than the lobby header. Its kind, 22, is one of the eight
    // accepted above, so it is the header that gets this datagram refused. The first four bytes of
    // the list request are skipped to put the same remainder behind it.
    Bytes game_header{'Q', 'Z', '2', '0', 22};
    const Bytes list = request(MessageKind::ListRooms, {});
    game_header.insert(game_header.end(), list.begin() + 4, list.end());
    EXPECT_FALSE(decode_alone(game_header).has_value());
}

TEST(LobbyRequest, NamesAndModes) {
    EXPECT_TRUE(net::valid_lobby_name("a"));
    EXPECT_TRUE(net::valid_lobby_name("Zz09-_"));
    EXPECT_FALSE(net::valid_lobby_name(""));
    EXPECT_FALSE(net::valid_lobby_name(std::string(33, 'a')));
    EXPECT_FALSE(net::valid_lobby_name("a b"));
    // The explicit length keeps the zero byte inside the name; without it the string would end at
    // "a", which is valid.
    EXPECT_FALSE(net::valid_lobby_name(std::string("a\0b", 3)));
    EXPECT_TRUE(net::lobby_mode_allows_bot("duels"));
    // Bots are allowed for exactly "duels" or anything that begins with "duels-", even with
    // nothing after the dash. The comparison respects case.
    EXPECT_TRUE(net::lobby_mode_allows_bot("duels-"));
    EXPECT_TRUE(net::lobby_mode_allows_bot("duels-raider-50"));
    EXPECT_FALSE(net::lobby_mode_allows_bot("duel"));
    EXPECT_FALSE(net::lobby_mode_allows_bot("pvp"));
    EXPECT_FALSE(net::lobby_mode_allows_bot("Duels"));
}

TEST(LobbyRequest, ReplyIsHeaderRequestIdBodyAndTag) {
    const Bytes body{1, 2, 3};
    const Bytes reply = net::make_lobby_reply(kSecret, net::kind_byte(MessageKind::RoomStatusReply), kRequestId, body);
    // The parts lie at fixed offsets: header at 0, request id at 4, body at 20 and tag at 23, for
    // 39 bytes in all. The tag covers the 23 bytes before it, so the header and the request id are
    // protected along with the body.
    ASSERT_EQ(reply.size(), 4 + 16 + 3 + 16u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{'Q', 'Z', '3', 15}));
    EXPECT_TRUE(std::equal(kRequestId.begin(), kRequestId.end(), reply.begin() + 4));
    EXPECT_EQ(Bytes(reply.begin() + 20, reply.begin() + 23), body);
    const Bytes16 tag = net::mac16(kSecret, net::ByteView(reply).first(23));
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), reply.begin() + 23));

    const std::optional<LobbyReply> opened = open_lobby_reply(kSecret, reply);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->body, body);
    // Opening must fail under a different secret of the same length, which shows that the tag is
    // really checked.
    EXPECT_FALSE(open_lobby_reply(Bytes(40, 0x6C), reply).has_value());
    // A kind that is not a lobby reply yields an empty buffer instead of a signed message, so
    // callers have to expect an empty result.
    EXPECT_TRUE(net::make_lobby_reply(kSecret, net::kind_byte(MessageKind::Snapshot), kRequestId, body).empty());
}

}  // namespace
}  // namespace qz::test
