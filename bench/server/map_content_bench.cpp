// Verifying and loading a map's content through load_map_content, split into
// its parts: hashing every content file, the movement collision and the
// projectile collision; for a generated map of about 1M triangles and for
// the committed sample maps.
//
// The map comes from the test-map generator, compiled in here (it and the
// GLB writer are free of GoogleTest).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/content_manifest.h"
#include "server/map_content.h"
#include "sim/collision/movement_map_loader.h"
#include "sim/collision/projectile_collision.h"
#include "tests/server/map_fixture.cpp"
#include "tools/mapgen/glb_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"

namespace {

using namespace qz::server;

// The asset paths are relative to the folder the constructor writes, so the two are kept together:
// every load joins or passes them as a pair.
struct GeneratedContent {
    qz::test::TempDir dir;
    MapAssets assets;
    std::uint64_t bytes = 0;

    GeneratedContent() {
        qz::test::TestMapOptions options;
        options.blocks_x = 4;
        options.blocks_z = 4;
        options.walk_floor_cell = 0.25f;
        options.art_floor_cell = 0.5f;
        const nlohmann::json member = qz::test::write_map_content(dir.path(), options);
        // The manifest is built and searched under the same name; the two have to match, because
        // the result is dereferenced at once.
        assets = *map_assets(qz::test::manifest_of({{"atrium", member}}), "atrium");
        // Sums the same two lists that BM_GeneratedVerify hashes, so its bytes per second fit the
        // work done.
        for (const MapAsset& asset : assets.terrain) bytes += asset.size;
        for (const MapAsset& asset : assets.spawns) bytes += asset.size;
    }

    // Needs at least one terrain asset. The movement and projectile benchmarks both load from this
    // first one, so their times concern the same map.
    std::filesystem::path sidecar() const { return dir.path() / assets.terrain.front().path; }
};

// Built on the first call and then shared by the four generated benchmarks. Each calls it ahead of
// its timed loop, so writing the map is not measured; it is const because a change would carry
// over into the next benchmark.
const GeneratedContent& generated() {
    static const GeneratedContent content;
    return content;
}

void BM_GeneratedVerify(benchmark::State& state) {
    const GeneratedContent& content = generated();
    for (auto _ : state) {
        for (const MapAsset& asset : content.assets.terrain) verify_map_asset(content.dir.path(), asset);
        for (const MapAsset& asset : content.assets.spawns) verify_map_asset(content.dir.path(), asset);
    }
    // The total over all passes, which the library divides by the time. The counter below is for
    // one pass, in decimal megabytes: 5,000,000 bytes show as 5.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.bytes));
    state.counters["files_MB"] = static_cast<double>(content.bytes) / 1e6;
}
BENCHMARK(BM_GeneratedVerify)->Unit(benchmark::kMillisecond);

void BM_GeneratedMovementLoad(benchmark::State& state) {
    const GeneratedContent& content = generated();
    for (auto _ : state) {
        // A new map for each pass, so no load starts from an already filled one. Its destruction
        // at the end of the pass is timed too.
        qz::net::MovementMap map;
        qz::sim::load_movement_map_with_art(map, content.sidecar(), {}, true);
        benchmark::DoNotOptimize(map);
    }
}
// A fixed count stops the library from repeating a slow load until its minimum time is reached.
BENCHMARK(BM_GeneratedMovementLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GeneratedProjectileLoad(benchmark::State& state) {
    const GeneratedContent& content = generated();
    for (auto _ : state) {
        qz::sim::ProjectileBvh bvh = qz::sim::load_projectile_collision(content.sidecar(), {});
        benchmark::DoNotOptimize(bvh);
    }
}
BENCHMARK(BM_GeneratedProjectileLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole load_map_content, the figure the under-1-second goal is for.
void BM_GeneratedLoadMapContent(benchmark::State& state) {
    const GeneratedContent& content = generated();
    // Declared outside the loop because the map is gone after each pass; the counters show the
    // last pass.
    std::uint64_t triangles = 0;
    std::size_t projectile = 0;
    for (auto _ : state) {
        const qz::net::MovementMap map = load_map_content(content.dir.path(), content.assets, true);
        triangles = map.triangle_count();
        projectile = map.projectile_bvh.triangles.size();
        benchmark::DoNotOptimize(map);
    }
    state.counters["movement_tris"] = static_cast<double>(triangles);
    state.counters["projectile_tris"] = static_cast<double>(projectile);
}
BENCHMARK(BM_GeneratedLoadMapContent)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every playable map of the built-in manifest from the committed content.
void BM_SampleMapsLoadMapContent(benchmark::State& state) {
    const std::filesystem::path root = std::filesystem::path(QZ_SOURCE_DIR) / "assets-local/server-maps";
    const std::vector<std::string> maps = playable_maps();
    // With no maps the loop would time empty passes and report a figure that means nothing.
    if (maps.empty()) {
        state.SkipWithError("the built-in manifest lists no maps");
        return;
    }
    std::uint64_t triangles = 0;
    for (auto _ : state) {
        // Starts again on each pass, so the counter is one pass's sum: maps of 1,000 and 500
        // triangles give 1,500 however many passes run.
        triangles = 0;
        for (const std::string& name : maps) {
            const qz::net::MovementMap map = load_map_content(root, *map_assets(name), true);
            triangles += map.triangle_count();
        }
    }
    // The reported time covers the whole set, so divide by this for a mean: 30 ms over 3 maps is
    // 10 ms each.
    state.counters["maps"] = static_cast<double>(maps.size());
    state.counters["movement_tris"] = static_cast<double>(triangles);
}
BENCHMARK(BM_SampleMapsLoadMapContent)->Unit(benchmark::kMillisecond);

}  // namespace
