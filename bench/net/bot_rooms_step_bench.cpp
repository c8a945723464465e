// Rooms::step with 64, 256 and 1,024 real bot rooms: a DuelRoom on the
// sample map "atrium" with the sample rules and scene list, its bot in seat
// 1 playing through the room's own LoopbackClient, and in seat 0 a scripted
// player (a LoopbackClient of its own driven by a DuelBot of a fixed rank)
// that reaches the room from a real endpoint. Every tick each player's move
// batch goes in through Rooms::handle_datagram and the step runs every room:
// the bot's turn (its decision, its client's batch through the session
// handler), the duel's tick, shots with rewinds, events, and one encoded,
// stored and sealed snapshot per seat, the bot's decoded by its client.
// The players' own work (their decision, decoding what they were sent,
// sealing their batch) is left out of the timing.
//
//   per_room_tick    the time of one room's share of Rooms::step
//   allocs_per_tick  heap allocations per room-tick of the step
//   room_bytes       heap held per room once warm (the duel room, its
//                    bot and bot client, the room record with its rings and
//                    history; the shared map, rules and scene list and the
//                    players are not counted)
//
// BM_BotRoomsStepChunks runs the same step in 48 chunks of 32 ticks on one
// warm server and times each chunk alone: on a machine whose speed drifts,
// the fastest chunks say more of the code than the mean of one long run.
//
//   min_room_tick    the per-room-tick time of the fastest chunk
//   median_room_tick that of the median chunk
//
// BM_BotRoomsRoomBytes times Rooms::room_bytes after each step, as the
// server calls it every tick while the room-tick profile is on, with the
// rooms gone cold again by the step's end:
//
//   per_room         the time of one room's share of the call
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json_file.h"
#include "net/bot/bot_profile.h"
#include "net/bot/duel_bot.h"
#include "net/bot/loopback_client.h"
#include "net/duel/duel_room.h"
#include "net/duel/duel_rules.h"
#include "net/duel/duel_scene_lists.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "sim/movement/movement_rules.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/box_map.h"
#include "tests/support/loaded_map.h"
#include "tests/support/sample_duel_content.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"

