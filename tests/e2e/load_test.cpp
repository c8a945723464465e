// Short versions of the load and hostile-traffic runs (the long ones are
// `quorel_e2e load` and `quorel_e2e hostile`): bot rooms on a real server,
// each with a scripted UDP player, played from this process.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "tests/support/core_split.h"
#include "tests/support/e2e_runs.h"

extern char** environ;

namespace qz::test {
namespace {

std::string lines_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

RoomLoadOptions short_load() {
    RoomLoadOptions options;
    options.rooms = 8;
    options.seconds = 2.0;
    options.freeze_ticks = 0;
    options.time_limit_ticks = 128;  // rounds end while the run lasts
    return options;
}

// A player that saw its snapshots stop for this long would be near its own
// time-out (640 ticks, 5 s), whatever the machine's load.
constexpr std::int64_t kTooSilentNs = 2'500'000'000;

TEST(EndToEndLoad, EveryPlayerOfManyBotRoomsPlaysOnItsSchedule) {
    const RoomLoadFigures figures = run_room_load(short_load());
    const std::string report = lines_of(describe(figures));
    EXPECT_EQ(figures.connected, 8u) << report;
    EXPECT_EQ(figures.closed, 0u) << report;
    EXPECT_EQ(figures.rooms_waiting, 0u) << report;
    EXPECT_EQ(figures.rooms_unanswered, 0u) << report;
    EXPECT_LT(figures.max_gap_ns, kTooSilentNs) << report;
    // One snapshot a tick for each player, give or take the edges.
    EXPECT_GT(figures.snapshots, figures.server_ticks * 8 / 2) << report;
    EXPECT_GT(figures.rounds, 0u) << report;
    EXPECT_GT(figures.lateness.samples, 0u) << report;
    ASSERT_TRUE(figures.profile_line.has_value()) << report;
    EXPECT_GT(figures.step_wall_us_per_room_tick, 0.0) << report;
    ASSERT_TRUE(figures.bytes_line.has_value()) << report;
    EXPECT_EQ(figures.exit_code, 0) << figures.server_err;
}

cpu_set_t affinity_of(pid_t thread) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    EXPECT_EQ(::sched_getaffinity(thread, sizeof cpus, &cpus), 0);
    return cpus;
}

TEST(EndToEndLoad, TheServerGetsACoreOfItsOwnAndThePlayersTheRestUntilTheSplitEnds) {
    const cpu_set_t original = affinity_of(0);
    if (CPU_COUNT(&original) < 2) GTEST_SKIP() << "one CPU: nothing to split";
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    pid_t server = 0;
    ASSERT_EQ(::posix_spawn(&server, sleep_path, nullptr, nullptr, argv, environ), 0);
    {
        const CoreSplit split(server);
        const int cpu = split.server_cpu();
        ASSERT_GE(cpu, 0);
        EXPECT_TRUE(CPU_ISSET(cpu, &original));
        const cpu_set_t server_cpus = affinity_of(server);
        EXPECT_EQ(CPU_COUNT(&server_cpus), 1);
        EXPECT_TRUE(CPU_ISSET(cpu, &server_cpus));
        EXPECT_EQ(split.other_cpus(), CPU_COUNT(&original) - 1);
        // This thread and one started now: every allowed CPU but the server's.
        cpu_set_t started{};
        std::thread([&started] { started = affinity_of(0); }).join();
        for (const cpu_set_t& mine : {affinity_of(0), started}) {
            EXPECT_FALSE(CPU_ISSET(cpu, &mine));
            EXPECT_EQ(CPU_COUNT(&mine), CPU_COUNT(&original) - 1);
        }
    }
    const cpu_set_t after = affinity_of(0);
    EXPECT_TRUE(CPU_EQUAL(&after, &original));
    ::kill(server, SIGKILL);
    int status = 0;
    ::waitpid(server, &status, 0);
}

TEST(EndToEndHostile, HostileTrafficAtBothPortsLeavesEverySessionPlaying) {
    HostileRunOptions options;
    options.load = short_load();
    options.load.seconds = 1.0;  // of play after the traffic
    options.datagrams = 20'000;
    options.rate = 10'000;
    const HostileRunFigures figures = run_hostile(options);
    const std::string report = lines_of(describe(figures));

    EXPECT_EQ(figures.counts.total_sent(), options.datagrams) << report;
    EXPECT_TRUE(figures.status_answered) << report;
    for (std::size_t k = 0; k < kHostileKindCount; ++k) {
        // Nothing hostile is answered but hellos, which any sender may
        // send: captured ones replayed, and the two-step kinds' own.
        const auto kind = static_cast<HostileKind>(k);
        EXPECT_EQ(figures.counts.answers[k], 0u) << hostile_kind_name(kind) << "\n" << report;
        if (kind != HostileKind::Replay && kind != HostileKind::ForgedJoin && kind != HostileKind::AdminForgedSecret) {
            EXPECT_EQ(figures.counts.cookies[k], 0u) << hostile_kind_name(kind) << "\n" << report;
        }
    }
    EXPECT_GT(figures.counts.sent[static_cast<std::size_t>(HostileKind::Replay)], 0u) << report;
    EXPECT_GT(figures.counts.sent[static_cast<std::size_t>(HostileKind::BadTag)], 0u) << report;
    EXPECT_GT(figures.counts.sent[static_cast<std::size_t>(HostileKind::ForgedJoin)], 0u) << report;
    EXPECT_GT(figures.counts.sent[static_cast<std::size_t>(HostileKind::AdminReplay)], 0u) << report;

    // Every legitimate session lived through it, never near its time-out.
    const RoomLoadFigures& load = figures.load;
    EXPECT_EQ(load.connected, 8u) << report;
    EXPECT_EQ(load.closed, 0u) << report;
    EXPECT_EQ(load.rooms_waiting, 0u) << report;
    EXPECT_EQ(load.rooms_unanswered, 0u) << report;
    EXPECT_LT(load.max_gap_ns, kTooSilentNs) << report;
    EXPECT_EQ(load.exit_code, 0) << load.server_err;
}

}  // namespace
}  // namespace qz::test
