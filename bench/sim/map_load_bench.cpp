// Whole map load (load_map_collision: the movement collision and the
// projectile world from one reading of the sidecar and the model) of a
// generated map of about 1M triangles, each half alone, and
// filter_terrain_art on art that half overlaps the walk floors everywhere.
//
// The map comes from the test-map generator, compiled in here: it is free of
// GoogleTest, while the test-support library that holds it links it. The map
// writer under it (tools/mapgen) is part of the tree's libraries.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/collision/map_collision.h"
#include "sim/collision/movement_map_loader.h"
#include "sim/collision/projectile_collision.h"
#include "sim/collision/terrain_art_filter.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"

namespace {

using namespace qz::sim;

// Peak resident set since the last reset_peak_rss, in MiB (VmHWM).
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

double rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

// Hands freed heap back to the system, then resets VmHWM to the current
// resident set (writing "5" to clear_refs), so the next peak is this run's own.
void reset_peak_rss() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct GeneratedMap {
    qz::test::TempDir dir;
    qz::test::TestMapFiles files;
    std::uintmax_t bytes = 0;

    GeneratedMap() {
        qz::test::TestMapOptions options;
        options.blocks_x = 4;
        options.blocks_z = 4;
        options.walk_floor_cell = 0.25f;
        options.art_floor_cell = 0.5f;
        files = qz::test::write_test_map(dir.path(), options);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) bytes += entry.file_size();
    }
};

const GeneratedMap& generated_map() {
    static const GeneratedMap map;
    return map;
}

void BM_LoadGeneratedMap(benchmark::State& state) {
    const GeneratedMap& generated = generated_map();
    double peak = 0.0;
    std::size_t walk = 0;
    std::size_t projectile = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const double before = rss_mib();
        {
            qz::net::MovementMap map;
            load_map_collision(map, generated.files.sidecar, {}, true, true);
            walk = map.walk_bvh.triangles.size();
            projectile = map.projectile_bvh.triangles.size();
            benchmark::DoNotOptimize(map);
        }
        peak = std::max(peak, peak_rss_mib() - before);
    }
    state.counters["files_MB"] = static_cast<double>(generated.bytes) / 1e6;
    state.counters["input_tris"] = static_cast<double>(generated.files.walk_set_triangles + generated.files.art_triangles +
                                                       generated.files.projectile_set_triangles);
    state.counters["walk_tris"] = static_cast<double>(walk);
    state.counters["projectile_tris"] = static_cast<double>(projectile);
    state.counters["peak_extra_MiB"] = peak;
}
BENCHMARK(BM_LoadGeneratedMap)->Unit(benchmark::kMillisecond)->Iterations(3);

// The two halves of the load alone, each reading the sidecar and the model.
void BM_LoadMovementMap(benchmark::State& state) {
    const GeneratedMap& generated = generated_map();
    for (auto _ : state) {
        qz::net::MovementMap map;
        load_movement_map_with_art(map, generated.files.sidecar, {}, true);
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_LoadMovementMap)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadProjectileCollision(benchmark::State& state) {
    const GeneratedMap& generated = generated_map();
    for (auto _ : state) {
        ProjectileBvh bvh = load_projectile_collision(generated.files.sidecar, {});
        benchmark::DoNotOptimize(bvh);
    }
}
BENCHMARK(BM_LoadProjectileCollision)->Unit(benchmark::kMillisecond)->Iterations(3);

// A checkerboard of 1 m walk squares over 200 x 200 m (every other cell, with
// every eighth row of them a 20 degree ramp) under a full 1 m art grid
// 0.05 m above, shifted by half a cell: every art triangle is partly covered.
struct OverlapCase {
    std::vector<CollisionTriangle> walk;
    std::vector<CollisionTriangle> art;

    OverlapCase() {
        const float rise = static_cast<float>(std::tan(20.0 * 3.141592653589793 / 180.0));
        for (int i = 0; i < 200; ++i) {
            for (int k = 0; k < 200; ++k) {
                const float x = static_cast<float>(i) - 100.0f;
                const float z = static_cast<float>(k) - 100.0f;
                const float y1 = k % 8 == 0 ? rise : 0.0f;
                if ((i + k) % 2 == 0) {
                    walk.push_back({{x, 0, z}, {x + 1, y1, z}, {x + 1, y1, z + 1}});
                    walk.push_back({{x, 0, z}, {x + 1, y1, z + 1}, {x, 0, z + 1}});
                }
                const float ax = x + 0.5f;
                const float az = z + 0.5f;
                const float ay0 = 0.05f;
                const float ay1 = 0.05f + y1;
                art.push_back({{ax, ay0, az}, {ax + 1, ay1, az}, {ax + 1, ay1, az + 1}});
                art.push_back({{ax, ay0, az}, {ax + 1, ay1, az + 1}, {ax, ay0, az + 1}});
            }
        }
    }
};

void BM_FilterTerrainArtPartialOverlap(benchmark::State& state) {
    static const OverlapCase data;
    std::size_t out = 0;
    double peak = 0.0;
    for (auto _ : state) {
        reset_peak_rss();
        const double before = rss_mib();
        const auto merged = filter_terrain_art(data.walk, data.art, {}, {}, 0.35, 0.1);
        out = merged.size();
        benchmark::DoNotOptimize(merged.data());
        peak = std::max(peak, peak_rss_mib() - before);
    }
    state.counters["walk_tris"] = static_cast<double>(data.walk.size());
    state.counters["art_tris"] = static_cast<double>(data.art.size());
    state.counters["out_tris"] = static_cast<double>(out);
    state.counters["peak_extra_MiB"] = peak;
}
BENCHMARK(BM_FilterTerrainArtPartialOverlap)->Unit(benchmark::kMillisecond);

}  // namespace
