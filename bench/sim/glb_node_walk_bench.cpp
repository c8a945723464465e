// The parts of the GLB node walk whose cost a model's shape decides rather
// than its size: coplanar stacking of many instances with equal tops (ns per
// box overlap test), and a walk of a node graph that reuses nodes with long
// names (ns per node visit, whatever the name length).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gltf/glb_reader.h"
#include "sim/collision/glb_node_walk.h"
#include "tools/mapgen/glb_builder.h"

namespace {

using namespace qz::sim;

CollisionMeshInstance plan_box(double x0, double z0, double x1, double z1) {
    CollisionMeshInstance instance;
    instance.name = "Tile";
    instance.world = identity_matrix;
    instance.min = {x0, -1, z0};
    instance.max = {x1, 0, z1};
    return instance;
}

// n instances on one spot: n (n - 1) / 2 tests, every one an overlap.
void BM_StackCoincidentInstances(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<CollisionMeshInstance> source(n, plan_box(0, 0, 1, 1));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CollisionMeshInstance> instances = source;
        state.ResumeTiming();
        stack_coplanar_instances(instances);
        benchmark::DoNotOptimize(instances.back().world[13]);
    }
    const double tests = static_cast<double>(n) * static_cast<double>(n - 1) / 2;
    // Seconds per test (printed with an SI prefix: "1.2n" is 1.2 ns).
    state.counters["per_test"] = benchmark::Counter(tests * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StackCoincidentInstances)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

// A floor of side x side unit tiles at one height, each touching its
// neighbours: the largest group that stays within the test cap.
void BM_StackTiledFloor(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    std::vector<CollisionMeshInstance> source;
    for (std::size_t x = 0; x < side; ++x) {
        for (std::size_t z = 0; z < side; ++z) {
            const auto fx = static_cast<double>(x);
            const auto fz = static_cast<double>(z);
            source.push_back(plan_box(fx, fz, fx + 1, fz + 1));
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CollisionMeshInstance> instances = source;
        state.ResumeTiming();
        stack_coplanar_instances(instances);
        benchmark::DoNotOptimize(instances.back().world[13]);
    }
}
BENCHMARK(BM_StackTiledFloor)->Arg(150)->Unit(benchmark::kMillisecond);

// A chain of `levels` nodes, each listing the next twice, with names of
// `name_bytes` holding '#' (every node starts a label): 2^levels leaf visits.
struct DoublingModel {
    qz::gltf::Asset asset;
    nlohmann::json document;
    std::size_t root = 0;
};

DoublingModel doubling_model(int levels, std::size_t name_bytes) {
    qz::mapgen::GlbBuilder builder;
    const std::vector<float> triangle = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    const auto mesh = builder.add_triangle_mesh("M", triangle, {});
    const auto named = [&](char c) { return std::string(name_bytes, c) + "#1"; };
    std::size_t top = builder.add_node({{"name", named('a')}, {"mesh", mesh}});
    for (int level = 0; level < levels; ++level) {
        top = builder.add_node({{"name", named(static_cast<char>('b' + level % 20))}, {"children", {top, top}}});
    }
    builder.set_scene({top});
    const std::string glb = builder.build();
    DoublingModel model;
    model.asset = qz::gltf::load_glb(qz::mapgen::as_bytes(glb)).asset;
    std::uint32_t length = 0;
    std::memcpy(&length, glb.data() + 12, 4);
    model.document = nlohmann::json::parse(glb.substr(20, length));
    model.root = top;
    return model;
}

void BM_WalkSharedNodesWithLongNames(benchmark::State& state) {
    const int levels = 14;
    const DoublingModel model = doubling_model(levels, static_cast<std::size_t>(state.range(0)));
    const NameSet none;
    DecorCollisionRules decor;
    decor.noCollisionBases = {std::string(static_cast<std::size_t>(state.range(0)), 'a')};
    for (auto _ : state) {
        GlbWalkContext context = make_glb_walk_context(model.asset, model.document, none, none, &decor);
        walk_collision_glb_node(context, model.root, std::string(), identity_matrix);
        benchmark::DoNotOptimize(context.instances.size());
    }
    const double visits = static_cast<double>((std::size_t{2} << levels) - 1);
    state.counters["visits"] = visits;
    state.counters["per_visit"] = benchmark::Counter(visits * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WalkSharedNodesWithLongNames)->Arg(16)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
