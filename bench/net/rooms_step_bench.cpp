// Rooms::step with 16, 256 and 1,024 full rooms, two scripted seats each:
// every tick each seat sends a sealed move batch (moving, turning, now and
// then shooting with a rewind reference) that acknowledges the newest
// snapshot and events, and the step runs every room and encodes and seals
// one snapshot per seat. The clients' own work (reading their snapshot,
// building and sealing their batch) is left out of the timing.
//
//   BM_RoomsStep: Rooms::step alone.
//   BM_RoomsTick: the seats' datagrams through Rooms::handle_datagram, then
//                 the step: the rooms' whole share of a server tick.
//
// "per_room_tick" is the time of one room's tick; the whole tick is the
// iteration time. The goal is 1,024 rooms in under half of the 7.8125 ms
// tick on one core (about 3.8 us per room-tick).
//
// The rooms' simulation comes from bench_simulation(), the one place to
// change for rooms of another kind.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "net/move_batch.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "net/wire/message_kind.h"
#include "tests/support/fake_room_simulation.h"
#include "tests/support/session_client.h"

namespace qz::net {
namespace {

constexpr std::uint64_t kUnixNow = 1'700'000'000;
constexpr std::uint64_t kStartTick = 1'000;

// The simulation of room `index`: a fake duel room in its fight phase that
// moves each seat by its input and makes a footstep cue every 8 ticks.
std::unique_ptr<RoomSimulation> bench_simulation(std::size_t index) {
    auto simulation = std::make_unique<test::FakeRoomSimulation>(true);
    simulation->record = false;
    DuelState& state = *simulation->state;
    state.phase = DuelPhase::Fight;
    state.round = 1;
    state.map = "atrium";
    state.own_weapon = "raider";
    state.score = {static_cast<std::uint32_t>(index % 3), 1};
    simulation->on_tick = [](test::FakeRoomSimulation& sim, std::uint64_t now) {
        if (now % 8 == 0) {
            CueEvent cue;
            cue.seat = static_cast<std::uint8_t>((now / 8) % 2);
            cue.cue_kind = 4;
            cue.position = {1.0f, 0.0f, 2.0f};
            sim.queued_events.emplace_back(cue);
        }
    };
    return simulation;
}

// One scripted client: remembers the newest snapshot it was sent and
// answers it with the next batch.
struct BenchClient {
    test::SessionClient protocol;
    UdpEndpoint at;
    std::array<std::uint8_t, 1'024> last{};  // the newest datagram sent to it
    std::size_t last_size = 0;
    std::uint64_t latest_sequence = 0;
    std::uint64_t event_ack = 0;
    Bytes pending;
};

class BenchServer {
public:
    explicit BenchServer(std::size_t room_count)
        : rooms(kMaxRoomLimit, Bytes(32, 0x5A),
                [](std::string_view, std::string_view) { return std::unique_ptr<RoomSimulation>(); }, 0, nullptr,
                nullptr, nullptr) {
        clients_.reserve(2 * room_count);
        std::vector<std::pair<UdpEndpoint, Bytes>> replies;
        const SendFunction collect = [&](UdpEndpoint to, ByteView bytes) {
            replies.emplace_back(to, Bytes(bytes.begin(), bytes.end()));
        };
        for (std::size_t r = 0; r < room_count; ++r) {
            Room* room = rooms.impl().create_room(bench_simulation(r), "atrium", "duels", {}, 0);
            for (std::size_t s = 0; s < 2; ++s) {
                const std::size_t n = clients_.size();
                Bytes16 nonce{};
                std::memcpy(nonce.data(), &n, sizeof n);
                BenchClient& client = clients_.emplace_back(BenchClient{test::SessionClient(nonce), endpoint(n), {}, 0, 0, 0, {}});
                replies.clear();
                rooms.handle_datagram(client.at, client.protocol.hello(), kStartTick, kUnixNow, collect);
                client.protocol.take_cookie(replies.at(0).second);
                Bytes16 ticket_id = nonce;
                ticket_id[15] = 0xEE;
                const RoomTicket ticket = test::mint_ticket(Bytes(32, 0x5A), room->id, ticket_id, kUnixNow + 30);
                replies.clear();
                rooms.handle_datagram(client.at, client.protocol.join(ticket, {}), kStartTick, kUnixNow, collect);
                client.protocol.take_welcome(replies.at(0).second);
            }
        }
        send_ = [this](UdpEndpoint to, ByteView bytes) {
            // The port names the client; a socket would copy the bytes out too.
            BenchClient& client = clients_[to.port - 1'000];
            std::memcpy(client.last.data(), bytes.data(), bytes.size());
            client.last_size = bytes.size();
        };
        // Warm up: rings and queues reach their steady sizes.
        for (int i = 0; i < 256; ++i) run_tick(true);
    }

    // Each client answers what it was last sent with the batch for `now_`.
    void prepare() {
        for (BenchClient& client : clients_) {
            read_last(client);
            client.pending = client.protocol.seal_as(MessageKind::Moves, client.protocol.sequence() + 1,
                                                     client.latest_sequence, encode_move_batch(batch_for(client)));
        }
    }

    void deliver() {
        for (BenchClient& client : clients_) rooms.handle_datagram(client.at, client.pending, now_, kUnixNow, send_);
    }

    std::uint64_t step() { return rooms.step(now_++, send_); }

    void run_tick(bool with_intake) {
        prepare();
        if (with_intake) deliver();
        step();
    }

    Rooms rooms;

private:
    static UdpEndpoint endpoint(std::size_t n) {
        return UdpEndpoint{0x0100007F, static_cast<std::uint16_t>(1'000 + n)};
    }

    // The stamp's sequence and the event block's newest event, read
    // straight from the bytes: a scripted client needs no more.
    static void read_last(BenchClient& client) {
        constexpr std::size_t kPayload = 5 + 24;
        if (client.last_size < kPayload + 30) return;
        client.latest_sequence = test::get_u64(client.last.data() + 13);
        const std::uint64_t base = test::get_u64(client.last.data() + kPayload + 21);
        const std::uint8_t count = client.last[kPayload + 29];
        client.event_ack = std::max(client.event_ack, base + count);
    }

    MoveBatch batch_for(const BenchClient& client) const {
        const double t = static_cast<double>(now_) / 20.0 + static_cast<double>(client.at.port);
        MoveBatch batch = test::one_frame(now_, static_cast<std::int8_t>(std::lround(100 * std::sin(t))),
                                          static_cast<std::int8_t>(std::lround(100 * std::cos(t))),
                                          static_cast<std::uint16_t>(now_ * 97));
        batch.event_ack = client.event_ack;
        if (now_ % 16 == client.at.port % 16 && client.latest_sequence > 2) {
            batch.frames[0].shot_count = 1;
            batch.rewinds[0] = ShotRewind{now_ - 2, 20'000, client.latest_sequence, client.latest_sequence - 1};
        }
        return batch;
    }

    std::vector<BenchClient> clients_;
    SendFunction send_;
    std::uint64_t now_ = kStartTick;
};

void report(benchmark::State& state, std::size_t rooms, std::uint64_t allocations) {
    const double room_ticks = static_cast<double>(rooms);
    // Seconds per room-tick, printed with its prefix ("3.8u" is 3.8 us).
    state.counters["per_room_tick"] =
        benchmark::Counter(room_ticks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_room_tick"] =
        benchmark::Counter(static_cast<double>(allocations) / room_ticks, benchmark::Counter::kAvgIterations);
}

void BM_RoomsStep(benchmark::State& state) {
    const auto rooms = static_cast<std::size_t>(state.range(0));
    BenchServer server(rooms);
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
    report(state, rooms, allocations);
}

void BM_RoomsTick(benchmark::State& state) {
    const auto rooms = static_cast<std::size_t>(state.range(0));
    BenchServer server(rooms);
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.prepare();
        const std::uint64_t before = test::allocations();
        state.ResumeTiming();
        server.deliver();
        benchmark::DoNotOptimize(server.step());
        allocations += test::allocations() - before;
    }
    report(state, rooms, allocations);
}

BENCHMARK(BM_RoomsStep)->Arg(16)->Arg(256)->Arg(1'024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoomsTick)->Arg(16)->Arg(256)->Arg(1'024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qz::net
