#pragma once
// The client side of the game protocol, built on the wire library, for the
// rooms' tests and benchmarks: hello, cookie, join with a lobby ticket,
// welcome, sealed datagrams with their own sequence, and snapshots decoded
// against the client's own baselines with their events collected. It makes
// and takes byte strings only; a test moves them over a real UDP socket or
// hands them straight to Rooms. Header-only so that the benchmarks can use
// it too.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "net/byte_reader.h"
#include "net/byte_string.h"
#include "net/datagram_header.h"
#include "net/datagram_seal.h"
#include "net/move_batch.h"
#include "net/player_profile.h"
#include "net/rooms/room_ticket.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "net/wire/message_kind.h"

namespace qz::test {

// A ticket as the lobby backend mints it: the token made with the secret.
inline net::RoomTicket mint_ticket(net::ByteView lobby_secret, const net::Bytes16& room_id,
                                   const net::Bytes16& ticket_id, std::uint64_t expiry) {
    net::RoomTicket ticket{room_id, ticket_id, expiry, {}};
    ticket.room_token = net::room_token(lobby_secret, ticket);
    return ticket;
}

// A little-endian u64.
inline std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// The kind of a datagram's header, or 0 when it has none.
inline std::uint8_t datagram_kind(net::ByteView datagram) {
    net::ByteReader reader(datagram);
    return reader.read_header().value_or(0);
}

// A move batch of one frame for `tick`.
inline net::MoveBatch one_frame(std::uint64_t tick, std::int8_t move_x = 0, std::int8_t move_y = 0,
                                std::uint16_t yaw = 0) {
    net::MoveBatch batch;
    batch.count = 1;
    batch.frames[0].input.tick = tick;
    batch.frames[0].input.move_x = move_x;
    batch.frames[0].input.move_y = move_y;
    batch.frames[0].input.yaw = yaw;
    return batch;
}

class SessionClient {
public:
    explicit SessionClient(const net::Bytes16& nonce) : nonce_(nonce), ring_(std::make_unique<net::SnapshotRing>()) {}

    const net::Bytes16& nonce() const { return nonce_; }
    bool has_cookie() const { return cookie_.has_value(); }
    const net::Bytes16& cookie() const { return *cookie_; }
    bool welcomed() const { return session_id_ != 0; }
    std::uint64_t session_id() const { return session_id_; }
    std::size_t seat() const { return seat_; }
    std::uint64_t join_tick() const { return join_tick_; }
    const std::array<net::PlayerProfile, 2>& welcome_profiles() const { return welcome_profiles_; }
    const net::Bytes16& session_key() const { return key_; }
    std::uint64_t sequence() const { return sequence_; }
    std::uint64_t latest_snapshot_sequence() const { return latest_sequence_; }
    std::uint64_t last_stamp_ack() const { return last_stamp_ack_; }
    std::uint8_t last_snapshot_kind() const { return last_kind_; }
    std::uint64_t last_baseline() const { return last_baseline_; }
    std::uint64_t event_ack() const { return event_ack_; }
    const std::optional<net::ServerSnapshot>& latest() const { return latest_; }
    std::uint64_t snapshots() const { return snapshots_; }
    // Every event received, by sequence (a resent event is kept once).
    const std::map<std::uint64_t, net::GameEvent>& events() const { return events_; }
    const net::SnapshotEvents& last_events() const { return last_events_; }

    // Whether the client acknowledges what it receives (snapshots in the
    // stamp, events in the batch); a client that does not looks like one
    // whose replies are all lost.
    bool acknowledge = true;

    net::Bytes hello() const { return net::make_hello(net::MessageKind::Hello, nonce_); }

    // Takes a kind-2 reply for this client's nonce.
    bool take_cookie(net::ByteView datagram) {
        net::ByteReader reader(datagram);
        if (reader.read_header() != net::kind_byte(net::MessageKind::Cookie)) return false;
        const std::optional<net::Bytes32> reply = reader.take_nonce_and_cookie();
        if (!reply || !std::equal(nonce_.begin(), nonce_.end(), reply->begin())) return false;
        net::Bytes16 cookie{};
        std::copy(reply->begin() + 16, reply->end(), cookie.begin());
        cookie_ = cookie;
        return true;
    }

    // The join payload after the header: nonce, cookie, ticket, profile.
    net::Bytes join_payload(const net::RoomTicket& ticket, const net::PlayerProfile& profile) const {
        net::Bytes payload(nonce_.begin(), nonce_.end());
        payload.insert(payload.end(), cookie_->begin(), cookie_->end());
        net::append_room_ticket(payload, ticket);
        net::append_profile(payload, profile);
        return payload;
    }

