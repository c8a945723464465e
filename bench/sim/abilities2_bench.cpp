// Per-tick cost of the projectile abilities against a map-sized projectile
// world: a Nimbus in flight, a torch satchel and rocket in flight, and Prism
// orb placement where most candidates are hidden. Each benchmark reports the
// heap allocations it made per operation.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/abilities/ability_step.h"
#include "sim/abilities/nimbus.h"
#include "sim/abilities/torch.h"
#include "sim/abilities/vesper_prism.h"
#include "sim/collision/projectile_bvh.h"

namespace qz::sim {
namespace {

// Steps the nimbus, torch and prism code against one shared, seeded triangle world and reports
// time and heap allocations per iteration. The world is built on first use and kept, so each
// benchmark fetches it, and prepares its rules and buffers, before it takes the allocation count
// that the report subtracts. The flight loops relaunch as soon as a flight has ended. The prism
// loop instead walks a fixed list of victims and empties its orb list before each placement.
void quad(std::vector<ProjectileTriangle>& out, Vec3f a, Vec3f b, Vec3f c, Vec3f d) {
    out.push_back(ProjectileTriangle{a, b, c, 5, 0, 1});
    out.push_back(ProjectileTriangle{a, c, d, 5, 0, 1});
}

// A 120 m square map: a ground of 1 m tiles, 80 closed box buildings with
// roofs, and 6000 small props (crates, rubble) near the ground; about 28,000
// triangles, deterministic.
const ProjectileBvh& map_world() {
    // A function-local static, so the triangles are generated and the tree built once, on the
    // first call. Callers must make that call before they read the allocation count, or the build
    // would be charged to their loop.
    static const ProjectileBvh world = [] {
        std::vector<ProjectileTriangle> t;
        for (int x = -60; x < 60; ++x) {
            for (int z = -60; z < 60; ++z) {
                const auto fx = static_cast<float>(x);
                const auto fz = static_cast<float>(z);
                quad(t, {fx, 0, fz}, {fx, 0, fz + 1}, {fx + 1, 0, fz + 1}, {fx + 1, 0, fz});
            }
        }
        // One generator with a fixed seed feeds buildings and then props. Adding, removing or
        // reordering a draw shifts the values after it and gives a different map, which makes
        // results incomparable with earlier runs.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> pos(-55.0f, 55.0f);
        std::uniform_real_distribution<float> extent(2.0f, 8.0f);
        std::uniform_real_distribution<float> height(3.0f, 15.0f);
        for (int i = 0; i < 80; ++i) {
            const float x0 = pos(rng);
            const float z0 = pos(rng);
            const float x1 = x0 + extent(rng);
            const float z1 = z0 + extent(rng);
            const float h = height(rng);
            // Corners are listed counterclockwise as seen from outside, so face normals point out
            // of the building, and up for the roof and the ground tiles. For this wall, (0, h, 0)
            // cross (x1 - x0, h, 0) has a negative z.
            quad(t, {x0, 0, z0}, {x0, h, z0}, {x1, h, z0}, {x1, 0, z0});
            quad(t, {x0, 0, z1}, {x1, 0, z1}, {x1, h, z1}, {x0, h, z1});
            quad(t, {x0, 0, z0}, {x0, 0, z1}, {x0, h, z1}, {x0, h, z0});
            quad(t, {x1, 0, z0}, {x1, h, z0}, {x1, h, z1}, {x1, 0, z1});
            quad(t, {x0, h, z0}, {x0, h, z1}, {x1, h, z1}, {x1, h, z0});
        }
        std::uniform_real_distribution<float> size(-0.6f, 0.6f);
        std::uniform_real_distribution<float> low(0.0f, 2.5f);
        for (int i = 0; i < 6000; ++i) {
            // Braced initialisation evaluates its parts left to right, so the draws happen in a
            // fixed order here and in the triangle below. Ordinary call arguments would leave that
            // order to the compiler.
            const Vec3f a{pos(rng), low(rng), pos(rng)};
            auto near = [&] { return Vec3f{a.x + size(rng), a.y + size(rng), a.z + size(rng)}; };
            t.push_back(ProjectileTriangle{a, near(), near(), 5, 0, 2});
        }
        return build_projectile_bvh(t);
    }();
    return world;
}

void report_allocations(benchmark::State& state, std::size_t before) {
    // kAvgIterations divides the count by the iterations when the result is reported, so 50
    // allocations over 1000 iterations show as 0.05. Call this after the loop has ended.
    state.counters["allocs_per_op"] = benchmark::Counter(
        static_cast<double>(qz::test::allocations() - before),
        benchmark::Counter::kAvgIterations);
}

NimbusRules nimbus_rules() {
    NimbusRules r;
    r.commitTicks = 1;
    r.fuseTicks = 100000;
    r.lifeTicks = 2560;
    r.expandTicks = 64;
    r.telegraphTicks = 128;
    r.speed = 18.0;
    r.gravityScale = 0.25;
    r.arcDeg = 10.0;
    r.shiftUp = 0.1;
    r.shiftForward = 0.5;
    r.normalOffset = 0.3;
    r.bendGain = 3.0;
    r.bendCapDegPerSec = 120.0;
    r.radius = 4.5;
    return r;
}

void BM_NimbusFlight(benchmark::State& state) {
    const ProjectileBvh& world = map_world();
    const NimbusRules rules = nimbus_rules();
    const Vec3 eye{0.5, 1.6, 0.5};
    NimbusState nimbus;
    nimbus.charges = 0;
    std::int64_t tick = 0;
    double yaw = 0.0;
    std::int64_t flights = 0;
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) {
        // Phase 0 is taken to mean that nothing is in flight. Such an iteration performs two
        // steps, the throw and the ordinary step below, and the flights counter shows how often
        // that extra step entered the average.
        if (nimbus.phase == 0) {
            // A fresh throw each time the last one formed, turning around the map.
            yaw += 0.7;
            step_nimbus(nimbus, rules, true, tick++, true, true, eye, yaw, 0.1, 9.81, &world);
            ++flights;
        }
        step_nimbus(nimbus, rules, true, tick++, false, true, eye, yaw + 0.3, 0.05, 9.81, &world);
        benchmark::DoNotOptimize(nimbus);
    }
    report_allocations(state, before);
    state.counters["flights"] = static_cast<double>(flights);
}
BENCHMARK(BM_NimbusFlight);

TorchRules torch_rules() {
    TorchRules r;
    r.charges = 2;
    r.throwSpeed = 14.0;
    r.throwGravity = 9.81;
    r.throwArcDeg = 8.0;
    r.throwOffset = 0.8;
    r.throwInherit = 0.5;
    r.radius = 0.15;
    r.unequipDelay = 0.25;
    r.throttle = 0.3;
    r.armSeconds = 0.5;
    r.satchelLife = 100.0;
    r.blastRadius = 6.0;
    r.damageInner = 2.0;
    r.damageBase = 80.0;
    r.damageMin = 20.0;
    r.forceSeconds = 0.6;
    r.strength = 12.0;
    r.horizontal = 1.0;
    r.knockUp = 6.0;
    r.knockUpFadeHeight = 3.0;
    r.equipSeconds = 0.0;
    r.quickEquipSeconds = 0.0;
    r.ultSeconds = 10.0;
    r.fireSeconds = 0.2;
    r.afterFireSeconds = 0.4;
    r.timeoutSeconds = 1.0;
    r.ultStrength = 9.0;
    r.ultKnockUp = 3.0;
    r.ultForceSeconds = 1.0;
    r.rocketLife = 100.0;
    r.rocketInner = 1.0;
    r.rocketRadius = 5.0;
    r.rocketMax = 150.0;
    r.rocketMin = 30.0;
    r.runSpeed = 4.0;
    r.capsuleHalf = 0.9;
    r.capsuleRadius = 0.35;
    r.rocketSpeed = {RocketSpeedKey{0.0, 8.0, true, 0.0, 40.0},
                     RocketSpeedKey{0.5, 30.0, false, 10.0, 0.0},
                     RocketSpeedKey{2.0, 40.0, false, 0.0, 0.0}};
    return r;
}

// A torch projectile stepped through the map until it ends, then launched
// again at once from a fresh state, in a new direction, with `launch`.
template <typename InFlight>
void run_torch_flight(benchmark::State& state, const AbilityKeys& launch, double pitch, InFlight in_flight) {
    const ProjectileBvh& world = map_world();
    const TorchRules rules = torch_rules();
    TorchState torch;
    MovementState movement;
    movement.position = {0.5, 0.0, 0.5};
    const Vec3 eye = movement.position + Vec3{0.0, 1.6, 0.0};
    AbilityStepResult result;
    // Reserved before the count is taken. Clearing keeps the capacity, so up to 16 events and 4
    // blasts fit without a new allocation in the loop.
    result.events.reserve(16);
    result.blasts.reserve(4);
    std::int64_t tick = 0;
    double yaw = 0.0;
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) {
        if (!in_flight(torch)) {
            // A whole new state drops what the last flight left behind, so each launch starts from
            // the same condition and needs no waiting.
            torch = TorchState{};
            yaw += 0.9;
            result.events.clear();
            step_torch(torch, rules, tick++, launch, yaw, pitch, movement, eye, &world, result);
        }
        result.events.clear();
        result.blasts.clear();
        // Empty keys here keep the launch keys to one step per flight. If a launch failed to
        // satisfy in_flight, the loop would relaunch on each iteration and measure launches in
        // place of flight.
        step_torch(torch, rules, tick++, AbilityKeys{}, yaw, pitch, movement, eye, &world, result);
        benchmark::DoNotOptimize(torch);
    }
    report_allocations(state, before);
}

