// Walk-collision build and query costs.

#include <benchmark/benchmark.h>

#include <random>

#include "bench/sim/synthetic_map.h"
#include "sim/movement/movement_rules.h"

namespace {

using qz::sim::Vec3;

// Measures building the walk-collision tree from random triangles, and floor, overlap and
// capsule-move queries against one synthetic map. The map and the movement rules are created on
// first use and then shared. Query benchmarks start each call from prepared positions and drop the
// result, so no call depends on where the previous one ended.
const qz::net::MovementMap& map() {
    static const qz::net::MovementMap m = qz::bench::synthetic_map();
    return m;
}

const qz::sim::MovementRules& rules() {
    static const qz::sim::MovementRules r = qz::sim::embedded_movement_rules();
    return r;
}

void BM_BuildCollisionBvh(benchmark::State& state) {
    const auto soup = qz::bench::random_soup(static_cast<std::size_t>(state.range(0)), 7);
    for (auto _ : state) {
        // The build consumes its input, so each iteration needs its own copy, and the time of that
        // copy is part of the result.
        auto copy = soup;
        benchmark::DoNotOptimize(qz::sim::build_collision_bvh(std::move(copy)));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Built once more outside the timed loop, just to read the tree's sizes for the counters.
    const auto bvh = qz::sim::build_collision_bvh(soup);
    state.counters["nodes"] = static_cast<double>(bvh.nodes.size());
    state.counters["stack_need"] = static_cast<double>(qz::sim::bvh_stack_need(bvh));
    state.counters["MB"] = static_cast<double>(bvh.triangles.size() * sizeof(qz::sim::CollisionTriangle) +
                                               bvh.order.size() * 4 +
                                               bvh.bounds.size() * sizeof(qz::sim::TriangleBounds) +
                                               bvh.nodes.size() * sizeof(qz::sim::CollisionBvhNode)) /
                           1e6;
}
BENCHMARK(BM_BuildCollisionBvh)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Points scattered over the whole map (cold caches) or within one 12 m area,
// as a room's players query from tick to tick.
std::vector<Vec3> query_points(std::size_t count, double height, double extent = 75.0) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> where(-extent, extent);
    std::vector<Vec3> points;
    for (std::size_t i = 0; i < count; ++i) points.push_back({where(rng), height, where(rng)});
    return points;
}

void BM_FloorDistance(benchmark::State& state) {
    const auto points = query_points(4096, 1.5, static_cast<double>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        // Masking with 4095 wraps the index because 4096 is a power of two; another point count
        // needs a matching mask.
        benchmark::DoNotOptimize(map().floor_distance(points[i++ & 4095], 10.0, 0.7));
    }
    state.counters["triangles"] = static_cast<double>(map().triangle_count());
}
BENCHMARK(BM_FloorDistance)->Arg(6)->Arg(75);

void BM_CapsuleOverlaps(benchmark::State& state) {
    // The lengths 0.42 and 0.56 passed below add up to 0.98, so a centre at 0.99 holds the capsule
    // 0.01 above height 0.
    const auto points = query_points(4096, 0.98 + 0.01, static_cast<double>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map().capsule_overlaps(points[i++ & 4095], 0.42, 0.56));
    }
}
BENCHMARK(BM_CapsuleOverlaps)->Arg(6)->Arg(75);

void BM_MoveCapsuleFlat(benchmark::State& state) {
    // An open lane, running at 6.75 m/s.
    const Vec3 c{29.3, 0.98 + 1e-4, 29.4};
    for (auto _ : state) {
        // One tick at 128 per second moves about 0.053 m. The new position is not fed back, so the
        // capsule stays in the open lane.
        benchmark::DoNotOptimize(map().move_capsule(c, {6.75 / 128.0, 0.0, 0.0}, rules().capsule, true));
    }
}
BENCHMARK(BM_MoveCapsuleFlat);

void BM_MoveCapsuleStepUp(benchmark::State& state) {
    // From a lane of the yard into the side of a 0.3 m crate: every call
    // steps up.
    const Vec3 c{-9.5 - 0.421, 0.98 + 1e-4, -9.35};
    for (auto _ : state) {
        // The start leaves a gap of 0.001 between a capsule of radius 0.42 and the crate side at x
        // = -9.5, so the 0.053 m move runs into it.
        benchmark::DoNotOptimize(map().move_capsule(c, {6.75 / 128.0, 0.0, 0.0}, rules().capsule, true));
    }
}
BENCHMARK(BM_MoveCapsuleStepUp);

void BM_MoveCapsuleDenseClutter(benchmark::State& state) {
    // On top of the crates, touching several at once.
    std::vector<Vec3> centers;
    // The 64 starts run diagonally from x = -4.85 to 3.34, at crate height 0.3 plus the same
    // standing height.
    for (int i = 0; i < 64; ++i) centers.push_back({-4.85 + 0.13 * i, 0.3 + 0.98 + 1e-4, -5.0 + 0.07 * i});
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            map().move_capsule(centers[i++ & 63], {0.03, -0.01, 0.04}, rules().capsule, true));
    }
}
BENCHMARK(BM_MoveCapsuleDenseClutter);

}  // namespace
