// One player's share of a duel room's tick, part by part and in all: the
// movement step running on open floor (or through clutter) of the synthetic
// map, the weapon with the trigger held, the abilities of an idle agent, and
// the typical snapshot encoded and sealed for the seat (as the rooms do it
// now, and through the compact ring with a prepared key). Weapons and
// abilities come from the sample rulesets in data/rulesets.
//
// The budget for 1,024 rooms of two players in half a 128 Hz tick is about
// 1.9 us per player.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "bench/sim/synthetic_map.h"
#include "net/compact_snapshot_ring.h"
#include "net/datagram_seal.h"
#include "net/duel/duel_rules.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "sim/abilities/ability_step.h"
#include "sim/movement/player_step.h"
#include "sim/weapons/weapon_state.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/snapshot_samples.h"

namespace {

using namespace qz::sim;

const qz::net::DuelRules& rules() {
    static const qz::net::DuelRules r(std::filesystem::path(QZ_SOURCE_DIR) / "data/rulesets");
    return r;
}

const qz::net::MovementMap& map() {
    static const qz::net::MovementMap m = qz::bench::synthetic_map();
    return m;
}

const MovementRules& movement_rules() {
    static const MovementRules r = embedded_movement_rules();
    return r;
}

const qz::net::Bytes16 kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Everything one seat carries from tick to tick.
struct Seat {
    Vec3 start;
    MovementState movement;
    PlayerInput input;
    MoveModifiers modifiers;
    ObstacleCylinder other{};
    const WeaponDefinition* weapon = nullptr;
    WeaponState weapon_state;
    FireResult fire;
    AbilityState abilities;
    std::uint64_t tick = 0;

    explicit Seat(Vec3 at) : start(at) {
        movement.position = start;
        input.move_x = 127;
        modifiers.run_speed = weapon_run_speed(movement_rules(), "raider");
        other = {start.x + 3.0, 0.0, start.z, 1.0, 0.42, 1.96};
        modifiers.obstacles = {&other, 1};
        weapon = &rules().weapons.find_weapon("raider");
        weapon_state = reset_weapon_state(*weapon);
        abilities.agent = Agent::vesper;
        abilities.active = true;
    }

    // Turns slowly and restarts every 4 s so the player stays in the area.
    void step_movement() {
        input.yaw = static_cast<std::uint16_t>(tick * 37);
        if (++tick % 512 == 0) {
            movement = MovementState{};
            movement.position = start;
        }
        benchmark::DoNotOptimize(step_player_input(movement_rules(), movement, input, map(), modifiers));
    }
    void step_weapon() {
        const TriggerInput trigger{.fire = true};
        const Vec3 eye{movement.position.x, movement.position.y + 1.6, movement.position.z};
        std::uint32_t seed = spread_seed(static_cast<std::uint32_t>(tick % 4294967295u) + 1);
        update_weapon(fire, weapon_state, *weapon, trigger, movement, eye, seed);
        benchmark::DoNotOptimize(fire);
    }
    void step_abilities_idle() {
        const DecodedInput decoded = decode_player_input(movement_rules(), input);
        const Vec3 eye{movement.position.x, movement.position.y + 1.6, movement.position.z};
        AbilityStepResult r = step_abilities(abilities, rules().abilities, static_cast<std::int64_t>(tick), AbilityKeys{},
                                             decoded, movement, movement.on_ground != 0, 1.0, 5.4, eye, nullptr);
        benchmark::DoNotOptimize(r);
    }
};

// The typical snapshot one tick on from its acknowledged baseline.
struct Snapshot {
    std::unique_ptr<qz::net::SnapshotRing> ring = std::make_unique<qz::net::SnapshotRing>();
    qz::net::ServerSnapshot snapshot = qz::test::SnapshotSampler::typical();
    std::vector<qz::net::GameEvent> events;
    std::uint64_t sequence = 41;

