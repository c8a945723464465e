// Snapshot path benchmarks: what a seat costs every tick (encode plus seal),
// what the loopback client pays to decode, the ring store and the rewind.
// Each benchmark reports the heap allocations per operation it made.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "net/compact_snapshot_ring.h"
#include "net/datagram_seal.h"
#include "net/hitbox_history.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "net/wire/mac16.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

// Counts the allocations between construction and report().
class AllocationMeter {
public:
    AllocationMeter() : start_(qz::test::allocations()) {}
    void report(benchmark::State& state) {
        state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(qz::test::allocations() - start_),
                                                         benchmark::Counter::kAvgIterations);
    }

private:
    std::uint64_t start_;
};

const Bytes16 kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<GameEvent> pending_events(std::uint64_t tick, std::uint32_t generation) {
    std::vector<GameEvent> events;
    for (std::uint64_t i = 0; i < 6; ++i) {
        GameEvent e;
        e.sequence = 1 + i;
        e.start_tick = tick;
        e.generation = generation;
        e.body = CueEvent{static_cast<std::uint8_t>(i % 2), 4, {1, 2, 3}};
        e.end_tick = tick + 32;
        events.push_back(e);
    }
    return events;
}

// Encodes `snapshot` against the baseline at `baseline_tick` and seals it,
// the sequence counting up from `sequence`; reports the datagram's size.
void run_encode_and_seal(benchmark::State& state, const ServerSnapshot& snapshot, std::uint64_t baseline_tick,
                         const SnapshotRing& ring, const std::vector<GameEvent>& events, std::uint64_t sequence) {
    std::size_t bytes = 0;
    AllocationMeter meter;
    for (auto _ : state) {
        std::uint64_t written = 0;
        const Bytes payload = encode_server_snapshot(snapshot, baseline_tick, ring, 0, events, written);
        const Bytes datagram = seal_datagram(MessageKind::Snapshot, PacketStamp{7, sequence++, 3}, payload, kKey);
        bytes = datagram.size();
        benchmark::DoNotOptimize(datagram.data());
    }
    meter.report(state);
    state.counters["datagram_bytes"] = static_cast<double>(bytes);
}

// Every field changed against the default baseline, the largest duel block,
// and events filling what the budget leaves.
void BM_EncodeAndSealWorstCase(benchmark::State& state) {
    auto ring = std::make_unique<SnapshotRing>();
    const ServerSnapshot snapshot = test::SnapshotSampler::worst_case();
    const std::vector<GameEvent> events = pending_events(snapshot.tick, snapshot.generation);
    run_encode_and_seal(state, snapshot, 0, *ring, events, 1);
}
BENCHMARK(BM_EncodeAndSealWorstCase);

// The typical snapshot acknowledged as baseline 40, and the snapshot three
// ticks on with the first player moved a little.
struct TypicalTick {
    std::unique_ptr<SnapshotRing> ring;
    ServerSnapshot snapshot;
};

TypicalTick typical_tick() {
    TypicalTick t{std::make_unique<SnapshotRing>(), test::SnapshotSampler::typical()};
    t.ring->store(40, t.snapshot);
    t.snapshot.tick += 3;
    t.snapshot.players[0].movement.position.x += 0.05;
    return t;
}

// A duel in progress: a few ticks on from the acknowledged baseline (a few
// movement fields changed), the duel block, two pending events.
TypicalTick typical_seat_tick() {
    TypicalTick t = typical_tick();
    ServerSnapshot& snapshot = t.snapshot;
    snapshot.players[0].movement.yaw += 0.01;
    snapshot.players[1].movement.position.z -= 0.04;
    snapshot.players[1].movement.velocity.z = -3.0;
    snapshot.players[1].weapon.shot_age = 140;
    return t;
}

void BM_EncodeAndSealTypical(benchmark::State& state) {
    TypicalTick t = typical_seat_tick();
    std::vector<GameEvent> events = pending_events(t.snapshot.tick, t.snapshot.generation);
    events.resize(2);
    run_encode_and_seal(state, t.snapshot, 40, *t.ring, events, 41);
}
BENCHMARK(BM_EncodeAndSealTypical);

