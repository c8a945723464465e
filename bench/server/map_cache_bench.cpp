// What the map cache adds around load_map_content: the whole load road of a
// committed sample map (its load task: verification, collision, the local
// scene lists with their checks and sight points) from the first request to
// the first room, and the tick-thread cost of a room request on a loaded map
// (manifest look-up, the mode, the room itself).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "net/duel/map_signals.h"
#include "server/map_cache.h"

namespace {

using qz::server::MapCache;

const std::filesystem::path kSource = QZ_SOURCE_DIR;

std::unique_ptr<MapCache> make_cache(std::ostringstream& lines) {
    qz::server::MapCacheSeams seams;
    seams.out = &lines;
    seams.err = &lines;
    return std::make_unique<MapCache>(kSource / "assets-local/server-maps", false, 6, false, "",
                                      kSource / "data/duels", kSource / "data/rulesets", seams);
}

void BM_SampleMapLoadToFirstRoom(benchmark::State& state, const char* map) {
    std::ostringstream lines;
    for (auto _ : state) {
        const std::unique_ptr<MapCache> cache = make_cache(lines);
        try {
            cache->create(map, "pvp");
        } catch (const qz::net::MapLoading&) {
        }
        cache->wait_for_load();
        benchmark::DoNotOptimize(cache->create(map, "pvp"));
    }
}
BENCHMARK_CAPTURE(BM_SampleMapLoadToFirstRoom, atrium, "atrium")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SampleMapLoadToFirstRoom, bonsai, "bonsai")->Unit(benchmark::kMillisecond);

void BM_RoomRequestOnALoadedMap(benchmark::State& state, const char* mode) {
    std::ostringstream lines;
    const std::unique_ptr<MapCache> cache = make_cache(lines);
    try {
        cache->create("atrium", mode);
    } catch (const qz::net::MapLoading&) {
    }
    cache->wait_for_load();
    cache->create("atrium", mode);  // collects the load and builds the duel rules
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache->create("atrium", mode));
    }
}
BENCHMARK_CAPTURE(BM_RoomRequestOnALoadedMap, practice, "pvp")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RoomRequestOnALoadedMap, duel, "duels")->Unit(benchmark::kMicrosecond);

}  // namespace