    Snapshot() {
        ring->store(40, snapshot);
        snapshot.tick += 3;
        snapshot.players[0].movement.position.x += 0.05;
        snapshot.players[0].movement.yaw += 0.01;
        snapshot.players[1].movement.position.z -= 0.04;
    }
    void encode_and_seal() {
        std::uint64_t written = 0;
        const qz::net::Bytes payload = qz::net::encode_server_snapshot(snapshot, 40, *ring, 0, events, written);
        const qz::net::Bytes datagram = qz::net::seal_datagram(
            qz::net::MessageKind::Snapshot, qz::net::PacketStamp{7, sequence++, 3}, payload, kKey);
        benchmark::DoNotOptimize(datagram.data());
    }
};

// The same seat's snapshot through the compact ring (encoded and stored in
// one call), its prepared session key and reused buffers: no allocation.
struct CompactSnapshot {
    std::unique_ptr<qz::net::CompactSnapshotRing> ring = std::make_unique<qz::net::CompactSnapshotRing>();
    qz::net::ServerSnapshot snapshot = qz::test::SnapshotSampler::typical();
    std::vector<qz::net::GameEvent> events;
    qz::net::MacKey key{kKey};
    qz::net::SnapshotPayloadBuffer payload;
    qz::net::DatagramBuffer datagram;
    std::uint64_t sequence = 41;

    CompactSnapshot() {
        ring->store(40, snapshot);
        snapshot.tick += 3;
        snapshot.players[0].movement.position.x += 0.05;
        snapshot.players[0].movement.yaw += 0.01;
        snapshot.players[1].movement.position.z -= 0.04;
    }
    void encode_and_seal() {
        std::uint64_t written = 0;
        // Alternating sequences keep the baseline under 40 in the ring.
        const qz::net::ByteView body = qz::net::encode_and_store_server_snapshot(
            snapshot, 41 + (sequence & 1), 40, *ring, 0, events, written, payload);
        const qz::net::ByteView sealed = qz::net::seal_datagram(
            qz::net::MessageKind::Snapshot, qz::net::PacketStamp{7, sequence++, 3}, body, key, datagram);
        benchmark::DoNotOptimize(sealed.data());
    }
};

Vec3 start_of(const benchmark::State& state) {
    return state.range(0) == 0 ? Vec3{29.5, 0.0, 29.5} : Vec3{0.65, 0.301, 0.15};
}

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "open floor" : "clutter"); }

void report_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs/tick"] = benchmark::Counter(static_cast<double>(qz::test::allocations() - before),
                                                       benchmark::Counter::kAvgIterations);
}

void BM_PlayerTickMovement(benchmark::State& state) {
    Seat seat(start_of(state));
    label(state);
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) seat.step_movement();
    report_allocations(state, before);
}
BENCHMARK(BM_PlayerTickMovement)->Arg(0)->Arg(1);

// Movement, weapon and abilities: the simulation's share.
void BM_PlayerTickSimulation(benchmark::State& state) {
    Seat seat(start_of(state));
    label(state);
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) {
        seat.step_abilities_idle();
        seat.step_movement();
        seat.step_weapon();
    }
    report_allocations(state, before);
}
BENCHMARK(BM_PlayerTickSimulation)->Arg(0)->Arg(1);

// range(0) (range(1) below): 0 the snapshot ring and a raw session key,
// allocating; 1 the compact ring, the prepared key and reused buffers.
template <typename Seal>
void run_encode_and_seal(benchmark::State& state) {
    Seal snapshot;
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) snapshot.encode_and_seal();
    report_allocations(state, before);
}

void BM_PlayerTickEncodeAndSeal(benchmark::State& state) {
    if (state.range(0) == 0) {
        run_encode_and_seal<Snapshot>(state);
    } else {
        run_encode_and_seal<CompactSnapshot>(state);
    }
}
BENCHMARK(BM_PlayerTickEncodeAndSeal)->Arg(0)->Arg(1);

template <typename Seal>
void run_tick(benchmark::State& state) {
    Seat seat(start_of(state));
    Seal snapshot;
    label(state);
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) {
        seat.step_abilities_idle();
        seat.step_movement();
        seat.step_weapon();
        snapshot.encode_and_seal();
    }
    report_allocations(state, before);
}

// The whole tick of one player: range(0) where, range(1) how it seals.
void BM_PlayerTick(benchmark::State& state) {
    if (state.range(1) == 0) {
        run_tick<Snapshot>(state);
    } else {
        run_tick<CompactSnapshot>(state);
    }
}
BENCHMARK(BM_PlayerTick)->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
