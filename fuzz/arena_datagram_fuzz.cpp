// Fuzzes the arena's intake: players join "ARENA" through the real
// handshake and send properly sealed pod commands, names, agent choices,
// leaves, blobs and move batches between ticks, while matches end, the map
// cache's factory fails or signals, and simulations throw. The pod-command
// decoder and the name rule also take the raw bytes. Nothing may crash or
// throw, no datagram may exceed the wire limit, and the arena's records must
// always match the rooms: every arena player's session in an arena room,
// every human seat of an arena room with its player, the session index
// matching the seats, the requeue list naming only match rooms that exist.
//
// Input: records of {u8 op, u8 length, length bytes}. op % 8: 0 a player
// joins (byte 0 picks it), 1 a sealed datagram of a player (byte 0 the
// player, byte 1 the kind, the rest the payload; a pod command of two bytes
// names another player's session), 2 a tick (byte 0 how far), 3 the factory
// works, signals or fails (byte 0), 4 a player's match ends its round
// (bytes: player, winner, reason, result length), 5 a player's room throws
// on its next tick, 6 raw bytes from a player's endpoint, 7 the raw
// decoders. At most 128 records and 24 ticks are taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "net/rooms/arena.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "net/wire/sealing.h"
#include "tests/support/fake_room_simulation.h"
#include "tests/support/session_client.h"

using namespace qz;
using namespace qz::net;

