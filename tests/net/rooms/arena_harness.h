#pragma once
// An arena over Rooms with fake simulations, for the arena's tests. The map
// cache's factory is a function that makes a FakeRoomSimulation (a practice
// one for "pvp", a duel one for any other mode) or fails the way a test
// asks; arena clients join "ARENA" through the real handshake, keep their
// sessions alive with one move batch per tick, and collect what they are
// sent: snapshots, scoreboard pages (kind 24) and seat states (kind 29).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/bot/bot_profile.h"
#include "net/bot/duel_bot.h"
#include "net/datagram_seal.h"
#include "net/rooms/arena.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "net/wire/message_kind.h"
#include "server/arena_settings.h"
#include "tests/net/rooms/rooms_harness.h"
#include "tests/support/fake_room_simulation.h"
#include "tests/support/session_client.h"

namespace qz::test {

// Thrown by the factory like the map cache's own signals: an empty record,
// not derived from std::exception.
struct MapSignal {};

enum class Factory {
    Works,
    Signals,  // throws MapSignal (the map loads, the cache is full, ...)
    Fails,    // throws a standard error
    Refuses,  // gives no simulation
};

inline server::ArenaSettings arena_settings(std::uint64_t capacity = 16, std::uint32_t seed = 7) {
    server::ArenaSettings settings;
    settings.map = "atrium";
    settings.mode = "duels";
    settings.capacity = capacity;
    settings.seed = seed;
    return settings;
}

struct ArenaResult {
    net::Bytes16 room_id;
    net::Bytes16 ticket0;
    net::Bytes16 ticket1;
    net::DuelResult result;
};

struct ArenaClient {
    std::unique_ptr<SessionClient> protocol;
    net::UdpEndpoint at;
    net::Bytes16 ticket_id{};
    bool alive = true;  // sends a move batch before every tick
    std::vector<net::Bytes> scoreboards;  // kind-24 payloads, in arrival order
    std::vector<net::PacketStamp> scoreboard_stamps;
    std::vector<net::Bytes> seat_states;  // kind-29 payloads
    std::vector<net::PacketStamp> seat_state_stamps;

    std::uint64_t session() const { return protocol->session_id(); }
};

class ArenaHarness {
public:
    explicit ArenaHarness(server::ArenaSettings settings = arena_settings(), bool configure = true)
        : rooms(
              16, test_lobby_secret(),
              [this](std::string_view map, std::string_view mode) { return make(map, mode); }, 0,
              [this](std::string_view rank) -> std::unique_ptr<net::DuelBot> {
                  bot_ranks.emplace_back(rank);
                  if (!bots) return nullptr;
                  const auto ranks = std::filesystem::path(QZ_SOURCE_DIR) / "data" / "duels" / "bot-ranks.json";
                  return std::make_unique<net::DuelBot>(net::load_bot_profile(rank, ranks), 5);
              },
              [this](const net::Bytes16&, std::string_view, std::string_view, const net::DuelState& state) {
                  history.push_back(state.last_result);
              },
              nullptr, nullptr) {
        if (!configure) return;
        settings.onResult = [this](const net::Bytes16& room, const net::Bytes16& t0, const net::Bytes16& t1,
                                   const net::DuelResult& result) { results.push_back({room, t0, t1, result}); };
        rooms.configure_arena(std::move(settings));
    }

    net::Rooms rooms;
    Factory factory = Factory::Works;
    bool bots = false;                   // whether the bot factory gives bots
    std::vector<std::string> bot_ranks;  // every rank it was asked for
    std::vector<std::string> modes_made;  // the mode of every simulation asked for
    std::function<void(FakeRoomSimulation&)> on_make;
    // When set, the factory's simulations come from here (real rooms) rather
    // than from fakes; the mode is "pvp" for a pod.
    std::function<std::unique_ptr<net::RoomSimulation>(std::string_view mode)> real_rooms;
    // When set, the move batch a live client sends for a tick.
    std::function<net::MoveBatch(ArenaClient&, std::uint64_t now)> script;
    std::vector<ArenaResult> results;
    std::vector<net::DuelResult> history;
    std::vector<SentDatagram> sent;
    std::vector<std::unique_ptr<ArenaClient>> clients;
    std::uint64_t unix_now = 1'700'000'000;
    net::SendFunction send = [this](net::UdpEndpoint to, net::ByteView bytes) {
        sent.push_back({to, net::Bytes(bytes.begin(), bytes.end())});
    };

