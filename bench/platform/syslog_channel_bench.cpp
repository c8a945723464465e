// One log line through the debug channel's syslog client, against the C
// library's syslog(), with and without a log daemon reading:
//   BM_ChannelNoDaemon: no socket at the path (the client tries to connect
//     at most once a second, so a line costs a clock reading and a count).
//   BM_ChannelToDaemon: a datagram socket bound at the path and drained
//     outside the timing every 8 lines (a local datagram socket queues only
//     a few: "/proc/sys/net/unix/max_dgram_qlen", often 10).
//   BM_CLibrarySyslog: syslog() at debug priority to this machine's
//     "/dev/log"; where no daemon listens it opens a socket and fails to
//     connect for every line.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/syslog_channel.h"
#include "tests/support/temp_dir.h"

namespace {

using qz::platform::SyslogChannel;

constexpr const char* kLine = "[info] Duel round scene=sample-a deck=3/4\n";

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BM_ChannelNoDaemon(benchmark::State& state) {
    qz::test::TempDir dir;
    SyslogChannel channel((dir.path() / "log").string(), "bench", steady_ns);
    for (auto _ : state) channel.send(kLine);
}
BENCHMARK(BM_ChannelNoDaemon);

void BM_ChannelToDaemon(benchmark::State& state) {
    qz::test::TempDir dir;
    const std::string path = (dir.path() / "log").string();
    const int daemon = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (daemon < 0 || ::bind(daemon, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("no socket for the daemon");
        return;
    }
    SyslogChannel channel(path, "bench", steady_ns);
    char buffer[512];
    int sent = 0;
    for (auto _ : state) {
        channel.send(kLine);
        if (++sent == 8) {
            state.PauseTiming();
            while (::recv(daemon, buffer, sizeof buffer, 0) > 0) {
            }
            sent = 0;
            state.ResumeTiming();
        }
    }
    state.counters["dropped"] = static_cast<double>(channel.dropped());
    ::close(daemon);
}
BENCHMARK(BM_ChannelToDaemon);

void BM_CLibrarySyslog(benchmark::State& state) {
    state.SetLabel(std::filesystem::exists("/dev/log") ? "a daemon's socket at /dev/log" : "no /dev/log");
    for (auto _ : state) syslog(LOG_DEBUG, "%s", kLine);
}
BENCHMARK(BM_CLibrarySyslog);

}  // namespace

BENCHMARK_MAIN();
