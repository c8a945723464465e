// Hello, cookie and join: what a client must bring to take a seat.
#include "net/rooms/join.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net/datagram_header.h"
#include "net/handshake_cookie.h"
#include "net/datagram_seal.h"
#include "tests/net/rooms/rooms_harness.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::Bytes16;

// Fills all sixteen bytes with the same value, so a test can rebuild the nonce its client used and
// compute the expected cookie from it.
Bytes16 nonce_of(std::uint8_t n) {
    Bytes16 nonce{};
    nonce.fill(n);
    return nonce;
}

// --- Hello ---

TEST(Hello, IsAnsweredWithTheNonceAndTheCookieForTheSender) {
    // The expected reply is built by hand from the room server's own cookie secret, so the test
    // pins the byte order: header, then the echoed nonce, then the cookie. The cookie takes the
    // same tick, 1'000, at which the hello was delivered.
    RoomsHarness h;
    SessionClient client(nonce_of(9));
    h.deliver(peer(1), client.hello(), 1'000);
    const auto out = h.take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, peer(1));
    Bytes expected = net::make_header(net::MessageKind::Cookie);
    const Bytes16 nonce = nonce_of(9);
    const Bytes16 cookie = net::make_cookie(h.impl().cookie_secret, peer(1), nonce, 1'000, 1);
    expected.insert(expected.end(), nonce.begin(), nonce.end());
    expected.insert(expected.end(), cookie.begin(), cookie.end());
    EXPECT_EQ(out[0].bytes, expected);
}

// Each bad datagram differs from one good hello in a single way, so a silence can be pinned on
// that change. The good hello is sent last from the same peer at the same tick, which shows that
// the earlier silence came from the malformed bytes and not from the sender or the set-up.
TEST(Hello, MalformedHellosGetNoReply) {
    RoomsHarness h;
    const Bytes good = SessionClient(nonce_of(9)).hello();
    std::vector<Bytes> bad;
    bad.push_back(Bytes(good.begin(), good.end() - 1));  // 31 payload bytes
    Bytes longer = good;
    longer.push_back(0);  // 33
    bad.push_back(longer);
    Bytes tail = good;
    tail.at(good.size() - 1) = 1;  // the last 16 bytes must be zero
    bad.push_back(tail);
    Bytes lobby_kind = good;
    // Index 4 holds the kind because the game header is four bytes followed by the kind.
    lobby_kind[4] = 8;  // a lobby hello on the game port is not this path's
    bad.push_back(lobby_kind);
    for (const Bytes& datagram : bad) {
        h.deliver(peer(1), datagram, 5);
        EXPECT_TRUE(h.take_sent().empty()) << datagram.size();
    }
    h.deliver(peer(1), good, 5);
    EXPECT_EQ(h.take_sent().size(), 1u);
}

TEST(Hello, WithoutALobbySecretNothingIsAnswered) {
    RoomsHarness h(Bytes{});
    h.deliver(peer(1), SessionClient(nonce_of(9)).hello(), 5);
    EXPECT_TRUE(h.take_sent().empty());
}

// A zero in either half of the endpoint is enough for a refusal: address 0 with port 4000 is
// dropped, and so is a real address with port 0. The default endpoint belongs to the bot, so a
// network packet must not be able to claim it.
TEST(Hello, TheBotsEndpointNeverComesFromTheNetwork) {
    RoomsHarness h;
    const Bytes hello = SessionClient(nonce_of(9)).hello();
    for (const net::UdpEndpoint from : {net::UdpEndpoint{0, 0}, net::UdpEndpoint{0, 4000},
                                        net::UdpEndpoint{peer(1).address, 0}}) {
        h.deliver(from, hello, 5);
        EXPECT_TRUE(h.take_sent().empty()) << from.address << ":" << from.port;
    }
    // The in-process path the step uses is still open to it.
    h.impl().handle_datagram(net::UdpEndpoint{}, hello, 5, h.unix_now, h.send);
    EXPECT_EQ(h.take_sent().size(), 1u);
}

// --- Join ---

class Join : public ::testing::Test {
protected:
    // The order of these members matters: they are initialised as declared, so the harness must
    // exist before the room is made in it, and the reference is bound to that room last. Each test
    // gets a new fixture and so starts with an empty room.
    RoomsHarness h;
    RoomsHarness::Made made = h.make_room(true, {}, 0);
    net::Room& room = *made.room;

    // The join of a greeted client; whether a welcome came back.
    bool try_join(const net::RoomTicket& ticket, std::uint64_t now = 100, net::UdpEndpoint from = peer(1),
                  const net::PlayerProfile& profile = {}) {
        // Greets anew on each call, so every attempt has a fresh client and cookie, and the
        // previous client is dropped even when the join is then refused. False covers both a hello
        // without an answer and a join without a welcome.
        client = h.greet(from, now);
        return client != nullptr && h.join(*client, from, ticket, now, profile);
    }

    // Belongs to the latest attempt, not to the latest success, so read the seat or session from
    // it right after a join that succeeded.
    std::unique_ptr<SessionClient> client;
};

TEST_F(Join, AValidJoinTakesTheFirstFreeSeatAndIsWelcomed) {
    ASSERT_TRUE(try_join(h.ticket(room, id16(1)), 100, peer(1), net::PlayerProfile{{"a", "b", "c", ""}}));
    EXPECT_EQ(client->seat(), 0u);
    EXPECT_EQ(client->join_tick(), 100u);
    EXPECT_EQ(client->welcome_profiles()[0].strings[0], "a");
    const net::Seat& seat = room.seats[0];
    // The client's view, taken from its welcome, is compared with what the seat stores. Both ends
    // must hold the same session id and key or later packets could not be matched and checked.
    EXPECT_EQ(seat.session_id, client->session_id());
    EXPECT_EQ(seat.endpoint, peer(1));
    EXPECT_EQ(seat.session_key, client->session_key());
    EXPECT_EQ(seat.last_packet_tick, 100u);
    EXPECT_EQ(made.sim->profiles[0].strings[0], "a");
    // The joiner is not offered the profile event its own join made.
    EXPECT_EQ(room.event_sequence, 1u);
    EXPECT_EQ(seat.acknowledged_event, 1u);
    EXPECT_EQ(seat.highest_event_sent, 1u);
    EXPECT_TRUE(h.impl().used_tickets.contains(id16(1)));
}

// The seat keeps a prepared form of the session key for computing tags. It must give the same tag
// as the raw key, and leaving the seat must wipe it, so the test compares the key's state bytes
// with those of a default key before and after the disconnect.
TEST_F(Join, TheSeatPreparesItsSessionKeyOnceAndAVacatedSeatHoldsNoneOfIt) {
    ASSERT_TRUE(try_join(h.ticket(room, id16(1))));
    // A reference, not a copy: the checks after the disconnect have to see the seat as it then is.
    const net::Seat& seat = room.seats[0];
    const net::Bytes message{1, 2, 3, 4, 5};
    EXPECT_EQ(net::mac16(seat.mac_key, message), net::mac16(client->session_key(), message));
    const net::MacKey zero;
    EXPECT_NE(std::memcmp(seat.mac_key.wire().state, zero.wire().state, sizeof zero.wire().state), 0);

    h.impl().disconnect_seat(room, 0, 101);
    EXPECT_FALSE(seat.occupied());
    EXPECT_EQ(std::memcmp(seat.mac_key.wire().state, zero.wire().state, sizeof zero.wire().state), 0);
}

// The expiry must lie 1 to 60 seconds ahead. A lead of 0 is already expired, because the expiry
// second itself no longer counts, and 61 is refused for reaching too far into the future.
TEST_F(Join, TicketExpiryIsJudgedAgainstTheLatestUnixSecondSeen) {
    struct Case {
        std::int64_t lead;
        bool admitted;
    };
    const Case cases[] = {{0, false}, {1, true}, {60, true}, {61, false}, {-5, false}};
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        // A new harness for each case keeps one result from affecting the next: the same ticket id
        // is used throughout and would otherwise count as a second use once admitted.
        RoomsHarness fresh;
        net::Room& r = *fresh.make_room(true, {}, 0).room;
        const net::RoomTicket ticket =
            mint_ticket(fresh.secret(), r.id, id16(2), static_cast<std::uint64_t>(fresh.unix_now + c.lead));
        auto greeted = fresh.greet(peer(n), 10);
        ASSERT_NE(greeted, nullptr);
        EXPECT_EQ(fresh.join(*greeted, peer(n), ticket, 10), c.admitted) << "lead " << c.lead;
    }
}