void BM_SatchelFlight(benchmark::State& state) {
    AbilityKeys press;
    press.key1_pressed = true;
    // A satchel that has stuck is still live but counts as ended, which keeps time spent attached
    // to a surface out of the measurement.
    run_torch_flight(state, press, 0.35, [](const TorchState& t) { return t.satchel_live && !t.stuck; });
}
BENCHMARK(BM_SatchelFlight);

void BM_RocketFlight(benchmark::State& state) {
    AbilityKeys fire;
    fire.key3_pressed = true;
    fire.fire_held = true;
    run_torch_flight(state, fire, 0.02, [](const TorchState& t) { return t.rocket_live; });
}
BENCHMARK(BM_RocketFlight);

// Victims inside or beside buildings, the killer's eye out in the open: most
// candidates are cut short by walls or hidden from the eye.
void BM_PlacePrismOrbBlocked(benchmark::State& state) {
    const ProjectileBvh& world = map_world();
    PrismRules rules;
    rules.orbSeconds = 4.0;
    rules.orbSize = 0.3;
    rules.orbMinMeters = 0.6;
    rules.orbMaxMeters = 2.5;
    rules.victimHeight = 1.0;
    rules.angleRange = 120.0;
    rules.extraAngles = static_cast<std::int32_t>(state.range(0));
    rules.angleInterval = 10.0;
    rules.centerProbability = 0.4;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> pos(-50.0, 50.0);
    std::vector<KillVictim> victims;
    for (int i = 0; i < 256; ++i) victims.push_back(KillVictim{2, pos(rng), 0.0, pos(rng)});
    const Vec3 eye{0.5, 1.6, 0.5};
    PrismState prism;
    prism.orbs.reserve(4);
    std::int64_t tick = 0;
    std::size_t next = 0;
    std::int64_t centred = 0;
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) {
        // Emptied so that earlier orbs do not pile up over the run and outgrow the four reserved
        // entries.
        prism.orbs.clear();
        const KillVictim& v = victims[next++ % victims.size()];
        const PrismOrb orb = place_prism_orb(prism, rules, tick++, v, eye, &world);
        // Exact comparison counts an orb only when it sits at the victim's own x and z. With 64
        // such orbs in 256 iterations, centred_share is 0.25.
        if (orb.x == v.x && orb.z == v.z) ++centred;
        benchmark::DoNotOptimize(orb);
    }
    report_allocations(state, before);
    state.counters["centred_share"] = benchmark::Counter(
        static_cast<double>(centred), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlacePrismOrbBlocked)->Arg(6)->Arg(24)->Arg(180);

}  // namespace
}  // namespace qz::sim