namespace {

constexpr std::uint64_t kUnixNow = 1'700'000'000;
constexpr std::size_t kPlayers = 4;

struct Signal {};

struct Player {
    std::unique_ptr<test::SessionClient> client;
    UdpEndpoint at;
    int joins = 0;
};

void check(Rooms::Impl& impl) {
    std::size_t occupied = 0;
    for (const auto& [id, held] : impl.rooms) {
        const Room& room = *held;
        for (std::size_t i = 0; i < 2; ++i) {
            const Seat& seat = room.seats[i];
            if (!seat.occupied()) continue;
            ++occupied;
            const auto found = impl.sessions.find(seat.session_id);
            if (found == impl.sessions.end() || found->second.room != &room || found->second.seat != i) std::abort();
            const bool bot = room.has_bot() && seat.endpoint.is_loopback_client();
            if (room.arena && !bot && !impl.arena->players.contains(seat.session_id)) std::abort();
        }
        if (room.events.size() > kMaxRoomEvents) std::abort();
    }
    if (occupied != impl.sessions.size()) std::abort();
    for (const auto& [session, player] : impl.arena->players) {
        const auto found = impl.sessions.find(session);
        if (found == impl.sessions.end() || !found->second.room->arena) std::abort();
    }
    if (impl.arena->players.size() > kPlayers) std::abort();
    for (const Bytes16& id : impl.arena->requeue) {
        const Room* room = impl.find_room(id);
        if (room == nullptr || !room->arena || room->pod) std::abort();
    }
}

test::FakeRoomSimulation* fake_of(Rooms::Impl& impl, const Player& p) {
    if (!p.client || !p.client->welcomed()) return nullptr;
    const auto found = impl.sessions.find(p.client->session_id());
    if (found == impl.sessions.end()) return nullptr;
    return static_cast<test::FakeRoomSimulation*>(found->second.room->simulation.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int factory = 0;  // 0 works, 1 signals, 2 fails
    std::vector<std::pair<UdpEndpoint, Bytes>> sent;
    const SendFunction send = [&](UdpEndpoint to, ByteView bytes) {
        if (bytes.size() > kWireMaxDatagram) std::abort();
        sent.emplace_back(to, Bytes(bytes.begin(), bytes.end()));
    };
    const Bytes secret(32, 0x42);
    Rooms rooms(
        4, secret,
        [&](std::string_view, std::string_view mode) -> std::unique_ptr<RoomSimulation> {
            if (factory == 1) throw Signal{};
            if (factory == 2) throw std::runtime_error("no rules");
            auto simulation = std::make_unique<test::FakeRoomSimulation>(mode != kArenaPodMode);
            simulation->record = false;
            return simulation;
        },
        0, nullptr, nullptr, nullptr);
    server::ArenaSettings settings;
    settings.map = "atrium";
    settings.capacity = kPlayers;
    settings.seed = 3;
    settings.abilities = true;
    settings.allowedAgents = {"gale", "vesper"};
    settings.onResult = [](const Bytes16&, const Bytes16&, const Bytes16&, const DuelResult&) {};
    rooms.configure_arena(std::move(settings));
    Rooms::Impl& impl = rooms.impl();

    std::uint64_t now = 1;
    Player players[kPlayers];
    for (std::size_t i = 0; i < kPlayers; ++i) players[i].at = UdpEndpoint{0x0100007F, static_cast<std::uint16_t>(6'000 + i)};

    auto deliver = [&](UdpEndpoint from, ByteView bytes) {
        rooms.handle_datagram(from, bytes, now, kUnixNow, send);
    };
    auto join = [&](Player& p) {
        Bytes16 nonce{};
        nonce[0] = static_cast<std::uint8_t>(p.at.port);
        nonce[1] = static_cast<std::uint8_t>(++p.joins);
        p.client = std::make_unique<test::SessionClient>(nonce);
        sent.clear();
        deliver(p.at, p.client->hello());
        for (const auto& [to, bytes] : sent) p.client->take_cookie(bytes);
        if (!p.client->has_cookie()) return;
        Bytes16 ticket_id{};
        ticket_id[0] = static_cast<std::uint8_t>(p.at.port);
        ticket_id[1] = static_cast<std::uint8_t>(p.joins);
        sent.clear();
        deliver(p.at, p.client->join(test::mint_ticket(secret, kArenaRoomId, ticket_id, kUnixNow + 30), {}));
        for (const auto& [to, bytes] : sent) p.client->take_welcome(bytes);
    };

    // Rooms are large records and every tick steps them all: bounded work
    // per input keeps the runs quick without losing any path.
    constexpr int kMaxRecords = 128;
    constexpr int kMaxTicks = 24;
    int records = 0;
    int ticks = 0;
    std::size_t at = 0;
    while (at + 2 <= size && records++ < kMaxRecords) {
        const std::uint8_t op = data[at] % 8;
        const std::size_t length = data[at + 1];
        at += 2;
        const std::size_t take = length < size - at ? length : size - at;
        const ByteView bytes(data + at, take);
        at += take;
        const auto byte = [&](std::size_t i) -> std::uint8_t { return i < bytes.size() ? bytes[i] : 0; };
        Player& p = players[byte(0) % kPlayers];
        sent.clear();
        switch (op) {
            case 0:
                if (!p.client || !p.client->welcomed() || !impl.sessions.contains(p.client->session_id())) join(p);
                break;
            case 1: {
                if (!p.client || !p.client->welcomed()) break;
                static constexpr MessageKind kKinds[] = {MessageKind::Moves,      MessageKind::Leave,
                                                         MessageKind::PodCommand, MessageKind::PlayerName,
                                                         MessageKind::AgentChoice, MessageKind::ClientBlob};
                const MessageKind kind = kKinds[byte(1) % std::size(kKinds)];
                ByteView payload = bytes.size() > 2 ? bytes.subspan(2) : ByteView{};
                Bytes built;
                if (kind == MessageKind::PodCommand && payload.size() == 2) {
                    const Player& other = players[payload[1] % kPlayers];
                    const std::uint64_t session = other.client ? other.client->session_id() : 0;
                    built.push_back(payload[0] % 4);
                    for (int i = 0; i < 8; ++i) built.push_back(static_cast<std::uint8_t>(session >> (8 * i)));
                    payload = built;
                } else if (kind == MessageKind::Moves) {
                    // -128 is no axis value: the encoder refuses it.
                    MoveBatch batch = test::one_frame(now, static_cast<std::int8_t>(byte(2) % 255 - 127));
                    batch.frames[0].input.buttons = static_cast<std::uint32_t>(byte(3)) << 16;
                    built = encode_move_batch(batch);
                    payload = built;
                }
                if (payload.size() > kWireMaxSealedPayload) payload = payload.first(kWireMaxSealedPayload);
                deliver(p.at, p.client->seal(kind, payload));
                break;
            }
            case 2:
                if (++ticks > kMaxTicks) break;
                now += 1 + (byte(0) < 200 ? byte(0) % 8 : static_cast<std::uint64_t>(byte(0)) * 4);
                rooms.step(now, send);
                for (Player& q : players) {
                    if (!q.client || !q.client->welcomed()) continue;
                    for (const auto& [to, datagram] : sent) {
                        if (to == q.at) q.client->take_snapshot(datagram);
                    }
                }
                break;
            case 3:
                factory = byte(0) % 3;
                break;
            case 4:
                if (test::FakeRoomSimulation* sim = fake_of(impl, p); sim != nullptr && sim->state) {
                    sim->state->round += 1;
                    sim->state->phase = byte(2) % 2 == 0 ? DuelPhase::Result : DuelPhase::Death;
                    sim->state->result_end_tick = now + byte(4);
                    sim->state->last_result.round = sim->state->round;
                    sim->state->last_result.winner = byte(1) % 3;
                    sim->state->last_result.reason = static_cast<DuelEndReason>(byte(2) % 4);
                }
                break;
            case 5:
                if (test::FakeRoomSimulation* sim = fake_of(impl, p); sim != nullptr) sim->throw_on_tick = true;
                break;
            case 6:
                deliver(p.at, bytes.size() > 1 ? bytes.subspan(1) : ByteView{});
                break;
            case 7: {
                const std::optional<PodCommandRequest> request = decode_pod_command(bytes);
                if (request && (bytes.size() != 9 || static_cast<std::uint8_t>(request->command) > 2)) std::abort();
                const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                if (valid_player_name(text) && (text.empty() || text.size() > kMaxArenaNameBytes)) std::abort();
                break;
            }
        }
        check(impl);
    }
    return 0;
}
