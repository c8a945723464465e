// Rooms::step of a full arena: 16 or 64 players joined to "ARENA", paired
// into matches (fake duel rooms in their fight phase, which never end), each
// player sending one sealed move batch per tick that acknowledges its newest
// snapshot. Every tick runs the arena's own step (silence, ended matches,
// matchmaking, followers), each match room's tick with its snapshots and
// seat states, and every 64th tick the scoreboard pages to every player; the
// figures are averages over many ticks, so the scoreboard's share is in
// them. The players' datagrams are delivered outside the timing.
//
// "per_tick" is the time of one whole arena tick; "allocs_per_tick" its heap
// allocations.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "net/move_batch.h"
#include "net/rooms/arena.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "net/wire/message_kind.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/fake_room_simulation.h"
#include "tests/support/session_client.h"

namespace qz::net {
namespace {

constexpr std::uint64_t kUnixNow = 1'700'000'000;

std::unique_ptr<RoomSimulation> arena_simulation(std::string_view mode) {
    auto simulation = std::make_unique<test::FakeRoomSimulation>(mode != kArenaPodMode);
    simulation->record = false;
    if (simulation->state) {
        simulation->state->phase = DuelPhase::Fight;
        simulation->state->round = 1;
        simulation->state->map = "atrium";
    }
    return simulation;
}

struct Player {
    test::SessionClient protocol;
    UdpEndpoint at;
    std::uint64_t latest_sequence = 0;
    Bytes pending;
};

class ArenaServer {
public:
    explicit ArenaServer(std::size_t count)
        : rooms(16, Bytes(32, 0x5A), [](std::string_view, std::string_view mode) { return arena_simulation(mode); },
                0, nullptr, nullptr, nullptr) {
        server::ArenaSettings settings;
        settings.map = "atrium";
        settings.capacity = count;
        settings.seed = 1;
        settings.abilities = true;
        settings.allowedAgents = {"gale", "vesper"};
        rooms.configure_arena(std::move(settings));
        players_.reserve(count);
        std::vector<std::pair<UdpEndpoint, Bytes>> replies;
        const SendFunction collect = [&](UdpEndpoint to, ByteView bytes) {
            replies.emplace_back(to, Bytes(bytes.begin(), bytes.end()));
        };
        for (std::size_t n = 0; n < count; ++n) {
            Bytes16 nonce{};
            std::memcpy(nonce.data(), &n, sizeof n);
            Player& p = players_.emplace_back(Player{test::SessionClient(nonce), endpoint(n), 0, {}});
            replies.clear();
            rooms.handle_datagram(p.at, p.protocol.hello(), 0, kUnixNow, collect);
            p.protocol.take_cookie(replies.at(0).second);
            Bytes16 ticket_id = nonce;
            ticket_id[15] = 0xEE;
            replies.clear();
            rooms.handle_datagram(p.at, p.protocol.join(test::mint_ticket(Bytes(32, 0x5A), kArenaRoomId, ticket_id,
                                                                          kUnixNow + 30),
                                                        {}),
                                  0, kUnixNow, collect);
            p.protocol.take_welcome(replies.at(0).second);
        }
        send_ = [this](UdpEndpoint to, ByteView bytes) {
            // Only the snapshots' sequences matter to the scripted players.
            if (bytes.size() < 21 || bytes[4] != kind_byte(MessageKind::Snapshot)) return;
            players_[to.port - 1'000].latest_sequence = test::get_u64(bytes.data() + 13);
        };
        // Through the 128-tick wait into matches, then rings and scratch
        // reach their steady sizes.
        for (int i = 0; i < 400; ++i) run_tick();
    }

    void prepare() {
        for (Player& p : players_) {
            p.pending = p.protocol.seal_as(MessageKind::Moves, p.protocol.sequence() + 1, p.latest_sequence,
                                           encode_move_batch(test::one_frame(now_)));
        }
    }

    void deliver() {
        for (Player& p : players_) rooms.handle_datagram(p.at, p.pending, now_, kUnixNow, send_);
    }

    std::uint64_t step() { return rooms.step(now_++, send_); }

    void run_tick() {
        prepare();
        deliver();
        step();
    }

    std::size_t matches() const {
        std::size_t n = 0;
        for (const auto& [id, room] : rooms.impl().rooms) n += room->arena && !room->pod ? 1 : 0;
        return n;
    }

    Rooms rooms;

private:
    static UdpEndpoint endpoint(std::size_t n) { return UdpEndpoint{0x0100007F, static_cast<std::uint16_t>(1'000 + n)}; }

    std::vector<Player> players_;
    SendFunction send_;
    std::uint64_t now_ = 0;
};

void BM_ArenaStep(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    ArenaServer server(count);
    if (server.matches() != count / 2) state.SkipWithError("the players were not paired");
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.prepare();
        server.deliver();
        const std::uint64_t before = test::allocations();
        state.ResumeTiming();
        benchmark::DoNotOptimize(server.step());
        allocations += test::allocations() - before;
    }
    state.counters["per_tick"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_tick"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ArenaStep)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qz::net