namespace qz::net {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = QZ_SOURCE_DIR;
constexpr std::uint64_t kUnixNow = 1'700'000'000;
constexpr int kWarmTicks = 384;

using test::SampleDuelContent;
const SampleDuelContent& content() { return test::sample_duel_content(); }

BotProfile profile_of(const std::string& rank) {
    return load_bot_profile(rank, kSource / "data" / "duels" / "bot-ranks.json");
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

struct Player {
    Player(const RoomTicket& ticket, std::uint32_t seed, UdpEndpoint endpoint)
        : client(make_loopback_client(ticket)), script(profile_of("skilled"), seed), at(endpoint) {}

    Bytes turn(std::uint64_t now) {
        if (const DuelState* duel = client->duel_state(); duel && duel->phase == DuelPhase::Loading) {
            client->set_map_change_ack(duel->map_changes, 1);
        }
        InputFrame frame = script.think(*client, now, &content().atrium->projectile_bvh);
        return client->next_datagram(now, frame);
    }

    std::unique_ptr<LoopbackClient> client;
    DuelBot script;
    UdpEndpoint at;
    Bytes pending;
};

class BotRoomsServer {
public:
    explicit BotRoomsServer(std::size_t room_count)
        : rooms_(
              kMaxRoomLimit, secret_,
              [](std::string_view, std::string_view) { return std::unique_ptr<RoomSimulation>(); }, 0,
              [](std::string_view rank) { return std::make_unique<DuelBot>(profile_of(std::string(rank)), 1); },
              nullptr, nullptr, nullptr) {
        const SampleDuelContent& shared = content();
        players_.reserve(room_count);
        // The players first, so that the heap figure leaves them out.
        Rooms::Impl& impl = rooms_.impl();
        std::vector<RoomTicket> tickets(room_count);
        for (std::size_t r = 0; r < room_count; ++r) {
            tickets[r].ticket_id[0] = 0x51;
            tickets[r].ticket_id[1] = static_cast<std::uint8_t>(r);
            tickets[r].ticket_id[2] = static_cast<std::uint8_t>(r >> 8);
            tickets[r].expiry = kUnixNow + 30;
            players_.emplace_back(tickets[r], static_cast<std::uint32_t>(r + 2),
                                  UdpEndpoint{htonl(INADDR_LOOPBACK), static_cast<std::uint16_t>(20'000 + r)});
        }
        const std::size_t heap_before_rooms = heap_in_use();
        for (std::size_t r = 0; r < room_count; ++r) {
            auto holder = std::make_shared<DuelSceneLists>();
            holder->current = shared.scenes;
            std::unique_ptr<RoomSimulation> simulation =
                make_duel_room(DuelMap{shared.atrium, holder}, shared.movement, shared.rules,
                               static_cast<std::uint32_t>(r + 3), "raider", "atrium", {}, 0);
            RoundTiming timing;
            timing.freeze = 32;
            timing.fight = 1'536;
            simulation->set_round_timing(timing);
            simulation->set_solo(true);
            Room* room = impl.create_room(std::move(simulation), "atrium", "duels", {}, 0);
            room->bot = impl.make_bot("skilled");
            RoomTicket& ticket = tickets[r];
            ticket.room_id = room->id;
            ticket.room_token = room_token(secret_, ticket);
            // The player's client copied its ticket before the room existed.
            players_[r].client = make_loopback_client(ticket);
        }
        send_ = [this](UdpEndpoint to, ByteView bytes) {
            Player& player = players_[to.port - 20'000];
            player.client->receive(bytes, now_);
        };
        for (int i = 0; i < kWarmTicks; ++i) {
            prepare();
            deliver();
            step();
        }
        room_bytes_ = static_cast<double>(heap_in_use() - heap_before_rooms) / static_cast<double>(room_count);
        seated_ = rooms_.session_count();
    }

    void prepare() {
        for (Player& player : players_) player.pending = player.turn(now_);
    }

    void deliver() {
        for (Player& player : players_) {
            if (!player.pending.empty()) rooms_.handle_datagram(player.at, player.pending, now_, kUnixNow, send_);
        }
    }

    std::uint64_t step() { return rooms_.step(now_++, send_); }
    std::pair<std::uint64_t, std::uint64_t> figures() const { return rooms_.room_bytes(); }

    double room_bytes() const { return room_bytes_; }
    std::uint64_t seated() const { return seated_; }

private:
    Bytes secret_ = Bytes(32, 0x3C);
    Rooms rooms_;
    std::vector<Player> players_;
    SendFunction send_;
    std::uint64_t now_ = 1;
    double room_bytes_ = 0;
    std::uint64_t seated_ = 0;
};

void BM_BotRoomsStep(benchmark::State& state) {
    const auto rooms = static_cast<std::size_t>(state.range(0));
    BotRoomsServer server(rooms);
    std::uint64_t allocations = 0;
    std::uint64_t simulated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.prepare();
        server.deliver();
        const std::uint64_t before = test::allocations();
        state.ResumeTiming();
        simulated += server.step();
        allocations += test::allocations() - before;
    }
    const double room_ticks = static_cast<double>(rooms);
    state.counters["per_room_tick"] =
        benchmark::Counter(room_ticks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_tick"] =
        benchmark::Counter(static_cast<double>(allocations) / room_ticks, benchmark::Counter::kAvgIterations);
    state.counters["room_bytes"] = server.room_bytes();
    state.counters["seated"] = static_cast<double>(server.seated());
    state.counters["simulated"] =
        benchmark::Counter(static_cast<double>(simulated) / room_ticks, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BotRoomsStep)->Arg(64)->Arg(256)->Arg(1'024)->Unit(benchmark::kMillisecond);

void BM_BotRoomsStepChunks(benchmark::State& state) {
    constexpr int kChunkTicks = 32;
    const auto rooms = static_cast<std::size_t>(state.range(0));
    BotRoomsServer server(rooms);
    std::vector<double> per_room_tick;
    for (auto _ : state) {
        std::chrono::steady_clock::duration stepping{};
        for (int t = 0; t < kChunkTicks; ++t) {
            server.prepare();
            server.deliver();
            const auto start = std::chrono::steady_clock::now();
            server.step();
            stepping += std::chrono::steady_clock::now() - start;
        }
        per_room_tick.push_back(std::chrono::duration<double, std::micro>(stepping).count() /
                                (static_cast<double>(kChunkTicks) * static_cast<double>(rooms)));
    }
    std::sort(per_room_tick.begin(), per_room_tick.end());
    // Counters in microseconds.
    state.counters["min_room_tick"] = per_room_tick.front();
    state.counters["median_room_tick"] = per_room_tick[per_room_tick.size() / 2];
}
BENCHMARK(BM_BotRoomsStepChunks)->Arg(256)->Iterations(48)->Unit(benchmark::kMillisecond);

void BM_BotRoomsRoomBytes(benchmark::State& state) {
    const auto rooms = static_cast<std::size_t>(state.range(0));
    BotRoomsServer server(rooms);
    for (auto _ : state) {
        state.PauseTiming();
        server.prepare();
        server.deliver();
        server.step();
        state.ResumeTiming();
        benchmark::DoNotOptimize(server.figures());
    }
    state.counters["per_room"] = benchmark::Counter(static_cast<double>(rooms),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
// A fixed count: the paused part of each iteration is many times the timed one.
BENCHMARK(BM_BotRoomsRoomBytes)->Arg(256)->Iterations(256)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qz::net
