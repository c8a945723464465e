// The duel bot's share of a tick.
//
//   BM_BotTurn:   one bot's think and act: DuelBot::think on what its client
//                 shows, then LoopbackClient::next_datagram (stamp, predict,
//                 re-encode and seal the batch), in a fight on the sample map
//                 "atrium" with the opponent in sight (sight lines against
//                 the map's projectile collision) and the bot firing bursts.
//   BM_BotClientTick: the same plus the client's intake of the room's
//                 snapshot of that tick (open, delta decode, history,
//                 reconciliation): the bot's whole work per tick.
//   BM_RoomWithBot: one bot room with a human in seat 0, the human's batch
//                 handed to Rooms, then Rooms::step: the bot's turn through
//                 the session handler, the room tick and both snapshots, of
//                 which the bot's is decoded by its client. The room's
//                 simulation is the tests' fake one, so this is what Rooms
//                 and the bot add to a room's own tick.
//   BM_DuelRoomWithBot: the same with the real duel room on "atrium", its
//                 scene list and the sample rules, endless rounds, the human
//                 a client scripted by a bot of its own (outside the timing).
//
// Counters: "per_tick" (the iteration is one tick) and "allocs_per_tick".
// The server's own work for the client (encoding and sealing its snapshot)
// happens outside the timed part.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "common/json_file.h"
#include "net/bot/bot_profile.h"
#include "net/bot/duel_bot.h"
#include "net/bot/loopback_client.h"
#include "net/datagram_header.h"
#include "net/datagram_seal.h"
#include "net/duel/duel_room.h"
#include "net/duel/duel_rules.h"
#include "net/duel/duel_scene_lists.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "net/wire/message_kind.h"
#include "sim/collision/movement_map_loader.h"
#include "sim/collision/projectile_collision.h"
#include "sim/movement/movement_rules.h"
#include "tests/support/fake_room_simulation.h"

namespace qz::net {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = QZ_SOURCE_DIR;
constexpr std::uint64_t kSession = 3;
constexpr std::uint64_t kOpponent = 4;

const sim::MovementRules& movement_rules() {
    static const sim::MovementRules rules = sim::embedded_movement_rules();
    return rules;
}

struct SampleMap {
    std::shared_ptr<MovementMap> map = std::make_shared<MovementMap>();
    std::shared_ptr<const DuelSceneList> scenes;
    std::shared_ptr<const DuelRules> rules;
    sim::Vec3 own;       // where the bot stands: the attacker's sight point of the first scene
    sim::Vec3 opponent;  // the defender's sight point, in sight of it
};

const SampleMap& atrium() {
    static const SampleMap sample = [] {
        SampleMap out;
        const fs::path sidecar = kSource / "assets-local" / "server-maps" / "atrium" / "atrium.collision.json";
        sim::load_movement_map_with_art(*out.map, sidecar, {}, true);
        out.map->projectile_bvh = sim::load_projectile_collision(sidecar, {});
        out.scenes = std::make_shared<const DuelSceneList>(
            scene_list_from_json(read_json_file(kSource / "data" / "duels" / "atrium.json"), "atrium", *out.map,
                                 movement_rules(), [](std::string_view, std::string_view) {}));
        out.rules = std::make_shared<const DuelRules>(kSource / "data" / "rulesets", movement_rules());
        out.own = out.scenes->scenes.at(0).attacker.sight_point;
        out.opponent = out.scenes->scenes.at(0).defender.sight_point;
        return out;
    }();
    return sample;
}

BotProfile rank(std::string_view name) {
    return load_bot_profile(name, kSource / "data" / "duels" / "bot-ranks.json");
}

// A room's seat as the bot's client sees it from the other side: the
// handshake, then one snapshot per tick with the opponent strafing.
class ScriptedRoom {
public:
    ScriptedRoom() : client_(make_loopback_client(RoomTicket{})), ring_(std::make_unique<SnapshotRing>()) {
        cookie_.fill(0x2B);
        InputFrame frame;
        (void)client_->next_datagram(now_, frame);
        Bytes reply = make_header(MessageKind::Cookie);
        reply.insert(reply.end(), client_->client_nonce().begin(), client_->client_nonce().end());
        reply.insert(reply.end(), cookie_.begin(), cookie_.end());
        client_->receive(reply, now_);
        key_ = session_key(client_->client_nonce(), cookie_, client_->ticket());
        (void)client_->next_datagram(++now_, frame);
        Bytes welcome;
        for (int i = 0; i < 8; ++i) welcome.push_back(static_cast<std::uint8_t>(now_ >> (8 * i)));
        welcome.push_back(0);
        append_profile(welcome, {});
        append_profile(welcome, {});
        client_->receive(seal_datagram(MessageKind::Welcome, PacketStamp{kSession, 1, 0}, welcome, key_), now_);
        ++now_;
    }

