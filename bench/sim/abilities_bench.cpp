// step_abilities for each agent with nothing happening and with each ability
// in use, with the heap allocations per step. States are prepared so that
// every iteration takes the same path: held abilities step at one fixed tick,
// key presses restart from a copy of the prepared state.

#include <limits>

#include <benchmark/benchmark.h>

#include "tests/support/allocation_counter.h"
#include "tests/support/ability_rules_sample.h"
#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/abilities/ability_step.h"
#include "sim/abilities/ability_view.h"

namespace {

using namespace qz::sim;

// Times one call of step_abilities per iteration on a prepared seat, which bundles the ability
// state, movement, input and keys that the call takes. Most benchmarks alter a default seat and
// hand it to one of two loops: run_held keeps stepping the same seat, run_press steps a new copy
// each time. Start ticks are stored relative to one constant tick, so the age of a dash, sprint or
// slide does not change while the loop runs. Three others time after_move, key decoding and the
// view directly.
const AbilityRules& rules() { return qz::test::sample_ability_rules(); }

// Large enough that the start ticks below, such as kTick - 100, stay positive, and constant so
// that a state begun 10 ticks ago is still 10 ticks old on the last iteration.
constexpr std::int64_t kTick = 10'000;

struct Seat {
    AbilityState state;
    MovementState movement;
    DecodedInput input;
    AbilityKeys keys;
    double floor = std::numeric_limits<double>::infinity();
};

Seat seat(Agent agent) {
    Seat s;
    s.state.agent = agent;
    s.state.active = true;
    s.input.forward = 1.0;
    s.input.yaw = 0.7;
    s.movement.velocity = {3.0, 0.0, -4.0};
    return s;
}

// Takes the seat by reference, so changes made to its state carry over into the next call.
AbilityStepResult step(Seat& s) {
    return step_abilities(s.state, rules(), kTick, s.keys, s.input, s.movement, s.movement.on_ground != 0,
                          s.floor, 5.4, s.movement.position, nullptr);
}

void report_allocations(benchmark::State& bench, std::size_t before) {
    // Read before the counter entry is created, since inserting a key can itself allocate.
    const std::size_t allocations = qz::test::allocations() - before;
    bench.counters["allocs/step"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(bench.iterations()));
}

// The same prepared seat stepped over and over at one tick.
void run_held(benchmark::State& bench, Seat s) {
    const std::size_t before = qz::test::allocations();
    for (auto _ : bench) {
        // Nothing is reset between calls, so this suits seats whose state stays on the same path
        // when stepped again at the same tick. A state that moves on after one step belongs in
        // run_press.
        AbilityStepResult r = step(s);
        benchmark::DoNotOptimize(r);
    }
    report_allocations(bench, before);
}

// A key press from a fresh copy of the prepared seat each time; the copy
// is timed too (AbilityState has only empty lists here, so it allocates
// nothing).
void run_press(benchmark::State& bench, const Seat& prepared) {
    const std::size_t before = qz::test::allocations();
    for (auto _ : bench) {
        Seat s = prepared;
        AbilityStepResult r = step(s);
        benchmark::DoNotOptimize(r);
    }
    report_allocations(bench, before);
}

// The argument is cast straight to Agent, so the range 1 to 6 must match the enumerator values; an
// agent numbered 7 would need a wider range here and in BM_AbilityView.
void BM_Idle(benchmark::State& bench) { run_held(bench, seat(static_cast<Agent>(bench.range(0)))); }
BENCHMARK(BM_Idle)->DenseRange(1, 6)->ArgName("agent");

void BM_Inactive(benchmark::State& bench) {
    Seat s = seat(Agent::gale);
    s.state.active = false;
    run_held(bench, s);
}
BENCHMARK(BM_Inactive);

void BM_GaleLiftoffPress(benchmark::State& bench) {
    Seat s = seat(Agent::gale);
    s.state.liftoff_charges = 2;
    s.keys.key1_pressed = true;
    run_press(bench, s);
}
BENCHMARK(BM_GaleLiftoffPress);

void BM_GaleLift(benchmark::State& bench) {
    Seat s = seat(Agent::gale);
    s.state.liftoff_last_use = kTick - 30;  // inside the lift window
    run_held(bench, s);
}
BENCHMARK(BM_GaleLift);

void BM_GaleSlipstreamPrimePress(benchmark::State& bench) {
    Seat s = seat(Agent::gale);
    s.state.slipstream_charges = 2;
    s.keys.key2_pressed = true;
    run_press(bench, s);
}
BENCHMARK(BM_GaleSlipstreamPrimePress);

void BM_GaleDashPress(benchmark::State& bench) {
    Seat s = seat(Agent::gale);
    // The key is the same as in the prime press, but phase 2 has begun 3 ticks ago, so the phase
    // decides which path this press takes.
    s.state.slipstream_phase = 2;
    s.state.slipstream_phase_start = kTick - 3;
    s.keys.key2_pressed = true;
    run_press(bench, s);
}
BENCHMARK(BM_GaleDashPress);

void BM_GaleDashPush(benchmark::State& bench) {
    Seat s = seat(Agent::gale);
    s.state.slipstream_phase = 3;
    s.state.slipstream_phase_start = kTick - 10;
    s.state.dash_active = true;
    // Together with the z part this is a unit vector, as 0.36 + 0.64 = 1, so it gives a direction
    // without scaling a speed it multiplies.
    s.state.dash_dir_x = 0.6;
    s.state.dash_dir_z = -0.8;
    run_held(bench, s);
}
BENCHMARK(BM_GaleDashPush);

void BM_GaleDashBraking(benchmark::State& bench) {
    Seat s = seat(Agent::gale);
    s.state.slipstream_phase = 3;
    s.state.slipstream_phase_start = kTick - 25;
    s.state.dash_active = true;
    s.state.dash_brake_from = 0.75;
    s.state.dash_dir_x = 0.6;
    s.state.dash_dir_z = -0.8;
    run_held(bench, s);
}
BENCHMARK(BM_GaleDashBraking);

void BM_GaleGlide(benchmark::State& bench) {
    Seat s = seat(Agent::gale);
    s.movement.on_ground = 0;
    s.movement.velocity.y = -2.0;
    s.keys.glide_held = true;
    run_held(bench, s);
}
BENCHMARK(BM_GaleGlide);

void BM_GaleShardstormPress(benchmark::State& bench) {
    Seat s = seat(Agent::gale);
    s.keys.key3_pressed = true;
    run_press(bench, s);
}
BENCHMARK(BM_GaleShardstormPress);

void BM_GaleAfterMove(benchmark::State& bench) {
    Seat s = seat(Agent::gale);
    s.state.slipstream_phase = 3;
    s.state.slipstream_phase_start = kTick - 10;
    s.state.dash_active = true;
    s.state.dash_dir_z = -1.0;
    const Vec3 normal{0.0, 0.0, 1.0};
    for (auto _ : bench) {
        // Set back before each call, so a value written by the previous one cannot change the path
        // of the next. The dash runs along -z into a normal of +z, a head-on hit.
        s.state.dash_brake_from = -1.0;
        s.state.after_move(rules(), kTick, true, normal);
        benchmark::DoNotOptimize(s.state.dash_brake_from);
    }
}
BENCHMARK(BM_GaleAfterMove);

void BM_VoltOverclockPress(benchmark::State& bench) {
    Seat s = seat(Agent::volt);
    s.keys.key2_pressed = true;
    run_press(bench, s);
}
BENCHMARK(BM_VoltOverclockPress);

void BM_VoltSprint(benchmark::State& bench) {
    Seat s = seat(Agent::volt);
    s.state.sprinting = true;
    s.state.sprint_start = kTick - 100;
    run_held(bench, s);
}
BENCHMARK(BM_VoltSprint);

void BM_VoltSlide(benchmark::State& bench) {
    Seat s = seat(Agent::volt);
    s.state.slide_start = kTick - 10;
    s.state.slide_dir_x = 0.6;
    s.state.slide_dir_z = -0.8;
    run_held(bench, s);
}
BENCHMARK(BM_VoltSlide);

void BM_BaronRequest(benchmark::State& bench) {
    Seat s = seat(Agent::baron);
    // This press goes through run_held, so the same seat receives it again on each iteration
    // without being restored.
    s.keys.key1_pressed = true;
    run_held(bench, s);
}
BENCHMARK(BM_BaronRequest);

void BM_DecodeAbilityKeys(benchmark::State& bench) {
    std::uint32_t previous = 0;
    std::uint32_t current = 0x15;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(decode_ability_keys(current, previous));
        previous = current;
        // Walks through all 128 values of the seven bits before repeating, so the decoder sees
        // keys going down, staying down and coming up: 21 becomes 108, then 543 masked to 31.
        current = (current * 5u + 3u) & 0x7Fu;
    }
}
BENCHMARK(BM_DecodeAbilityKeys);

void BM_AbilityView(benchmark::State& bench) {
    const Seat s = seat(static_cast<Agent>(bench.range(0)));
    const std::size_t before = qz::test::allocations();
    for (auto _ : bench) benchmark::DoNotOptimize(ability_view(s.state, rules(), kTick));
    report_allocations(bench, before);
}
BENCHMARK(BM_AbilityView)->DenseRange(1, 6)->ArgName("agent");

}  // namespace