    // A join with the held cookie; derives the session key it expects.
    net::Bytes join(const net::RoomTicket& ticket, const net::PlayerProfile& profile) {
        key_ = net::session_key(nonce_, *cookie_, ticket);
        net::Bytes datagram = net::make_header(net::MessageKind::Join);
        const net::Bytes payload = join_payload(ticket, profile);
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        return datagram;
    }

    // Opens a welcome with the derived key.
    bool take_welcome(net::ByteView datagram) {
        net::PacketStamp stamp{};
        net::ByteView payload;
        if (!net::open_datagram(net::kind_byte(net::MessageKind::Welcome), datagram, key_, stamp, payload)) return false;
        net::ByteReader reader(payload);
        if (reader.remaining < 9) return false;
        const std::uint64_t join_tick = get_u64(reader.data);
        const std::uint8_t seat = reader.data[8];
        reader.advance(9);
        std::array<net::PlayerProfile, 2> profiles;
        if (!reader.read_profile(profiles[0]) || !reader.read_profile(profiles[1]) || reader.remaining != 0) {
            return false;
        }
        if (stamp.sequence != 1 || stamp.ack != 0 || seat > 1) return false;
        session_id_ = stamp.session_id;
        seat_ = seat;
        join_tick_ = join_tick;
        welcome_profiles_ = profiles;
        return true;
    }

    // A sealed datagram with the next sequence, acknowledging the latest
    // snapshot.
    net::Bytes seal(net::MessageKind kind, net::ByteView payload) {
        return seal_as(kind, ++sequence_, acknowledge ? latest_sequence_ : 0, payload);
    }

    // A sealed datagram with a chosen sequence and acknowledgement; the
    // client's own sequence is raised to it.
    net::Bytes seal_as(net::MessageKind kind, std::uint64_t sequence, std::uint64_t ack, net::ByteView payload) {
        sequence_ = std::max(sequence_, sequence);
        return net::seal_datagram(kind, net::PacketStamp{session_id_, sequence, ack}, payload, key_);
    }

    // A move batch acknowledging the newest event seen.
    net::Bytes moves(net::MoveBatch batch) {
        if (acknowledge) batch.event_ack = event_ack_;
        return seal(net::MessageKind::Moves, net::encode_move_batch(batch));
    }

    // Takes a snapshot (kind 6, or 26 for a following pod) for this
    // session: decodes it against the client's baselines and records it.
    bool take_snapshot(net::ByteView datagram) {
        const std::uint8_t kind = datagram_kind(datagram);
        if (kind != net::kind_byte(net::MessageKind::Snapshot) &&
            kind != net::kind_byte(net::MessageKind::LinkedSnapshot)) {
            return false;
        }
        net::PacketStamp stamp{};
        net::ByteView payload;
        if (!net::open_datagram(kind, datagram, key_, stamp, payload) || stamp.session_id != session_id_) return false;
        if (stamp.sequence <= latest_sequence_ || payload.size() < 16) return false;
        net::ByteReader reader(payload);
        net::SnapshotEvents events;
        std::optional<net::ServerSnapshot> snapshot = net::decode_server_snapshot(reader, *ring_, &events);
        if (!snapshot) return false;
        last_baseline_ = get_u64(payload.data() + 8);
        ring_->store(stamp.sequence, *snapshot);
        latest_sequence_ = stamp.sequence;
        last_stamp_ack_ = stamp.ack;
        last_kind_ = kind;
        ++snapshots_;
        event_ack_ = std::max(event_ack_, events.base_sequence);
        for (const net::GameEvent& event : events.events) {
            event_ack_ = std::max(event_ack_, event.sequence);
            events_.emplace(event.sequence, event);
        }
        last_events_ = std::move(events);
        latest_ = std::move(snapshot);
        return true;
    }

    // Forgets everything after the join: the client lost its state.
    void forget_snapshots() {
        ring_ = std::make_unique<net::SnapshotRing>();
        latest_sequence_ = 0;
    }

private:
    net::Bytes16 nonce_;
    std::optional<net::Bytes16> cookie_;
    net::Bytes16 key_{};
    std::uint64_t session_id_ = 0;
    std::size_t seat_ = 0;
    std::uint64_t join_tick_ = 0;
    std::array<net::PlayerProfile, 2> welcome_profiles_{};
    std::uint64_t sequence_ = 0;
    std::uint64_t latest_sequence_ = 0;
    std::uint64_t last_stamp_ack_ = 0;
    std::uint8_t last_kind_ = 0;
    std::uint64_t last_baseline_ = 0;
    std::uint64_t event_ack_ = 0;
    std::uint64_t snapshots_ = 0;
    std::optional<net::ServerSnapshot> latest_;
    std::map<std::uint64_t, net::GameEvent> events_;
    net::SnapshotEvents last_events_;
    std::unique_ptr<net::SnapshotRing> ring_;
};

}  // namespace qz::test
