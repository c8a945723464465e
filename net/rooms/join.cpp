// Hello, cookie and join: the three datagrams that take a client to a seat.
#include "net/rooms/join.h"

#include <algorithm>
#include <utility>

#include "net/datagram_header.h"
#include "net/datagram_seal.h"
#include "net/handshake_cookie.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms_impl.h"
#include "net/wire/message_kind.h"

namespace qz::net {
namespace {

// Takes a client from its first datagram to an open session in a seat. The cookie reply stores
// nothing; the join must bring the same nonce and cookie back with a ticket and a profile. Join
// parses the whole datagram, verifies cookie, expiry and token, and then either hands over to the
// arena, repeats a lost welcome or picks a seat. Only admit changes the room: it stores the
// profile, uses up the ticket, opens the session, adjusts the deadlines and sends the welcome. A
// refused datagram gets no answer.
constexpr std::uint8_t kGameHello = kind_byte(MessageKind::Hello);
constexpr std::uint8_t kLobbyHello = kind_byte(MessageKind::LobbyHello);

// The seat a new join takes, or none.
std::optional<std::size_t> choose_seat(const Room& room, UdpEndpoint sender, const Bytes16& ticket_id) {
    // In a bot room a loopback client can only get seat 1, and only once bot_client is set. Other
    // senders get seat 0 or, when the room has seat keys, the seat their ticket fits.
    if (room.has_bot() && sender.is_loopback_client()) {
        if (!room.bot_client) return std::nullopt;
        return 1;
    }
    if (!room.has_seat_keys()) {
        // The seat may already be occupied here, as it may in the key match below; join tests that
        // after the choice.
        if (room.has_bot()) return 0;
        for (std::size_t i = 0; i < 2; ++i) {
            if (!room.seats[i].occupied()) return i;
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (!all_zero(room.seat_keys[i]) && ticket_fits_seat_key(room.seat_keys[i], ticket_id)) return i;
    }
    return std::nullopt;
}

}  // namespace

void send_cookie_reply(const Bytes32& cookie_secret, UdpEndpoint sender, std::uint8_t hello_kind, ByteReader payload,
                       std::uint64_t now, const SendFunction& send) {
    if (hello_kind != kGameHello && hello_kind != kLobbyHello) return;
    const std::optional<Bytes32> hello = payload.take_nonce_and_cookie();
    if (!hello) return;
    // With the zero half the hello carries 32 payload bytes, the same as the reply, so the answer
    // does not outgrow the request.
    if (!std::all_of(hello->begin() + 16, hello->end(), [](std::uint8_t b) { return b == 0; })) return;
    Bytes16 nonce{};
    std::copy_n(hello->begin(), 16, nonce.begin());
    // The hello kind goes into the cookie. Join verifies against the game kind and the lobby
    // against its own, so a cookie is good only for the protocol it was issued for.
    const Bytes16 cookie = make_cookie(cookie_secret, sender, nonce, now, hello_kind);

    Bytes reply = make_header(hello_kind == kGameHello ? MessageKind::Cookie : MessageKind::LobbyCookie);
    reply.insert(reply.end(), nonce.begin(), nonce.end());
    reply.insert(reply.end(), cookie.begin(), cookie.end());
    send(sender, reply);
}

Bytes welcome_payload(const Room& room, std::size_t seat) {
    Bytes payload;
    // The 8-byte tick, the seat index and two profiles of the largest size.
    payload.reserve(8 + 1 + 2 * kProfileWireMax);
    append_le64(payload, room.seats[seat].join_tick);
    payload.push_back(static_cast<std::uint8_t>(seat));
    append_profile(payload, room.profiles[0]);
    append_profile(payload, room.profiles[1]);
    return payload;
}

void send_welcome(const Room& room, std::size_t seat, const SendFunction& send) {
    const Seat& s = room.seats[seat];
    const Bytes datagram =
        seal_datagram(MessageKind::Welcome, PacketStamp{s.session_id, 1, 0}, welcome_payload(room, seat), s.mac_key);
    send(s.endpoint, datagram);
}

PlayerProfile filter_player_model(PlayerProfile profile, Seat& seat) {
    std::string& model = profile.strings[3];
    // Stored before the clear below, which would otherwise wipe the name the client asked for.
    seat.requested_model = model;
    if (!seat.custom_model_allowed || model != kCustomPlayerModel) model.clear();
    return profile;
}

void Rooms::Impl::join(UdpEndpoint sender, ByteReader reader, std::uint64_t now, const SendFunction& send) {
    Bytes32 nonce_and_cookie{};
    Bytes16 nonce{};
    Bytes16 cookie{};
    if (!reader.take16(nonce) || !reader.take16(cookie)) return;
    const std::optional<RoomTicket> ticket = read_room_ticket(reader);
    if (!ticket) return;
    PlayerProfile profile;
    // Trailing bytes refuse the join as well: the profile must end the datagram exactly.
    if (!reader.read_profile(profile) || reader.remaining != 0) return;
    std::copy(nonce.begin(), nonce.end(), nonce_and_cookie.begin());
    std::copy(cookie.begin(), cookie.end(), nonce_and_cookie.begin() + 16);
    if (!verify_cookie(cookie_secret, sender, nonce_and_cookie, now, kGameHello)) return;

    // Expiry strictly after the latest second seen, and at most 60 s after it.
    const std::uint64_t latest = latest_unix_second;
    // With the latest second at 1000, expiries 1001 to 1060 pass. The first test must stay on the
    // left, since it keeps the unsigned subtraction from wrapping.
    if (ticket->expiry <= latest || ticket->expiry - latest > kTicketLeadSeconds) return;
    // Up to here only the expiry has been used. The token has to match before the room id or
    // ticket id decides anything.
    if (!tags_equal(ticket->room_token, room_token(lobby_key, *ticket))) return;
    if (ticket->room_id == kArenaRoomId) {
        join_arena(sender, nonce, cookie, *ticket, std::move(profile), now, send);
        return;
    }

    Room* found = find_room(ticket->room_id);
    if (found == nullptr || found->finished()) return;
    Room& room = *found;
    const std::optional<std::uint64_t> deadline = room.deadline();
    // A deadline equal to the current tick already counts as passed.
    if (deadline && *deadline <= now) return;

    // The exact join again (same endpoint, ticket, nonce and cookie): the
    // welcome was lost, so it goes out once more and nothing changes.
    const Bytes16 key = session_key(nonce, cookie, *ticket);
    // This must run before the used-ticket test: admit has recorded the ticket by then, so a
    // client whose welcome was lost would be turned away.
    for (std::size_t i = 0; i < 2; ++i) {
        const Seat& seat = room.seats[i];
        if (seat.occupied() && seat.endpoint == sender && seat.ticket_id == ticket->ticket_id &&
            seat.client_nonce == nonce && tags_equal(key, seat.session_key)) {
            send_welcome(room, i, send);
            return;
        }
    }

    // A completed simulation takes a new join only while a reconnect deadline is pending.
    if (room.simulation->is_complete() && !room.reconnect_deadline) return;
    // A full table refuses every new ticket, because one that could not be recorded could be used
    // twice.
    if (used_tickets.size() >= kMaxUsedTickets || used_tickets.contains(ticket->ticket_id)) return;
    const std::optional<std::size_t> chosen = choose_seat(room, sender, ticket->ticket_id);
    if (!chosen) return;
    const std::size_t index = *chosen;
    Seat& seat = room.seats[index];
    if (seat.occupied()) return;
    // One endpoint holds at most one seat in a room.
    for (const Seat& other : room.seats) {
        if (other.occupied() && other.endpoint == sender) return;
    }

    guard_room(room.id, now, [&] { admit(room, index, sender, nonce, *ticket, key, std::move(profile), now, send); });
}

void Rooms::Impl::admit(Room& room, std::size_t index, UdpEndpoint sender, const Bytes16& nonce,
                        const RoomTicket& ticket, const Bytes16& key, PlayerProfile profile, std::uint64_t now,
                        const SendFunction& send) {
    Seat& seat = room.seats[index];
    PlayerProfile shown = filter_player_model(std::move(profile), seat);
    // Compared after the model filter, so asking for a model that is not allowed neither changes
    // the stored profile nor raises an event.
    if (shown != room.profiles[index]) {
        room.profiles[index] = shown;
        room.simulation->set_profile(index, room.profiles[index]);
        room.push_event(now, ProfileEvent{static_cast<std::uint8_t>(index), std::move(shown)});
    }
    // A loopback client joining a bot room does not stop the empty-room clock; other joins do.
    if (!room.has_bot() || !sender.is_loopback_client()) room.empty_since.reset();
    used_tickets.emplace(ticket.ticket_id, ticket.expiry);

    // Opened after the profile event is pushed, so the session receives the event sequence as it
    // stands after that push. The session map below needs the id this call sets.
    seat.open_session(sender, next_session_id++, ticket.ticket_id, nonce, key, now, room.event_sequence);
    sessions.emplace(seat.session_id, SessionRef{&room, index});

    // The first join replaces the deadline with a fresh span counted from now. The flag stops
    // later joins from extending it again.
    if (room.join_deadline && !room.joined_once) {
        room.join_deadline = now + kFirstJoinDeadlineTicks;
        room.joined_once = true;
    }
    const bool seat_left = !room.seats[0].occupied() || !room.seats[1].occupied();
    // The deadlines keep running only while a seat is free and the joiner is a player in a room
    // without a bot, or a loopback client. One player of two leaves them running and the second
    // clears them. In a bot room a player from outside clears them at once, even with seat 1
    // empty.
    if (!((!room.has_bot() || sender.is_loopback_client()) && seat_left)) {
        room.join_deadline.reset();
        room.reconnect_deadline.reset();
    }
    send_welcome(room, index, send);
}

}  // namespace qz::net