// The whole of a seat's tick on the server: encode, store in the seat's ring,
// seal. Beside it the tag alone over the same bytes, so that the codec's own
// share is the difference.
void BM_EncodeStoreAndSealTypical(benchmark::State& state) {
    TypicalTick t = typical_seat_tick();
    std::vector<GameEvent> events = pending_events(t.snapshot.tick, t.snapshot.generation);
    events.resize(2);
    std::uint64_t sequence = 41;
    std::size_t bytes = 0;
    AllocationMeter meter;
    for (auto _ : state) {
        std::uint64_t written = 0;
        const Bytes payload = encode_server_snapshot(t.snapshot, 40, *t.ring, 0, events, written);
        // Alternate slots, so the acknowledged baseline stays in the ring.
        t.ring->store(41 + (sequence & 1), t.snapshot);
        const Bytes datagram = seal_datagram(MessageKind::Snapshot, PacketStamp{7, sequence++, 3}, payload, kKey);
        bytes = datagram.size();
        benchmark::DoNotOptimize(datagram.data());
    }
    meter.report(state);
    state.counters["datagram_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeStoreAndSealTypical);

// The tag of the typical snapshot datagram (328 bytes before the tag) with
// the key given per call, as sealing takes it.
void BM_TagOfTypicalDatagram(benchmark::State& state) {
    const std::vector<std::uint8_t> message(328, 0x5a);
    std::uint8_t tag[16];
    for (auto _ : state) {
        wire_mac16(tag, WireSlice{kKey.data(), kKey.size()}, WireSlice{message.data(), message.size()});
        benchmark::DoNotOptimize(tag);
    }
}
BENCHMARK(BM_TagOfTypicalDatagram);

// The same seat tick as the server does it now: the seat's compact ring
// (encoded and stored in one call), its prepared session key, the payload
// and the datagram built in reused buffers. Beside it the tag alone from the
// prepared key.
struct CompactSeat {
    std::unique_ptr<CompactSnapshotRing> ring = std::make_unique<CompactSnapshotRing>();
    MacKey key{kKey};
    SnapshotPayloadBuffer payload;
    DatagramBuffer datagram;
};

void run_compact_seat_tick(benchmark::State& state, const ServerSnapshot& snapshot, std::uint64_t baseline,
                           CompactSeat& seat, const std::vector<GameEvent>& events, std::uint64_t sequence) {
    std::size_t bytes = 0;
    AllocationMeter meter;
    for (auto _ : state) {
        std::uint64_t written = 0;
        const ByteView payload = encode_and_store_server_snapshot(snapshot, baseline + 1 + (sequence & 1), baseline,
                                                                  *seat.ring, 0, events, written, seat.payload);
        const ByteView datagram =
            seal_datagram(MessageKind::Snapshot, PacketStamp{7, sequence++, 3}, payload, seat.key, seat.datagram);
        bytes = datagram.size();
        benchmark::DoNotOptimize(datagram.data());
    }
    meter.report(state);
    state.counters["datagram_bytes"] = static_cast<double>(bytes);
}

void BM_EncodeStoreAndSealTypicalCompact(benchmark::State& state) {
    TypicalTick t = typical_seat_tick();
    CompactSeat seat;
    seat.ring->store(40, test::SnapshotSampler::typical());
    std::vector<GameEvent> events = pending_events(t.snapshot.tick, t.snapshot.generation);
    events.resize(2);
    run_compact_seat_tick(state, t.snapshot, 40, seat, events, 41);
}
BENCHMARK(BM_EncodeStoreAndSealTypicalCompact);

void BM_EncodeStoreAndSealWorstCaseCompact(benchmark::State& state) {
    CompactSeat seat;
    const ServerSnapshot snapshot = test::SnapshotSampler::worst_case();
    const std::vector<GameEvent> events = pending_events(snapshot.tick, snapshot.generation);
    run_compact_seat_tick(state, snapshot, 0, seat, events, 1);
}
BENCHMARK(BM_EncodeStoreAndSealWorstCaseCompact);

void BM_TagOfTypicalDatagramKeyed(benchmark::State& state) {
    const std::vector<std::uint8_t> message(328, 0x5a);
    const MacKey key(kKey);
    for (auto _ : state) {
        const Bytes16 tag = mac16(key, message);
        benchmark::DoNotOptimize(tag);
    }
}
BENCHMARK(BM_TagOfTypicalDatagramKeyed);

void BM_EncodeOnlyTypicalCompact(benchmark::State& state) {
    TypicalTick t = typical_seat_tick();
    CompactSeat seat;
    seat.ring->store(40, test::SnapshotSampler::typical());
    std::vector<GameEvent> events = pending_events(t.snapshot.tick, t.snapshot.generation);
    events.resize(2);
    AllocationMeter meter;
    for (auto _ : state) {
        std::uint64_t written = 0;
        const ByteView payload = encode_server_snapshot(t.snapshot, 40, *seat.ring, 0, events, written, seat.payload);
        benchmark::DoNotOptimize(payload.data());
    }
    meter.report(state);
}
BENCHMARK(BM_EncodeOnlyTypicalCompact);

void BM_CompactRingStore(benchmark::State& state) {
    auto ring = std::make_unique<CompactSnapshotRing>();
    const ServerSnapshot snapshot = test::SnapshotSampler::worst_case();
    for (std::uint64_t s = 1; s <= CompactSnapshotRing::kSize; ++s) ring->store(s, snapshot);
    std::uint64_t sequence = CompactSnapshotRing::kSize + 1;
    AllocationMeter meter;
    for (auto _ : state) {
        ring->store(sequence++, snapshot);
        benchmark::ClobberMemory();
    }
    meter.report(state);
}
BENCHMARK(BM_CompactRingStore);

void BM_EncodeOnlyTypical(benchmark::State& state) {
    TypicalTick t = typical_tick();
    ServerSnapshot& snapshot = t.snapshot;
    AllocationMeter meter;
    for (auto _ : state) {
        std::uint64_t written = 0;
        const Bytes payload = encode_server_snapshot(snapshot, 40, *t.ring, 0, {}, written);
        benchmark::DoNotOptimize(payload.data());
    }
    meter.report(state);
}
BENCHMARK(BM_EncodeOnlyTypical);

void decode_benchmark(benchmark::State& state, const ServerSnapshot& snapshot, std::uint64_t baseline_sequence,
                      const ServerSnapshot* baseline) {
    auto sender = std::make_unique<SnapshotRing>();
    auto receiver = std::make_unique<SnapshotRing>();
    if (baseline != nullptr) {
        sender->store(baseline_sequence, *baseline);
        receiver->store(baseline_sequence, *baseline);
    }
    std::uint64_t written = 0;
    const Bytes payload = encode_server_snapshot(snapshot, baseline_sequence, *sender,
                                                 0, pending_events(snapshot.tick, snapshot.generation), written);
    SnapshotEvents events;
    events.events.reserve(6);
    AllocationMeter meter;
    for (auto _ : state) {
        ByteReader reader(payload.data(), payload.size());
        std::optional<ServerSnapshot> decoded = decode_server_snapshot(reader, *receiver, &events);
        benchmark::DoNotOptimize(decoded);
    }
    meter.report(state);
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}

void BM_DecodeWorstCase(benchmark::State& state) {
    decode_benchmark(state, test::SnapshotSampler::worst_case(), 0, nullptr);
}
BENCHMARK(BM_DecodeWorstCase);

void BM_DecodeTypical(benchmark::State& state) {
    const ServerSnapshot baseline = test::SnapshotSampler::typical();
    ServerSnapshot snapshot = baseline;
    snapshot.tick += 1;
    snapshot.players[0].movement.position.x += 0.05;
    decode_benchmark(state, snapshot, 9, &baseline);
}
BENCHMARK(BM_DecodeTypical);

// The wire decoder alone, as the loopback client calls it on the typical
// payload against its baseline: into a fresh record, and into the record it
// last wrote beside the image of its duel block, which then goes unread.
struct WireDecodeCase {
    Bytes payload;
    std::unique_ptr<SnapshotRing> receiver = std::make_unique<SnapshotRing>();

    WireDecodeCase() {
        const ServerSnapshot baseline = test::SnapshotSampler::typical();
        ServerSnapshot snapshot = baseline;
        snapshot.tick += 1;
        snapshot.players[0].movement.position.x += 0.05;
        auto sender = std::make_unique<SnapshotRing>();
        sender->store(9, baseline);
        receiver->store(9, baseline);
        std::uint64_t written = 0;
        payload = encode_server_snapshot(snapshot, 9, *sender, 0, {}, written);
    }
    WireSlice slice() const { return WireSlice{payload.data(), payload.size()}; }
};

void BM_WireDecodeTypical(benchmark::State& state) {
    WireDecodeCase c;
    WireEventBlock block;
    for (auto _ : state) {
        WireSnapshot wire;
        std::uint64_t consumed = 0;
        const bool ok = wire_decode_snapshot(c.slice(), &fetch_baseline, c.receiver.get(), &wire, &block, &consumed);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(wire);
    }
}
BENCHMARK(BM_WireDecodeTypical);

void BM_WireDecodeTypicalOver(benchmark::State& state) {
    WireDecodeCase c;
    WireEventBlock block;
    auto record = std::make_unique<WireSnapshot>();
    auto image = std::make_unique<WireDuelImage>();
    std::memset(image.get(), 0, sizeof *image);
    for (auto _ : state) {
        std::uint64_t consumed = 0;
        const bool ok =
            wire_decode_snapshot_over(c.slice(), &fetch_baseline, c.receiver.get(), record.get(), image.get(), &block,
                                      &consumed);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(record.get());
    }
}
BENCHMARK(BM_WireDecodeTypicalOver);

void BM_SnapshotRingStore(benchmark::State& state) {
    auto ring = std::make_unique<SnapshotRing>();
    const ServerSnapshot snapshot = test::SnapshotSampler::worst_case();
    // Warm every slot once, as a running seat has.
    for (std::uint64_t s = 1; s <= SnapshotRing::kSize; ++s) ring->store(s, snapshot);
    std::uint64_t sequence = SnapshotRing::kSize + 1;
    AllocationMeter meter;
    for (auto _ : state) {
        ring->store(sequence++, snapshot);
        benchmark::ClobberMemory();
    }
    meter.report(state);
}
BENCHMARK(BM_SnapshotRingStore);

void BM_Rewind(benchmark::State& state) {
    auto history = std::make_unique<HitboxHistory>();
    HitboxFrame frame;
    for (int seat = 0; seat < 2; ++seat) {
        PlayerHitboxes& half = frame.seats[seat];
        half.player_id = 10 + static_cast<std::uint64_t>(seat);
        half.valid = 1;
        half.shape_count = 16;
    }
    for (std::uint64_t tick = 100; tick < 132; ++tick) {
        for (PlayerHitboxes& half : frame.seats) {
            half.movement.position.x = static_cast<double>(tick);
            for (HitShapeSlot& slot : half.shapes) slot.p0.x = static_cast<double>(tick);
        }
        history->store(tick, frame);
    }
    const ShotRewind shot{120, 20'000, 0, 0};
    AllocationMeter meter;
    for (auto _ : state) {
        HitboxFrame rewound = history->rewind(132, shot, RewindTicks{118, 122}, frame);
        benchmark::DoNotOptimize(rewound);
    }
    meter.report(state);
}
BENCHMARK(BM_Rewind);

}  // namespace
}  // namespace qz::net