    net::Rooms::Impl& impl() { return rooms.impl(); }
    net::ArenaBlock& arena() { return *impl().arena; }

    void deliver(net::UdpEndpoint from, net::ByteView bytes, std::uint64_t now) {
        rooms.handle_datagram(from, bytes, now, unix_now, send);
    }

    // Hello, cookie and join to "ARENA" from peer(n); null when unanswered.
    ArenaClient* join(int n, std::uint64_t now, const net::PlayerProfile& profile = {}) {
        auto client = std::make_unique<ArenaClient>();
        client->at = peer(n);
        client->ticket_id = id16(0xA0, static_cast<std::uint8_t>(n));
        net::Bytes16 nonce = id16(0xB0, static_cast<std::uint8_t>(n));
        nonce[2] = static_cast<std::uint8_t>(++joins_);
        client->protocol = std::make_unique<SessionClient>(nonce);
        deliver(client->at, client->protocol->hello(), now);
        for (const SentDatagram& d : std::exchange(sent, {})) {
            if (d.to == client->at) client->protocol->take_cookie(d.bytes);
        }
        if (!client->protocol->has_cookie()) return nullptr;
        const net::RoomTicket ticket =
            mint_ticket(test_lobby_secret(), net::kArenaRoomId, client->ticket_id, unix_now + 30);
        deliver(client->at, client->protocol->join(ticket, profile), now);
        for (const SentDatagram& d : std::exchange(sent, {})) {
            if (d.to == client->at) client->protocol->take_welcome(d.bytes);
        }
        if (!client->protocol->welcomed()) return nullptr;
        clients.push_back(std::move(client));
        return clients.back().get();
    }

    // Joins players 1..count at `now`; every join must be welcomed.
    std::vector<ArenaClient*> join_many(int count, std::uint64_t now) {
        std::vector<ArenaClient*> joined;
        for (int n = 1; n <= count; ++n) {
            ArenaClient* client = join(n, now);
            EXPECT_NE(client, nullptr) << "player " << n;
            joined.push_back(client);
        }
        return joined;
    }

    // One tick: every live client's move batch, the step, and the answers
    // handed to their clients.
    void tick(std::uint64_t now) {
        for (const auto& client : clients) {
            if (client->alive && session_exists(*client)) {
                deliver(client->at, client->protocol->moves(script ? script(*client, now) : one_frame(now)), now);
            }
        }
        rooms.step(now, send);
        for (const SentDatagram& d : std::exchange(sent, {})) {
            for (const auto& client : clients) {
                if (d.to == client->at) take(*client, d.bytes);
            }
        }
    }

    void run(std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t t = from; t <= to; ++t) tick(t);
    }

    bool session_exists(const ArenaClient& client) { return impl().sessions.contains(client.session()); }

    net::Room* room_of(const ArenaClient& client) {
        const auto found = impl().sessions.find(client.session());
        return found == impl().sessions.end() ? nullptr : found->second.room;
    }

    std::size_t seat_of(const ArenaClient& client) { return impl().sessions.at(client.session()).seat; }

    net::ArenaPlayer* player(const ArenaClient& client) {
        const auto found = arena().players.find(client.session());
        return found == arena().players.end() ? nullptr : &found->second;
    }

    static FakeRoomSimulation& fake(net::Room& room) { return static_cast<FakeRoomSimulation&>(*room.simulation); }

