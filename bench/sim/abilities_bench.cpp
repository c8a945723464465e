// step_abilities for each agent with nothing happening and with each ability
// in use, with the heap allocations per step. States are prepared so that
// every iteration takes the same path: held abilities step at one fixed tick,
// key presses restart from a copy of the prepared state.

#include <limits>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tests/support/allocation_counter.h"
#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/abilities/ability_step.h"
#include "sim/abilities/ability_view.h"

namespace {

using namespace qz::sim;

constexpr const char* kRules = R"json({"abilities": {
  "enabled": true,
  "gale": {
    "unlimited": false, "shardstorm": true, "shardstormWeapon": "shardstorm", "shardstormKnives": 5,
    "nimbus": {"commitSeconds": 0.25, "castBlockSeconds": 0.5, "fuseSeconds": 2, "expandSeconds": 0.5,
      "lifeSeconds": 15, "telegraphSeconds": 1, "maxCharges": 2, "speed": 20, "gravityScale": 0.3,
      "arcDeg": 10, "shiftUp": 0.1, "shiftForward": 0.5, "normalOffset": 0.2, "bendGain": 4,
      "bendCapDegPerSec": 180, "radius": 4.5, "expandCurve": [[0, 0], [1, 1]],
      "contractCurve": [[0, 1], [1, 0]]},
    "slipstream": {"enabled": true, "primingSeconds": 0.125, "primedSeconds": 0.5,
      "bonusSeconds": 0.25, "stateSeconds": 0.5, "forceSeconds": 0.25, "brakingStart": 0.75,
      "stopSeconds": 0.125, "baseSpeed": 12, "accel": 1280, "stopAccel": 640,
      "stopLateralDecel": 256, "minAngleToStopDeg": 45, "maxCharges": 2, "killsToRecharge": 2,
      "gain": 1, "speedCurve": [[0, 1], [0.5, 0.9], [1, 0.5]]},
    "liftoff": {"enabled": true, "recoverySeconds": 1, "startSeconds": 0.125, "endSeconds": 0.5,
      "groundSpeed": 11.5, "airSpeed": 7.5, "heightMeters": 2, "maxImpulse": 3,
      "horizontalForce": 12.8, "maxCharges": 2,
      "curve": {"midTime": 0.5, "midValue": 0.8, "startTangent": 1.5, "endTangent": 0.5}},
    "glide": {"enabled": true, "gravityScale": 0.25, "maxSpeedRatio": 1.2, "baseSpeed": 6,
      "maxDownwardSpeed": -2.5, "maxAcceleration": 20, "response": 4, "minimumFloorDistance": 1.5,
      "wallDisableSeconds": 0.5, "floorRayMeters": 10, "floorRayOffset": 0.1,
      "floorRayMinNormal": 0.7}
  },
  "volt": {"sprint": true, "slide": true, "unlimited": false, "sprintSpeed": 1.25,
    "unarmedRunSpeed": 6.8, "equipSeconds": 0.25, "unequipSeconds": 0.125, "slideSpeed": 10,
    "slideSeconds": 0.5, "slideMinSpeed": 4, "slideBufferSeconds": 0.125},
  "baron": {"sharpshot": true, "finale": true, "unlimited": false,
    "sharpshotWeapon": "sharpshot", "finaleWeapon": "finale"},
  "vesper": {"siphon": true, "vanish": true, "orbSeconds": 10, "orbSearchMeters": 30,
    "orbHeightMeters": 1.2, "siphonCharges": 2, "siphonHeal": 50, "siphonSeconds": 2,
    "losGraceSeconds": 0.25, "overhealMax": 50, "overhealSustainSeconds": 3,
    "overhealDecayPerSecond": 5, "vanishSeconds": 1.5, "vanishRecoverySeconds": 0.25,
    "vanishReleaseAfterSeconds": 0.5, "fastEquipRatio": 0.5, "gunBackSeconds": 0.3},
  "prism": {"focusSeconds": 4, "castSeconds": 0.5, "orbSeconds": 6, "orbHitRadius": 0.4,
    "orbSize": 0.3, "orbMinMeters": 0.5, "orbMaxMeters": 2.5, "victimHeight": 1.2,
    "angleRange": 60, "extraAngles": 3, "angleInterval": 15, "centerProbability": 0.5,
    "charges": 2, "killsToRecharge": 2},
  "torch": {"charges": 2, "throwSpeed": 18, "throwGravity": 15, "throwArcDeg": 8,
    "throwOffset": 0.6, "throwInherit": 0.5, "radius": 0.12, "unequipDelay": 0.5,
    "throttle": 0.25, "armSeconds": 0.5, "satchelLife": 8, "blastRadius": 5, "damageInner": 1.5,
    "damageBase": 60, "damageMin": 10, "forceSeconds": 0.6, "strength": 9, "horizontal": 1.2,
    "knockUp": 4, "knockUpFadeHeight": 3, "equipSeconds": 0.6, "quickEquipSeconds": 0.3,
    "ultSeconds": 10, "fireSeconds": 0.4, "afterFireSeconds": 0.3, "timeoutSeconds": 5,
    "ultStrength": 10, "ultKnockUp": 3, "ultForceSeconds": 0.8, "rocketLife": 4,
    "rocketInner": 1, "rocketRadius": 4, "rocketMax": 120, "rocketMin": 20, "runSpeed": 5.4,
    "capsuleHalf": 0.9, "capsuleRadius": 0.35,
    "rocketSpeed": [{"time": 0, "value": 10, "cubic": true, "arrive": 0, "leave": 0}]}
}})json";

const AbilityRules& rules() {
    static const AbilityRules parsed = parse_ability_rules(nlohmann::json::parse(kRules));
    return parsed;
}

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

AbilityStepResult step(Seat& s) {
    return step_abilities(s.state, rules(), kTick, s.keys, s.input, s.movement, s.movement.on_ground != 0,
                          s.floor, 5.4, s.movement.position, nullptr);
}

void report_allocations(benchmark::State& bench, std::size_t before) {
    const std::size_t allocations = qz::test::allocations() - before;
    bench.counters["allocs/step"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(bench.iterations()));
}

// The same prepared seat stepped over and over at one tick.
void run_held(benchmark::State& bench, Seat s) {
    const std::size_t before = qz::test::allocations();
    for (auto _ : bench) {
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
