// Duel scene validation on a generated map of about 1M triangles (a list of
// 64 setups: open-floor areas, raised areas that are flattened, areas wider
// than a corridor that are shrunk, areas that are refused), and can_see with
// 12 active smokes, which a room runs twice per tick, also in the bot's form
// with its memo of the lines before.
//
// The map comes from the test-map generator, compiled in here: it is free of
// GoogleTest, while the test-support library that holds it links it.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/duel/duel_scene_lists.h"
#include "net/duel/line_of_sight.h"
#include "sim/collision/movement_map_loader.h"
#include "sim/collision/projectile_collision.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"

namespace {

using nlohmann::json;
using qz::net::MovementMap;
using qz::sim::MovementState;
using qz::sim::Vec3;
using L = qz::test::TestMapLayout;

struct GeneratedMap {
    MovementMap map;
    std::uint64_t triangles = 0;

    GeneratedMap() {
        const qz::test::TempDir dir;
        qz::test::TestMapOptions options;
        options.blocks_x = 4;
        options.blocks_z = 4;
        options.walk_floor_cell = 0.25f;
        options.art_floor_cell = 0.5f;
        const auto files = qz::test::write_test_map(dir.path(), options);
        qz::sim::load_movement_map_with_art(map, files.sidecar, {}, true);
        map.projectile_bvh = qz::sim::load_projectile_collision(files.sidecar, {});
        triangles = map.triangle_count() + map.projectile_bvh.triangles.size();
    }
};

const GeneratedMap& generated_map() {
    static const GeneratedMap map;
    return map;
}

json side(Vec3 min, Vec3 max) {
    return {{"spawn", {{"area", {{min.x, min.y, min.z}, {max.x, max.y, max.z}}}, {"yaw", {-1, 1}}}}};
}

// 64 setups over the 16 blocks, four kinds per block: open floor, raised
// 0.4 m (flattened), across the corridor (shrunk to half), over the kill box
// (refused after every fitting trial).
json scene_file() {
    json setups = json::array();
    for (int block = 0; block < 16; ++block) {
        const double ox = L::kBlockPitch * (block / 4);
        const double oz = L::kBlockPitch * (block % 4);
        const json defender = side({ox + 30, 0, oz - 14}, {ox + 32, 0, oz - 10});
        const std::array<json, 4> attackers = {
            side({ox + 20, 0, oz - 14}, {ox + 22, 0, oz - 10}),
            side({ox + 20, 0.4, oz - 14}, {ox + 22, 0.4, oz - 10}),
            side({ox + 10, 0, oz - 2.4}, {ox + 14, 0, oz + 2.4}),
            side({ox + 20, -20, oz - 14}, {ox + 22, -20, oz - 10}),
        };
        for (std::size_t kind = 0; kind < attackers.size(); ++kind) {
            // Appended piece by piece: g++ 12 warns falsely on a chain of + here.
            std::string id = "s";
            id += std::to_string(block);
            id += '-';
            id += std::to_string(kind);
            setups.push_back({{"id", id},
                              {"sides", {{"attacker", attackers[kind]}, {"defender", defender}}},
                              {"freezeSeconds", 3},
                              {"timeLimit", 40}});
        }
    }
    return {{"map", "atrium"}, {"revision", 1}, {"setups", setups}};
}

void BM_ValidateSceneList(benchmark::State& state) {
    const GeneratedMap& generated = generated_map();
    const json doc = scene_file();
    const auto rules = qz::sim::embedded_movement_rules();
    std::size_t accepted = 0;
    std::size_t refused = 0;
    for (auto _ : state) {
        refused = 0;
        const qz::net::DuelSceneList list =
            qz::net::build_scene_list(doc, "atrium", generated.map, &generated.map.projectile_bvh, rules,
                                      [&](std::string_view, std::string_view) { ++refused; });
        accepted = list.scenes.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["setups"] = 64;
    state.counters["accepted"] = static_cast<double>(accepted);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["map_tris"] = static_cast<double>(generated.triangles);
    // Seconds per setup (printed with an SI prefix: 250u is 250 microseconds).
    state.counters["s_per_setup"] =
        benchmark::Counter(64.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ValidateSceneList)->Unit(benchmark::kMillisecond);

// The whole load of one list: validation and the sight points.
void BM_SceneListFromJson(benchmark::State& state) {
    const GeneratedMap& generated = generated_map();
    const json doc = scene_file();
    const auto rules = qz::sim::embedded_movement_rules();
    for (auto _ : state) {
        const qz::net::DuelSceneList list = qz::net::scene_list_from_json(
            doc, "atrium", generated.map, rules, [](std::string_view, std::string_view) {});
        benchmark::DoNotOptimize(list);
    }
    // Seconds per setup (printed with an SI prefix: 250u is 250 microseconds).
    state.counters["s_per_setup"] =
        benchmark::Counter(64.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SceneListFromJson)->Unit(benchmark::kMillisecond);

// Twelve smokes around the line of sight, none of them on it.
std::vector<qz::net::SmokeSphere> twelve_smokes(double ox) {
    std::vector<qz::net::SmokeSphere> smokes;
    for (int i = 0; i < 12; ++i) {
        smokes.push_back({{ox + 20.0 + 1.5 * i, 1.5, (i % 2 == 0 ? -18.0 : -4.0)}, 2.5});
    }
    return smokes;
}

MovementState standing(double x, double z, double yaw) {
    MovementState s;
    s.position = {x, 0.0, z};
    s.yaw = yaw;
    return s;
}

void run_can_see(benchmark::State& state, const MovementState& viewer, const MovementState& target) {
    const GeneratedMap& generated = generated_map();
    const auto rules = qz::sim::embedded_movement_rules();
    const auto smokes = twelve_smokes(40.0);
    const qz::net::SightCone cone{90.0, 1.2};
    bool seen = false;
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) {
        seen = qz::net::can_see(&generated.map.projectile_bvh, rules, viewer, target, cone, smokes);
        benchmark::DoNotOptimize(seen);
    }
    state.counters["seen"] = seen ? 1 : 0;
    state.counters["allocs_per_call"] =
        static_cast<double>(qz::test::allocations() - before) / static_cast<double>(state.iterations());
}

// Across open floor in block (1, 0): the first point is seen.
void BM_CanSeeOpen(benchmark::State& state) {
    run_can_see(state, standing(60.0, -11.0, -1.5707963267948966), standing(75.0, -11.0, 0.0));
}
BENCHMARK(BM_CanSeeOpen);

// Through the corridor's two walls: all three points are tested and refused.
void BM_CanSeeBehindWalls(benchmark::State& state) {
    run_can_see(state, standing(60.0, -6.0, 3.141592653589793), standing(60.0, 6.0, 0.0));
}
BENCHMARK(BM_CanSeeBehindWalls);

// The bot's form, with its SightMemo: held still, every line and angle is the
// kept one; with the target creeping by one ulp a call, every line is walked
// again beside the memo's own upkeep.
void run_can_see_memo(benchmark::State& state, const MovementState& viewer, MovementState target) {
    const GeneratedMap& generated = generated_map();
    const auto rules = qz::sim::embedded_movement_rules();
    const auto smokes = twelve_smokes(40.0);
    const qz::net::SightCone cone{90.0, 1.2};
    const bool creep = state.range(0) != 0;
    qz::net::SightMemo memo;
    bool seen = false;
    for (auto _ : state) {
        if (creep) target.position.x = std::nextafter(target.position.x, 1e9);
        seen = qz::net::can_see(&generated.map.projectile_bvh, rules, viewer, target, cone, smokes, memo);
        benchmark::DoNotOptimize(seen);
    }
    state.counters["seen"] = seen ? 1 : 0;
}

void BM_CanSeeOpenMemo(benchmark::State& state) {
    run_can_see_memo(state, standing(60.0, -11.0, -1.5707963267948966), standing(75.0, -11.0, 0.0));
}
BENCHMARK(BM_CanSeeOpenMemo)->Arg(0)->Arg(1);

void BM_CanSeeBehindWallsMemo(benchmark::State& state) {
    run_can_see_memo(state, standing(60.0, -6.0, 3.141592653589793), standing(60.0, 6.0, 0.0));
}
BENCHMARK(BM_CanSeeBehindWallsMemo)->Arg(0)->Arg(1);

// Past the smokes only: with no geometry given, the smoke tests decide.
void BM_CanSeeSmokesOnly(benchmark::State& state) {
    const auto rules = qz::sim::embedded_movement_rules();
    const auto smokes = twelve_smokes(40.0);
    const MovementState viewer = standing(60.0, -11.0, -1.5707963267948966);
    const MovementState target = standing(75.0, -11.0, 0.0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qz::net::can_see(nullptr, rules, viewer, target, {90.0, 1.2}, smokes));
    }
}
BENCHMARK(BM_CanSeeSmokesOnly);

}  // namespace