    LoopbackClient& client() { return *client_; }
    std::uint64_t now() const { return now_; }

    // The snapshot of the tick before now, sealed, coded against the one the
    // client acknowledged last.
    Bytes next_snapshot() {
        const SampleMap& sample = atrium();
        ServerSnapshot s;
        s.tick = now_ - 1;
        s.players[0].player_id = kSession;
        s.players[0].movement.position = sample.own;
        s.players[0].movement.yaw = facing_;
        s.players[0].weapon.health = 10'000;
        s.players[1].player_id = kOpponent;
        const double sway = std::sin(static_cast<double>(now_) / 30.0);
        s.players[1].movement.position = {sample.opponent.x + sway, sample.opponent.y, sample.opponent.z};
        s.players[1].movement.velocity = {std::cos(static_cast<double>(now_) / 30.0) * 128.0 / 30.0, 0, 0};
        s.duel.emplace();
        s.duel->phase = DuelPhase::Fight;
        s.duel->round = 1 + static_cast<std::uint32_t>(now_ / 4096);  // a new round now and then
        s.duel->map = "atrium";
        s.duel->own_weapon = "raider";
        s.duel->opponent_weapon = "raider";
        s.duel->map_generation = 1;
        s.duel->viewer_attacker = 1;
        std::uint64_t written = 0;
        const Bytes payload =
            encode_server_snapshot(s, client_->latest_snapshot_sequence(), *ring_, 0, {}, written);
        ring_->store(++sequence_, s);
        return seal_datagram(MessageKind::Snapshot, PacketStamp{kSession, sequence_, client_->packet_sequence()},
                             payload, key_);
    }

    void advance() { ++now_; }

    // The bot faces its opponent, so that its cone holds it.
    void face_opponent() {
        const sim::Vec3 d = atrium().opponent - atrium().own;
        facing_ = std::atan2(-d.x, -d.z);
    }

private:
    std::unique_ptr<LoopbackClient> client_;
    std::unique_ptr<SnapshotRing> ring_;
    Bytes16 cookie_{};
    Bytes16 key_{};
    std::uint64_t now_ = 10;
    std::uint64_t sequence_ = 1;
    double facing_ = 0;
};

void report(benchmark::State& state, std::uint64_t allocations) {
    state.counters["per_tick"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_tick"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void bot_ticks(benchmark::State& state, bool with_intake) {
    const SampleMap& sample = atrium();
    ScriptedRoom room;
    room.face_opponent();
    DuelBot bot(rank("legend"), 11);
    const sim::ProjectileBvh* collision = &sample.map->projectile_bvh;
    // Warm up: the rings, history and queues reach their steady sizes.
    for (int i = 0; i < 1'000; ++i) {
        room.client().receive(room.next_snapshot(), room.now() - 1);
        InputFrame frame = bot.think(room.client(), room.now(), collision);
        benchmark::DoNotOptimize(room.client().next_datagram(room.now(), frame));
        room.advance();
    }
    std::uint64_t allocations = 0;
    std::uint64_t shots = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Bytes snapshot = room.next_snapshot();
        if (!with_intake) room.client().receive(snapshot, room.now() - 1);
        const std::uint64_t before = test::allocations();
        state.ResumeTiming();
        if (with_intake) room.client().receive(snapshot, room.now() - 1);
        InputFrame frame = bot.think(room.client(), room.now(), collision);
        shots += frame.shot_count;
        const Bytes datagram = room.client().next_datagram(room.now(), frame);
        benchmark::DoNotOptimize(datagram.data());
        state.PauseTiming();
        allocations += test::allocations() - before;
        room.advance();
        state.ResumeTiming();
    }
    report(state, allocations);
    state.counters["shots_per_tick"] = benchmark::Counter(static_cast<double>(shots), benchmark::Counter::kAvgIterations);
}

void BM_BotTurn(benchmark::State& state) { bot_ticks(state, false); }
void BM_BotClientTick(benchmark::State& state) { bot_ticks(state, true); }

// --- A room with a bot ---

constexpr std::uint64_t kUnixNow = 1'700'000'000;
const Bytes kSecret(32, 0x5A);

// The human's side of a bot room: a protocol client scripted by a bot of its
// own, as a remote player would send.
struct ScriptedHuman {
    explicit ScriptedHuman(const RoomTicket& ticket) : client(make_loopback_client(ticket)), script(rank("skilled"), 9) {}