    // The match rooms, each as its two session ids (seat order), in room order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> matches() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& [id, room] : impl().rooms) {
            if (room->arena && !room->pod) out.emplace_back(room->seats[0].session_id, room->seats[1].session_id);
        }
        return out;
    }

    std::size_t pods() {
        return static_cast<std::size_t>(std::count_if(impl().rooms.begin(), impl().rooms.end(),
                                                      [](const auto& e) { return e.second->arena && e.second->pod; }));
    }

    // Whether two clients share a match room.
    bool paired(const ArenaClient& a, const ArenaClient& b) {
        const net::Room* room = room_of(a);
        return room != nullptr && !room->pod && room == room_of(b);
    }

    // A sealed datagram of the client's.
    void send_kind(ArenaClient& client, net::MessageKind kind, const net::Bytes& payload, std::uint64_t now) {
        deliver(client.at, client.protocol->seal(kind, payload), now);
    }

    void pod_command(ArenaClient& client, std::uint8_t command, std::uint64_t argument, std::uint64_t now) {
        net::Bytes payload{command};
        for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
        send_kind(client, net::MessageKind::PodCommand, payload, now);
    }

    // Ends the match room's first round during its next tick, the way a duel
    // room does: a result with the given winner and reason, the result
    // phase running until `result_end_tick`.
    static void end_round_next_tick(net::Room& match, std::uint8_t winner, net::DuelEndReason reason,
                                    std::uint64_t result_end_tick, std::array<std::uint16_t, 3> zones0 = {},
                                    std::array<std::uint16_t, 3> zones1 = {}) {
        fake(match).on_tick = [=, done = false](FakeRoomSimulation& sim, std::uint64_t) mutable {
            if (done) return;
            done = true;
            sim.state->round = 1;
            sim.state->phase = reason == net::DuelEndReason::Elimination ? net::DuelPhase::Death : net::DuelPhase::Result;
            sim.state->result_end_tick = result_end_tick;
            sim.state->last_result.round = 1;
            sim.state->last_result.winner = winner;
            sim.state->last_result.reason = reason;
            sim.state->last_result.shots[0].zoneHits = zones0;
            sim.state->last_result.shots[1].zoneHits = zones1;
        };
    }

    // Checks the arena's invariant: every arena player's session sits in an
    // arena room, every human seat of an arena room has its player, and the
    // session index matches the seats.
    void expect_consistent() {
        std::size_t occupied = 0;
        for (const auto& [id, held] : impl().rooms) {
            const net::Room& room = *held;
            for (std::size_t i = 0; i < 2; ++i) {
                const net::Seat& seat = room.seats[i];
                if (!seat.occupied()) continue;
                ++occupied;
                const auto found = impl().sessions.find(seat.session_id);
                ASSERT_TRUE(found != impl().sessions.end());
                EXPECT_EQ(found->second.room, &room);
                EXPECT_EQ(found->second.seat, i);
                if (room.arena && !(room.has_bot() && seat.endpoint.is_loopback_client())) {
                    EXPECT_TRUE(arena().players.contains(seat.session_id)) << seat.session_id;
                }
            }
        }
        EXPECT_EQ(occupied, impl().sessions.size());
        for (const auto& [session, player] : arena().players) {
            const auto found = impl().sessions.find(session);
            ASSERT_TRUE(found != impl().sessions.end()) << session;
            EXPECT_TRUE(found->second.room->arena);
        }
    }

private:
    std::unique_ptr<net::RoomSimulation> make(std::string_view, std::string_view mode) {
        modes_made.emplace_back(mode);
        switch (factory) {
            case Factory::Signals:
                throw MapSignal{};
            case Factory::Fails:
                throw std::runtime_error("Missing ruleset file: data/rulesets/duels.json");
            case Factory::Refuses:
                return nullptr;
            case Factory::Works:
                break;
        }
        if (real_rooms) return real_rooms(mode);
        auto simulation = std::make_unique<FakeRoomSimulation>(mode != net::kArenaPodMode);
        simulation->record = false;
        if (on_make) on_make(*simulation);
        return simulation;
    }

    void take(ArenaClient& client, const net::Bytes& datagram) {
        const std::uint8_t kind = datagram_kind(datagram);
        if (kind == net::kind_byte(net::MessageKind::Scoreboard) || kind == net::kind_byte(net::MessageKind::SeatState)) {
            net::PacketStamp stamp{};
            net::ByteView payload;
            if (!net::open_datagram(kind, datagram, client.protocol->session_key(), stamp, payload)) {
                // Kept unopened so that a test sees it arrived.
                stamp = net::PacketStamp{0, 0, 0};
            }
            const bool board = kind == net::kind_byte(net::MessageKind::Scoreboard);
            (board ? client.scoreboards : client.seat_states).emplace_back(payload.begin(), payload.end());
            (board ? client.scoreboard_stamps : client.seat_state_stamps).push_back(stamp);
            return;
        }
        client.protocol->take_snapshot(datagram);
    }

    int joins_ = 0;
};

}  // namespace qz::test
