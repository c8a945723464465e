// Per-tick weapon costs: a held automatic trigger through update_weapon, and
// aim_shot placing 16 pellets with retries. Both must not allocate; the
// "allocs" counter reports heap allocations per iteration.

// The counting operator new below pairs malloc with free; GCC cannot see that
// the replaced new and delete match once they are inlined into library code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <nlohmann/json.hpp>

#include "sim/weapons/aim_shot.h"
#include "sim/weapons/weapon_rules.h"
#include "sim/weapons/weapon_state.h"

namespace {

// Counts for the whole process, so the benchmarks below compare two readings instead of resetting
// it.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Replaces the global operator new for the whole binary, library code included. The default array
// and nothrow forms forward here and are counted too; over-aligned allocations use other overloads
// and are not.
void* operator new(std::size_t size) {
    // Relaxed is enough because only the total matters and no other memory is ordered by it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, but operator new must return a real pointer even for size 0,
    // hence the one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Both forms must end in free, because the memory came from malloc. Compilers may call the sized
// form, so leaving it to the library would split the pair.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using nlohmann::json;
using namespace qz::sim;

// Writes each key as [t, v, "Cubic", 0.5, 0.5], so {5, 2} becomes [5, 2, "Cubic", 0.5, 0.5].
json curve(std::initializer_list<std::pair<double, double>> keys) {
    json c = json::array();
    for (const auto& [t, v] : keys) c.push_back(json::array({t, v, "Cubic", 0.5, 0.5}));
    return c;
}

// Seven equal entries, the same count as the movement curves built in rifle().
json table(double v) { return json::array({v, v, v, v, v, v, v}); }

json pattern() {
    auto axis = [](json c) {
        return json{{"curve", std::move(c)}, {"state", table(1)}, {"adsMult", table(0.8)}, {"adsAdd", table(0.1)}};
    };
    // Nested braces turn into JSON objects here because each element is a pair that starts with a
    // string. Number rows go through table() and curve(), which build arrays explicitly.
    return {{"yawDir",
             {{"mult", table(1)}, {"increaseInterp", "Linear"}, {"recoveryInterp", "QuadraticEaseOut"},
              {"overInterp", "QuadraticEaseInEaseOut"}, {"baseChance", 0.2}, {"timeToSwitch", 0.1}, {"protected", 3}}},
            {"cam",
             {{"popPitch", nullptr}, {"popYaw", nullptr}, {"followPitch", 0.5}, {"followYaw", 0.5},
              {"pitchMinPop", 0}, {"pitchMaxPop", 1}, {"yawMinPop", 0}, {"yawMaxPop", 1}}},
            {"error", axis(curve({{0, 0.5}, {5, 2}, {10, 4}, {30, 6}}))},
            {"pitch", axis(curve({{0, 0}, {5, 3}, {10, 5}, {30, 6}}))},
            {"yaw", axis(curve({{0, 0}, {8, 1}, {30, 2}}))},
            {"recovery", curve({{0, 0.2}, {30, 0.6}})},
            {"errorPowers", table(0.5)},
            {"pitchDecay", {{"curve", curve({{0, 1}, {30, 2}})}, {"add", 0.5}, {"inc", 2}}},
            {"yawDecay", {{"curve", curve({{0, 1}, {30, 2}})}, {"add", 0.5}, {"inc", 2}}},
            {"incInterp", "QuadraticEaseOut"},
            {"recInterp", "QuadraticEaseIn"},
            {"recoveryEnabled", true},
            {"gunRecovery", 0.3},
            {"tapEff", 2},
            {"tapDeduct", 0.1}};
}

// Builds the definition from JSON through parse_weapon_definition, so a key that the parser
// requires has to be added here as well. Only the pellet and retry counts vary between callers.
WeaponDefinition rifle(int pellets, int retries) {
    json curves = json::array();
    // One set of seven curves serves both "move" and "tag".
    for (int i = 0; i < 7; ++i) curves.push_back(curve({{0, 0}, {0.5, 1}, {1, 3}}));
    const json movement = {{"move", curves}, {"tag", curves}, {"land", curve({{0, 1}, {0.4, 0}})},
                           {"decay", {{"curve", curve({{0, 1}})}, {"add", 2}, {"inc", 40}}},
                           {"tagMin", 0.3}, {"zoomed", nullptr}, {"walkDelay", 0.25}, {"runTrigger", 0.5}};
    // The magazine holds a million rounds so that a held trigger does not run dry early in a run.
    // Hip and zoomed fire share the same pattern.
    const json weapon = {
        {"id", "raider"}, {"baseRunSpeedMetersPerSecond", 5.4}, {"canFire", true},
        {"penetration", {{"stopping", 2}, {"power", 1}}}, {"viewmodelEquip", nullptr},
        {"magazineSize", 1000000}, {"reserveAmmo", 90}, {"reloadSeconds", 2}, {"fireRatePerSecond", 600},
        {"adsFireRatePerSecond", 600}, {"damageByDistance", nullptr}, {"hipFire", pattern()},
        {"zoomedFire", pattern()}, {"movementError", movement}, {"pelletsPerShot", pellets},
        {"pelletErrorRetries", retries}, {"ads", nullptr}, {"altFire", nullptr}};
    const json simulation = {{"ropeSpeedScale", 0.5}, {"walkSpeedEpsilon", 0.1}, {"scopeFovThreshold", 40},
                             {"pumpgunWallOffset", 0.3}};
    // The four movement modes differ only in maxSpeed; friction and accel are the same for each.
    auto mode = [](double m) { return json{{"maxSpeed", m}, {"friction", 1}, {"accel", 100}}; };
    const json upstream = {{"base", {{"maxSpeed", 6}, {"friction", 1}, {"accel", 1}}},
                           {"modes", {{"walk", mode(0.5)}, {"run", mode(1)}, {"air", mode(1.2)}, {"crouch", mode(0.4)}}}};
    return parse_weapon_definition(weapon, simulation, upstream);
}

// Each iteration is one tick on the same state, so whatever the held trigger builds up carries
// into the next one. The time per iteration is thus an average over ticks that fire and ticks that
// do not.
void BM_UpdateWeaponHeldTrigger(benchmark::State& bench) {
    const WeaponDefinition weapon = rifle(1, 0);
    WeaponState state = reset_weapon_state(weapon);
    MovementState movement;
    movement.velocity = {3, 0, 1};
    // Constant for the whole run: the trigger is never released, so no iteration measures a fresh
    // press after the first.
    const TriggerInput trigger{.fire = true};
    FireResult result;
    std::uint32_t room_tick = 1;
    std::int64_t shots = 0;
    // Taken after the weapon is parsed and the state reset, so JSON allocations are left out.
    // There is no warm-up call, so anything the first tick allocates is counted.
    const std::size_t before = g_allocations.load();
    for (auto _ : bench) {
        // A new seed per tick, starting from tick 1.
        std::uint32_t seed = spread_seed(room_tick++);
        update_weapon(result, state, weapon, trigger, movement, {0, 1.6, 0}, seed);
        shots += result.fired;
        benchmark::DoNotOptimize(result);
    }
    bench.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
    // Shots per tick. It shows how much of the measured time includes firing; a value near 0 would
    // mean the loop mostly timed an idle weapon.
    bench.counters["shots"] = benchmark::Counter(static_cast<double>(shots), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UpdateWeaponHeldTrigger);

void BM_AimShot16Pellets(benchmark::State& bench) {
    const int retries = static_cast<int>(bench.range(0));
    const WeaponDefinition weapon = rifle(16, retries);
    WeaponState state = reset_weapon_state(weapon);
    // Set by hand because update_weapon does not run here, so the shots are aimed with a movement
    // error in place.
    state.move_error = 2;
    const TriggerInput trigger{.fire = true};
    ShotRequest request;
    std::uint32_t seed = spread_seed(1);
    const std::size_t before = g_allocations.load();
    for (auto _ : bench) {
        // Yaw and pitch start from the same values in every iteration, so a change made to them
        // during one shot cannot drift into the next. The seed lives outside the loop and is not
        // reset.
        double yaw = 0.3;
        double pitch = 0.1;
        aim_shot(request, state, *weapon.model, trigger, yaw, pitch, {0, 1.6, 0}, 1.0 / 128, seed);
        // Advances the hip channel between shots. This update is inside the timed loop, so it is
        // part of the reported cost.
        state.hip_channel.update(weapon.model->hipFire, WeaponMoveState::Walk, false);
        benchmark::DoNotOptimize(request);
    }
    bench.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
// The arguments are the retry counts per pellet. With 0 as the base line, the other two show what
// retries add.
BENCHMARK(BM_AimShot16Pellets)->Arg(0)->Arg(5)->Arg(20);

}  // namespace
