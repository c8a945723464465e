// Tick-thread costs of the server host's small services: the status reply
// build (at most once per tick), the status query check per datagram, an idle
// console poll per tick and a movement log push per diagnostics record.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/console_input.h"
#include "server/movement_log.h"
#include "server/status_query.h"

using namespace qz::server;

namespace {

// Status text with N rejected scenes offered (the builder keeps what fits).
void BM_StatusText(benchmark::State& state) {
    ServerSettings settings;
    std::vector<std::string> ids;
    for (int i = 0; i < state.range(0); ++i) ids.push_back("scene-" + std::to_string(i));
    std::vector<StatusScene> rejected;
    for (const std::string& id : ids) rejected.push_back({id, "atrium", "Spawn area is blocked by the map"});
    std::uint64_t tick = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = status_text(settings, StatusFigures{++tick, 3600, 200, rejected});
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusText)->Arg(0)->Arg(8)->Arg(10000);

// The check every 1,024-byte game datagram gets: a query, and a datagram
// that differs only in its last byte.
void BM_IsStatusQuery(benchmark::State& state) {
    auto datagram = status_query_datagram();
    if (state.range(0) != 0) datagram.back() = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(datagram.data());
        benchmark::DoNotOptimize(is_status_query(datagram));
    }
}
BENCHMARK(BM_IsStatusQuery)->Arg(0)->Arg(1);

// What each tick pays when nobody types: one poll of an empty pipe.
void BM_ConsolePollIdlePipe(benchmark::State& state) {
    int ends[2];
    if (::pipe(ends) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    ConsoleInput input(ends[0]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(input.poll());
    }
    ::close(ends[0]);
    ::close(ends[1]);
}
BENCHMARK(BM_ConsolePollIdlePipe);

// One push of a typical diagnostics record while the writer keeps up: pushes
// come in bursts of 256, and the timer stops while the writer drains a burst.
void BM_MovementLogPush(benchmark::State& state) {
    std::string folder = (std::filesystem::temp_directory_path() / "quorel-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    MovementLog::Options options;
    options.folder = std::filesystem::path(folder) / "movement-logs";
    auto log_holder = std::make_unique<MovementLog>(options);
    MovementLog& log = *log_holder;
    const std::string record =
        "{\"event\":\"summary\",\"inputGaps\":0,\"lateInputs\":2,\"rttMs\":31,\"seat\":1,\"session\":\"3fa2c9d1\"}";
    std::size_t in_burst = 0;
    for (auto _ : state) {
        std::string text = record;
        log.push(std::move(text));
        if (++in_burst == 256) {
            state.PauseTiming();
            while (log.queued() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            in_burst = 0;
            state.ResumeTiming();
        }
    }
    log_holder.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_MovementLogPush);

}  // namespace