TEST_F(Join, TheLatestUnixSecondNeverGoesBack) {
    const std::uint64_t now_seconds = h.unix_now;
    h.deliver(peer(5), Bytes{1, 2, 3, 4}, 1);  // any datagram brings its time
    // With the clock set back 100 seconds, a ticket expiring 50 seconds before the newest second
    // has a lead of 50, which would be admitted. Judged against the newest second its lead is -50,
    // so it is refused.
    h.unix_now = now_seconds - 100;
    // Valid against the older clock, expired against the newest one.
    const net::RoomTicket stale = mint_ticket(h.secret(), room.id, id16(3), now_seconds - 50);
    EXPECT_FALSE(try_join(stale));
    EXPECT_EQ(h.impl().latest_unix_second, now_seconds);
}

// The ticket expires 10 seconds ahead. After 9 seconds its id must still be remembered, since the
// ticket could still be presented; at 10 the expiry check refuses it anyway and the id can go. Any
// datagram triggers the clean-up, even a single meaningless byte.
TEST_F(Join, UsedTicketsLeaveOnceTheirExpiryIsReached) {
    ASSERT_TRUE(try_join(h.ticket(room, id16(1), 10)));
    EXPECT_TRUE(h.impl().used_tickets.contains(id16(1)));
    h.unix_now += 9;
    h.deliver(peer(9), Bytes{0}, 101);
    EXPECT_TRUE(h.impl().used_tickets.contains(id16(1)));
    h.unix_now += 1;
    h.deliver(peer(9), Bytes{0}, 102);
    EXPECT_FALSE(h.impl().used_tickets.contains(id16(1)));
}

