// Memory of one room's network state: both seats' input and snapshot rings
// and the room's hit-box history, filled as a running room fills them (128
// sent snapshots per seat, 128 buffered input frames with shots and rewind
// references, 32 frames).
// The figures are counters: the records' own bytes, the heap blocks they own
// (strings of stored duel states) and the sum in KiB. The timed loop is one
// tick's worth of stores.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "net/compact_snapshot_ring.h"
#include "net/hitbox_history.h"
#include "net/input_ring.h"
#include "net/snapshot_ring.h"
#include "tests/support/snapshot_samples.h"

// Live heap bytes, by the allocator's own block sizes.
static std::atomic<std::int64_t> g_live_bytes{0};

[[gnu::noinline]] void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace qz::net {
namespace {

InputFrame frame_with_shots(std::uint64_t tick) {
    InputFrame frame;
    frame.input.tick = tick;
    frame.input.buttons = 0x2;
    frame.input.move_x = 127;
    frame.input.yaw = static_cast<std::uint16_t>(tick * 7);
    frame.shot_count = 2;
    frame.shot_codes = {1, 2, 0, 0};
    return frame;
}

MoveBatch batch_for(std::uint64_t tick) {
    MoveBatch batch;
    batch.count = 1;
    batch.frames[0] = frame_with_shots(tick);
    batch.rewinds[0] = ShotRewind{tick - 3, 1000, tick - 2, tick - 4};
    batch.rewinds[1] = ShotRewind{tick - 3, 2000, tick - 2, tick - 4};
    return batch;
}

HitboxFrame captured_frame(std::uint64_t tick, bool with_shapes) {
    HitboxFrame frame;
    for (int seat = 0; seat < 2; ++seat) {
        PlayerHitboxes& half = frame.seats[seat];
        half.player_id = 10 + static_cast<std::uint64_t>(seat);
        half.valid = 1;
        half.movement.position.x = static_cast<double>(tick);
        if (with_shapes) {
            half.shape_count = 16;
            for (HitShapeSlot& slot : half.shapes) slot.p0.x = static_cast<double>(tick);
        }
    }
    return frame;
}

// One room's rings and history, filled; `shapes` fills the frames' hit-shape
// slots too (the duel room's capture leaves them empty).
template <typename Ring>
struct RoomNetState {
    std::array<InputRing, 2> inputs;
    std::array<Ring, 2> snapshots;
    HitboxHistory history;

    void fill(const ServerSnapshot& snapshot, bool shapes) {
        for (std::uint64_t s = 1; s <= 128; ++s) {
            for (Ring& ring : snapshots) ring.store(s, snapshot);
            for (InputRing& ring : inputs) ring.store(1000, batch_for(1000 + s - 1));
        }
        for (std::uint64_t tick = 0; tick < 32; ++tick) history.store(tick, captured_frame(tick, shapes));
    }
};

template <typename Ring>
void room_memory(benchmark::State& state, const ServerSnapshot& snapshot, bool shapes) {
    const std::int64_t heap_before = g_live_bytes.load();
    auto room = std::make_unique<RoomNetState<Ring>>();
    room->fill(snapshot, shapes);
    const std::int64_t heap = g_live_bytes.load() - heap_before - static_cast<std::int64_t>(sizeof *room);
    std::uint64_t sequence = 129;
    std::uint64_t tick = 32;
    for (auto _ : state) {
        for (Ring& ring : room->snapshots) ring.store(sequence, snapshot);
        room->history.store(tick, captured_frame(tick, shapes));
        ++sequence;
        ++tick;
        benchmark::ClobberMemory();
    }
    const double fixed = static_cast<double>(sizeof *room);
    state.counters["record_bytes"] = fixed;
    state.counters["heap_bytes"] = static_cast<double>(heap);
    state.counters["total_KiB"] = (fixed + static_cast<double>(heap)) / 1024.0;
}

// The seats' rings as SnapshotRing (what a room held before) and as
// CompactSnapshotRing (what the server's seats keep); typical snapshots,
// the largest snapshots, and the largest with every frame's 16 hit-shape
// slots filled (which the duel room's capture never does).
void BM_RoomMemoryTypical(benchmark::State& state) {
    room_memory<SnapshotRing>(state, test::SnapshotSampler::typical(), false);
}
void BM_RoomMemoryWorstCase(benchmark::State& state) {
    room_memory<SnapshotRing>(state, test::SnapshotSampler::worst_case(), false);
}
void BM_RoomMemoryWorstCaseWithShapes(benchmark::State& state) {
    room_memory<SnapshotRing>(state, test::SnapshotSampler::worst_case(), true);
}
void BM_RoomMemoryTypicalCompact(benchmark::State& state) {
    room_memory<CompactSnapshotRing>(state, test::SnapshotSampler::typical(), false);
}
void BM_RoomMemoryWorstCaseCompact(benchmark::State& state) {
    room_memory<CompactSnapshotRing>(state, test::SnapshotSampler::worst_case(), false);
}
void BM_RoomMemoryWorstCaseWithShapesCompact(benchmark::State& state) {
    room_memory<CompactSnapshotRing>(state, test::SnapshotSampler::worst_case(), true);
}
BENCHMARK(BM_RoomMemoryTypical);
BENCHMARK(BM_RoomMemoryWorstCase);
BENCHMARK(BM_RoomMemoryWorstCaseWithShapes);
BENCHMARK(BM_RoomMemoryTypicalCompact);
BENCHMARK(BM_RoomMemoryWorstCaseCompact);
BENCHMARK(BM_RoomMemoryWorstCaseWithShapesCompact);

}  // namespace
}  // namespace qz::net
