#pragma once
// The server end of a LoopbackClient's conversation, written by hand for the
// client's unit tests: cookie replies, welcomes and snapshots made with the
// wire library exactly as a room makes them, and the client's own datagrams
// opened again to see what it sent.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/bot/loopback_client.h"
#include "net/byte_reader.h"
#include "net/datagram_header.h"
#include "net/datagram_seal.h"
#include "net/game_event.h"
#include "net/move_batch.h"
#include "net/rooms/room_ticket.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "net/wire/message_kind.h"

namespace qz::test {

inline net::RoomTicket scripted_ticket() {
    net::RoomTicket ticket;
    ticket.room_id.fill(0x31);
    ticket.ticket_id.fill(0x42);
    ticket.expiry = 1'700'000'060;
    ticket.room_token.fill(0x53);
    return ticket;
}

inline std::uint8_t kind_of(net::ByteView datagram) {
    net::ByteReader reader(datagram);
    return reader.read_header().value_or(0);
}

class ScriptedServer {
public:
    static constexpr std::uint64_t kSessionId = 17;

    explicit ScriptedServer(const net::LoopbackClient& client) : client_(client) { cookie_.fill(0xC7); }

    const net::Bytes16& cookie() const { return cookie_; }
    net::Bytes16 key() const { return net::session_key(client_.client_nonce(), cookie_, client_.ticket()); }

    // The kind-2 reply to the client's hello; `size` bytes of payload (32 is
    // right), with the client's nonce unless `nonce` says otherwise.
    net::Bytes cookie_reply(std::optional<net::Bytes16> nonce = std::nullopt, std::size_t size = 32) const {
        const net::Bytes16 n = nonce.value_or(client_.client_nonce());
        net::Bytes out = net::make_header(net::MessageKind::Cookie);
        net::Bytes payload(n.begin(), n.end());
        payload.insert(payload.end(), cookie_.begin(), cookie_.end());
        payload.resize(size, 0xEE);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    net::Bytes welcome_payload(std::uint64_t join_tick, std::uint8_t seat,
                               const std::array<net::PlayerProfile, 2>& profiles = {}) const {
        net::Bytes payload;
        for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(join_tick >> (8 * i)));
        payload.push_back(seat);
        net::append_profile(payload, profiles[0]);
        net::append_profile(payload, profiles[1]);
        return payload;
    }

    net::Bytes welcome(std::uint64_t join_tick, std::uint8_t seat,
                       const std::array<net::PlayerProfile, 2>& profiles = {}) const {
        return net::seal_datagram(net::MessageKind::Welcome, net::PacketStamp{kSessionId, 1, 0},
                                  welcome_payload(join_tick, seat, profiles), key());
    }

    // Hello at `now`, the cookie at once, the join at now + 1 and its welcome
    // with join tick now + 1 for `seat`: the timing of the room step.
    void connect(net::LoopbackClient& client, std::uint64_t now, std::uint8_t seat = 1) {
        net::InputFrame frame;
        ASSERT_EQ(kind_of(client.next_datagram(now, frame)), net::kind_byte(net::MessageKind::Hello));
        client.receive(cookie_reply(), now);
        ASSERT_EQ(kind_of(client.next_datagram(now + 1, frame)), net::kind_byte(net::MessageKind::Join));
        client.receive(welcome(now + 1, seat), now + 1);
        ASSERT_EQ(client.state(), net::LoopbackState::Connected);
    }

    // A snapshot as the room sends it: coded against `baseline` in the
    // server's own ring, then stored there under `sequence`.
    net::Bytes snapshot(std::uint64_t sequence, const net::ServerSnapshot& snapshot, std::uint64_t ack,
                        std::uint64_t baseline = 0, std::uint64_t event_base = 0,
                        std::span<const net::GameEvent> events = {}) {
        std::uint64_t written = 0;
        const net::Bytes payload = net::encode_server_snapshot(snapshot, baseline, ring_, event_base, events, written);
        EXPECT_FALSE(payload.empty());
        ring_.store(sequence, snapshot);
        return net::seal_datagram(net::MessageKind::Snapshot, net::PacketStamp{kSessionId, sequence, ack}, payload,
                                  key());
    }

    // Opens one of the client's move batches.
    struct Sent {
        net::PacketStamp stamp{};
        net::MoveBatch batch;
    };
    std::optional<Sent> open_moves(net::ByteView datagram) const {
        Sent sent;
        net::ByteView payload;
        if (!net::open_datagram(net::kind_byte(net::MessageKind::Moves), datagram, key(), sent.stamp, payload)) {
            return std::nullopt;
        }
        net::ByteReader reader(payload);
        std::optional<net::MoveBatch> batch = net::decode_move_batch(reader);
        if (!batch) return std::nullopt;
        sent.batch = std::move(*batch);
        return sent;
    }

private:
    const net::LoopbackClient& client_;
    net::Bytes16 cookie_{};
    net::SnapshotRing ring_;
};

// Two players for a snapshot: seat 0 the opponent, seat 1 the client.
inline net::ServerSnapshot two_player_snapshot(std::uint64_t tick, std::uint64_t own_id, std::uint64_t opponent_id,
                                               bool duel = false, std::uint32_t round = 1) {
    net::ServerSnapshot snapshot;
    snapshot.tick = tick;
    snapshot.players[0].player_id = opponent_id;
    snapshot.players[1].player_id = own_id;
    snapshot.players[1].weapon.health = 10'000;
    if (duel) {
        snapshot.duel.emplace();
        snapshot.duel->phase = net::DuelPhase::Fight;
        snapshot.duel->round = round;
        snapshot.duel->map = "atrium";
        snapshot.duel->map_generation = 1;
    }
    return snapshot;
}

}  // namespace qz::test