    Bytes turn(std::uint64_t now) {
        if (const DuelState* duel = client->duel_state(); duel && duel->phase == DuelPhase::Loading) {
            client->set_map_change_ack(duel->map_changes, 1);
        }
        InputFrame frame = script.think(*client, now, &atrium().map->projectile_bvh);
        return client->next_datagram(now, frame);
    }

    std::unique_ptr<LoopbackClient> client;
    DuelBot script;
};

class BotRoomServer {
public:
    explicit BotRoomServer(std::unique_ptr<RoomSimulation> simulation)
        : rooms(1, kSecret, [](std::string_view, std::string_view) { return std::unique_ptr<RoomSimulation>(); }, 0,
                nullptr, nullptr, nullptr) {
        room_ = rooms.impl().create_room(std::move(simulation), "atrium", "duels", {}, 0);
        room_->bot = std::make_shared<DuelBot>(rank("legend"), 5);
        Bytes16 ticket_id{};
        ticket_id[0] = 0x77;
        RoomTicket ticket{room_->id, ticket_id, kUnixNow + 30, {}};
        ticket.room_token = room_token(kSecret, ticket);
        human_ = std::make_unique<ScriptedHuman>(ticket);
        send_ = [this](UdpEndpoint to, ByteView bytes) {
            if (to == human_at_) human_->client->receive(bytes, now_);
        };
        // Warm up: the handshakes, the loading phase, a round under way.
        for (int i = 0; i < 2'000; ++i) {
            prepare();
            deliver();
            step();
        }
    }

    void prepare() { pending_ = human_->turn(now_); }
    void deliver() {
        if (!pending_.empty()) rooms.handle_datagram(human_at_, pending_, now_, kUnixNow, send_);
    }
    std::uint64_t step() { return rooms.step(now_++, send_); }

    const Room& room() const { return *room_; }

    Rooms rooms;

private:
    Room* room_ = nullptr;
    std::unique_ptr<ScriptedHuman> human_;
    UdpEndpoint human_at_{0x0100007F, 4'000};
    SendFunction send_;
    Bytes pending_;
    std::uint64_t now_ = 1;
};

std::unique_ptr<RoomSimulation> fake_fight() {
    auto simulation = std::make_unique<test::FakeRoomSimulation>(true);
    simulation->record = false;
    simulation->state->phase = DuelPhase::Fight;
    simulation->state->round = 1;
    simulation->state->map = "atrium";
    return simulation;
}

std::unique_ptr<RoomSimulation> atrium_duel() {
    const SampleMap& sample = atrium();
    auto holder = std::make_shared<DuelSceneLists>();
    holder->current = sample.scenes;
    auto simulation = make_duel_room(DuelMap{sample.map, holder}, movement_rules(), sample.rules, 4, "raider",
                                     "atrium", {}, 0);
    simulation->set_solo(true);
    return simulation;
}

void room_ticks(benchmark::State& state, std::unique_ptr<RoomSimulation> simulation) {
    BotRoomServer server(std::move(simulation));
    if (server.room().bot_client == nullptr || server.room().bot_client->state() != LoopbackState::Connected) {
        state.SkipWithError("the bot did not connect");
        return;
    }
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.prepare();
        const std::uint64_t before = test::allocations();
        state.ResumeTiming();
        server.deliver();
        benchmark::DoNotOptimize(server.step());
        state.PauseTiming();
        allocations += test::allocations() - before;
        state.ResumeTiming();
    }
    report(state, allocations);
}

void BM_RoomWithBot(benchmark::State& state) { room_ticks(state, fake_fight()); }
void BM_DuelRoomWithBot(benchmark::State& state) { room_ticks(state, atrium_duel()); }

BENCHMARK(BM_BotTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotClientTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoomWithBot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DuelRoomWithBot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qz::net
