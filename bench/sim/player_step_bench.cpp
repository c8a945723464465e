// One whole movement tick of a player on a map-like collision world.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "tests/support/allocation_counter.h"
#include "bench/sim/synthetic_map.h"
#include "sim/movement/player_step.h"

namespace {

using namespace qz::sim;

void run_ticks(benchmark::State& state, Vec3 start, std::uint32_t buttons, std::int8_t forward) {
    static const qz::net::MovementMap map = qz::bench::synthetic_map();
    static const MovementRules rules = embedded_movement_rules();
    MoveModifiers modifiers;
    modifiers.run_speed = weapon_run_speed(rules, "raider");
    const ObstacleCylinder other{start.x + 3.0, 0.0, start.z, 1.0, 0.42, 1.96};
    modifiers.obstacles = {&other, 1};
    MovementState s;
    s.position = start;
    PlayerInput in;
    in.move_x = forward;
    in.buttons = buttons;
    std::uint64_t tick = 0;
    const std::uint64_t allocations_before = qz::test::allocations();
    double lowest_feet = s.position.y;
    std::uint64_t grounded = 0;
    for (auto _ : state) {
        // Turn slowly and restart every 4 s so the player stays in the area.
        in.yaw = static_cast<std::uint16_t>(tick * 37);
        if (++tick % 512 == 0) {
            s = MovementState{};
            s.position = start;
        }
        benchmark::DoNotOptimize(step_player_input(rules, s, in, map, modifiers));
        lowest_feet = std::min(lowest_feet, s.position.y);
        grounded += s.on_ground;
    }
    state.counters["allocs"] = static_cast<double>(qz::test::allocations() - allocations_before);
    // Sanity of the scenario: the player must stay on the map's surfaces.
    state.counters["lowest_feet_y"] = lowest_feet;
    state.counters["on_ground"] = static_cast<double>(grounded) / static_cast<double>(tick);
}

void BM_StepPlayerRunOpen(benchmark::State& state) { run_ticks(state, {29.5, 0.0, 29.5}, 0, 127); }
BENCHMARK(BM_StepPlayerRunOpen);

void BM_StepPlayerRunClutter(benchmark::State& state) { run_ticks(state, {0.65, 0.301, 0.15}, 0, 127); }
BENCHMARK(BM_StepPlayerRunClutter);

void BM_StepPlayerJumping(benchmark::State& state) { run_ticks(state, {29.5, 0.0, 29.5}, kButtonJump, 127); }
BENCHMARK(BM_StepPlayerJumping);

void BM_StepPlayerStanding(benchmark::State& state) { run_ticks(state, {29.5, 0.0, 29.5}, 0, 0); }
BENCHMARK(BM_StepPlayerStanding);

// The same with a fixed count of ticks (the yaw's turn nine times over), for
// counting instructions: every build then runs the same moves.
constexpr int kTurnTicks = 16384;
BENCHMARK(BM_StepPlayerRunOpen)->Iterations(kTurnTicks);
BENCHMARK(BM_StepPlayerRunClutter)->Iterations(kTurnTicks);
BENCHMARK(BM_StepPlayerJumping)->Iterations(kTurnTicks);
BENCHMARK(BM_StepPlayerStanding)->Iterations(kTurnTicks);

}  // namespace