// Every ticket has an id of its own, so none of these refusals can be mistaken for a second use.
// The session count at the end confirms that no attempt took a seat unseen.
TEST_F(Join, ForgedOrForeignTicketsAreRefused) {
    net::RoomTicket forged = h.ticket(room, id16(1));
    forged.room_token[0] ^= 1;
    EXPECT_FALSE(try_join(forged));

    // A ticket for one room presented for another: the token names the room.
    const auto other = h.make_room(true, {}, 0);
    net::RoomTicket moved = h.ticket(room, id16(2));
    moved.room_id = other.room->id;
    EXPECT_FALSE(try_join(moved));

    // A ticket for a room that does not exist.
    EXPECT_FALSE(try_join(mint_ticket(h.secret(), id16(0x44), id16(3), h.unix_now + 10)));
    // Signed with another secret.
    EXPECT_FALSE(try_join(mint_ticket(Bytes(32, 1), room.id, id16(4), h.unix_now + 10)));
    // Joins to the arena go nowhere while there is none.
    EXPECT_FALSE(try_join(mint_ticket(h.secret(), net::kArenaRoomId, id16(5), h.unix_now + 10)));
    EXPECT_EQ(h.rooms.session_count(), 0u);
}

// The two refusals come first on purpose: the last join uses the same ticket and succeeds, so a
// join with a bad cookie does not use the ticket up. The ticks fit windows of 512: 100 lies in
// window 0, 1'023 in window 1 and 1'024 in window 2, so a cookie lasts through the window after
// its own.
TEST_F(Join, CookiesAreBoundToTheirSenderAndWindow) {
    const net::RoomTicket ticket = h.ticket(room, id16(1));
    auto greeted = h.greet(peer(1), 100);
    ASSERT_NE(greeted, nullptr);
    EXPECT_FALSE(h.join(*greeted, peer(2), ticket, 100));  // another sender
    EXPECT_FALSE(h.join(*greeted, peer(1), ticket, 1'024));  // two windows later
    EXPECT_TRUE(h.join(*greeted, peer(1), ticket, 1'023));
}

TEST_F(Join, TrailingBytesOrAShortJoinAreRefused) {
    const net::RoomTicket ticket = h.ticket(room, id16(1));
    client = h.greet(peer(1), 100);
    const Bytes datagram = client->join(ticket, {});
    // The layout must match to the byte, so one byte too many and one too few are both dropped
    // without a reply.
    Bytes longer = datagram;
    longer.push_back(0);
    h.deliver(peer(1), longer, 100);
    h.deliver(peer(1), net::ByteView(datagram).first(datagram.size() - 1), 100);
    EXPECT_TRUE(h.take_sent().empty());
    EXPECT_EQ(h.rooms.session_count(), 0u);
}

TEST_F(Join, AnExactRepeatIsWelcomedAgainAndChangesNothing) {
    const net::RoomTicket ticket = h.ticket(room, id16(1));
    ASSERT_TRUE(try_join(ticket, 100));
    const std::uint64_t session = client->session_id();
    // The same client sends again with its old nonce and cookie, as it would if the welcome had
    // been lost. It must get its existing session back, and the unchanged id counter shows that no
    // new one was spent.
    ASSERT_TRUE(h.join(*client, peer(1), ticket, 150));
    EXPECT_EQ(client->session_id(), session);
    EXPECT_EQ(client->join_tick(), 100u);  // the first admission's
    EXPECT_EQ(h.rooms.session_count(), 1u);
    EXPECT_EQ(h.impl().next_session_id, session + 1);

    // The same ticket with a new nonce, or from elsewhere, is a second use.
    EXPECT_FALSE(try_join(ticket, 160, peer(1)));
    // This is the case that isolates the ticket: peer 2 holds no seat and the second seat is free,
    // so only the earlier use can refuse it.
    EXPECT_FALSE(try_join(ticket, 160, peer(2)));
    EXPECT_EQ(h.rooms.session_count(), 1u);
}

TEST_F(Join, AFullUsedTicketMapRefusesNewTickets) {
    for (std::size_t i = 0; i < net::kMaxUsedTickets; ++i) {
        // The index is spread over two bytes to keep the ids distinct, and the size check below
        // would catch a clash. The expiries lie far ahead so that the clean-up on incoming
        // datagrams cannot make space during the test.
        h.impl().used_tickets.emplace(id16(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(0x40 + (i >> 8))),
                                      h.unix_now + 1'000);
    }
    ASSERT_EQ(h.impl().used_tickets.size(), net::kMaxUsedTickets);
    EXPECT_FALSE(try_join(h.ticket(room, id16(1, 0x99))));
    // Removing one entry is enough for the same ticket id to be admitted, so the refusal above did
    // not mark it as used.
    h.impl().used_tickets.erase(h.impl().used_tickets.begin());
    EXPECT_TRUE(try_join(h.ticket(room, id16(1, 0x99))));
}

TEST_F(Join, OneEndpointTakesOneSeat) {
    ASSERT_TRUE(try_join(h.ticket(room, id16(1)), 100, peer(1)));
    // The ticket is new and seat 1 is free, so only the endpoint's existing seat stands in the
    // way.
    EXPECT_FALSE(try_join(h.ticket(room, id16(2)), 101, peer(1)));
    EXPECT_TRUE(try_join(h.ticket(room, id16(3)), 102, peer(2)));
    EXPECT_EQ(client->seat(), 1u);
    // A full room takes nobody more.
    EXPECT_FALSE(try_join(h.ticket(room, id16(4)), 103, peer(3)));
}

TEST_F(Join, TheFirstJoinMovesTheDeadlineAndAFullRoomHasNone) {
    EXPECT_EQ(room.join_deadline, 7'680u);
    ASSERT_TRUE(try_join(h.ticket(room, id16(1)), 200, peer(1)));
    // Counted from the tick of the join and not added to the old deadline: 200 + 11'520 = 11'720.
    EXPECT_EQ(room.join_deadline, 200u + 11'520);
    EXPECT_TRUE(room.joined_once);
    ASSERT_TRUE(try_join(h.ticket(room, id16(2)), 300, peer(2)));
    EXPECT_FALSE(room.join_deadline.has_value());
}

TEST_F(Join, NoJoinAtOrAfterTheDeadlineNorIntoAFinishedRoom) {
    // The deadline tick is itself too late and the tick before it is the last that counts. The
    // refused attempt leaves the room open, so the next one can still succeed.
    EXPECT_FALSE(try_join(h.ticket(room, id16(1)), 7'680));
    EXPECT_TRUE(try_join(h.ticket(room, id16(2)), 7'679));
    const auto other = h.make_room(false, {}, 0);
    other.room->finish(5);
    EXPECT_FALSE(try_join(h.ticket(*other.room, id16(3)), 10, peer(2)));
}

TEST_F(Join, ACompleteRoomTakesJoinsOnlyWhileAReconnectDeadlineIsSet) {
    made.sim->state->phase = net::DuelPhase::Complete;
    EXPECT_FALSE(try_join(h.ticket(room, id16(1)), 100));
    room.reconnect_deadline = 500;
    EXPECT_TRUE(try_join(h.ticket(room, id16(2)), 100));
    // The reconnect deadline replaces the join deadline while set.
    EXPECT_FALSE(try_join(h.ticket(room, id16(3)), 500, peer(2)));
}

TEST_F(Join, SeatKeysBindTicketsToTheirSeats) {
    const Bytes16 key0 = id16(0x11);
    const Bytes16 key1 = id16(0x22);
    net::Room& keyed = *h.make_room(true, {key0, key1}, 0).room;
    // The eight extra bytes vary the id, so one seat key can yield several tickets, each usable
    // once. The server finds the seat by matching the id against each key, and a single flipped
    // bit, as below, matches neither.
    const Bytes16 for_seat1 = net::ticket_id_for_seat_key(key1, {1, 1, 1, 1, 1, 1, 1, 1});
    const Bytes16 for_seat0 = net::ticket_id_for_seat_key(key0, {2, 2, 2, 2, 2, 2, 2, 2});
    Bytes16 for_neither = for_seat0;
    for_neither[15] ^= 0x80;

    EXPECT_FALSE(try_join(h.ticket(keyed, for_neither), 100, peer(1)));
    ASSERT_TRUE(try_join(h.ticket(keyed, for_seat1), 100, peer(1)));
    EXPECT_EQ(client->seat(), 1u);  // though seat 0 is free
    // A second ticket for an occupied seat finds it taken.
    EXPECT_FALSE(try_join(h.ticket(keyed, net::ticket_id_for_seat_key(key1, {3, 3, 3, 3, 3, 3, 3, 3})), 101,
                          peer(2)));
    ASSERT_TRUE(try_join(h.ticket(keyed, for_seat0), 102, peer(2)));
    EXPECT_EQ(client->seat(), 0u);
}

TEST_F(Join, CustomModelsSurviveOnlyAsTheOneAllowedModelInASeatThatAllowsThem) {
    const net::PlayerProfile asks{{"p", "s", "m", std::string(net::kCustomPlayerModel)}};
    ASSERT_TRUE(try_join(h.ticket(room, id16(1)), 100, peer(1), asks));
    EXPECT_EQ(room.profiles[0].strings[3], "");
    // The model is blanked in the stored profile because this seat does not allow it, but the seat
    // still remembers what was asked for.
    EXPECT_EQ(room.seats[0].requested_model, "tung");

    net::Seat seat;
    seat.custom_model_allowed = true;
    // The filter returns a cleaned profile and also records the request in the seat, whether or
    // not the model is let through. Permission covers one exact name, so "tung2" is blanked even
    // here.
    EXPECT_EQ(net::filter_player_model(asks, seat).strings[3], "tung");
    net::PlayerProfile other = asks;
    other.strings[3] = "tung2";
    EXPECT_EQ(net::filter_player_model(other, seat).strings[3], "");
    EXPECT_EQ(seat.requested_model, "tung2");
}

// The default profile equals what the seat already holds, so neither the event log nor the
// simulation is touched. The tests that need a profile event must therefore pass a profile that
// differs.
TEST_F(Join, AJoinWithAnUnchangedProfileMakesNoEvent) {
    ASSERT_TRUE(try_join(h.ticket(room, id16(1)), 100));
    EXPECT_EQ(room.event_sequence, 0u);
    EXPECT_EQ(made.sim->profile_calls, 0);
}

TEST_F(Join, AHumanJoinClearsEmptySince) {
    ASSERT_TRUE(try_join(h.ticket(room, id16(1)), 100, peer(1)));
    // With its only player gone the room notes the tick from which it has been empty; the next
    // join has to clear that mark, even when it comes from another peer.
    h.impl().disconnect_seat(room, 0, 120);
    EXPECT_EQ(room.empty_since, 120u);
    ASSERT_TRUE(try_join(h.ticket(room, id16(2)), 130, peer(2)));
    EXPECT_FALSE(room.empty_since.has_value());
}

TEST(JoinFailure, ASimulationThatThrowsOnTheJoinClosesItsRoomAndNothingElse) {
    struct Throwing : FakeRoomSimulation {
        void set_profile(std::size_t, const net::PlayerProfile&) override { throw std::runtime_error("no profiles"); }
    };
    RoomsHarness h;
    net::Room* room = h.impl().create_room(std::make_unique<Throwing>(), "atrium", "duels", {}, 0);
    auto client = h.greet(peer(1), 10);
    ASSERT_NE(client, nullptr);
    // The non-empty profile matters: an unchanged one would not reach the simulation, and nothing
    // would throw. The exception must stay within this room, which is finished, and the joiner
    // must not be left with a session.
    EXPECT_FALSE(h.join(*client, peer(1), h.ticket(*room, id16(1)), 10, net::PlayerProfile{{"a", "", "", ""}}));
    EXPECT_TRUE(room->finished());
    EXPECT_EQ(h.rooms.session_count(), 0u);
    // Another room takes joins as before.
    const auto other = h.make_room(true, {}, 0);
    EXPECT_NE(h.connect(peer(2), *other.room, 11), nullptr);
}

}  // namespace
}  // namespace qz::test
