// Faults around a real server while its rooms play: SIGTERM in the middle
// of duels, a map whose content fails verification, a curl that stalls and
// a curl that is missing. The server must leave complete record files, refuse
// what it cannot load with its message and go on, and never let a download
// hold up a tick.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "server/hex_id.h"
#include "tests/support/https_server.h"
#include "tests/support/lobby_server.h"
#include "tests/support/seat_fleet.h"
#include "tests/support/temp_dir.h"

namespace qz::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

LobbyCreate bot_room(std::string map = "atrium") {
    LobbyCreate create;
    create.map = std::move(map);
    create.mode = "duels";
    create.bot_rank = "skilled";
    create.freeze = 0;
    return create;
}

// Bot rooms with one scripted player each, all in.
void fill_rooms(LobbyServer& server, SeatFleet& fleet, const std::vector<net::Bytes16>& rooms) {
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        fleet.add(std::make_unique<UdpSeat>(server.game(), server.mint_ticket(rooms[i]), sample_bot_profile("skilled"),
                                            static_cast<std::uint32_t>(i + 1)));
    }
    fleet.start();
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        std::size_t in = 0;
        fleet.for_each([&](std::size_t, UdpSeat& seat) { in += seat.connected() && seat.record().snapshots > 0; });
        if (in == rooms.size()) return;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << in << " players in; " << server.process().err();
        std::this_thread::sleep_for(10ms);
    }
}

// The longest silence one player sees over `window`, measured afresh.
std::int64_t longest_silence(SeatFleet& fleet, std::size_t seat, std::chrono::milliseconds window) {
    fleet.with_seat(seat, [](UdpSeat& s) { s.record().max_gap_ns = 0; });
    std::this_thread::sleep_for(window);
    std::int64_t gap = 0;
    std::int64_t since_last = 0;
    fleet.with_seat(seat, [&](UdpSeat& s) {
        gap = s.record().max_gap_ns;
        since_last = monotonic_ns() - s.record().last_snapshot_ns;
    });
    return std::max(gap, since_last);
}

// A tick that waited for a download would silence every player for seconds
// (curl's limit is 40 s); on a busy machine a player may still miss a few
// ticks' snapshots.
constexpr std::int64_t kBlockedTickNs = 750'000'000;

// The running curl processes the server started.
std::size_t curl_children(pid_t parent) {
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && comm == "curl") ++count;
    }
    return count;
}

TEST(EndToEndFaults, SigtermInTheMiddleOfDuelsLeavesCompleteRecordFiles) {
    // Rounds that end at once and follow each other within a few ticks, in
    // many rooms: history lines are written nearly every tick.
    LobbyServerOptions options;
    options.result_seconds = 1.0 / 128;
    LobbyServer server(options);
    std::vector<net::Bytes16> rooms;
    for (int i = 0; i < 12; ++i) {
        LobbyCreate create = bot_room();
        create.time_limit = 0;
        const std::optional<net::Bytes16> room = server.create_room_id(create);
        ASSERT_TRUE(room.has_value()) << server.process().err();
        rooms.push_back(*room);
    }
    SeatFleet fleet(sample_collision(), 16);
    fill_rooms(server, fleet, rooms);
    std::this_thread::sleep_for(1'200ms);

    ASSERT_EQ(server.stop(), 0) << server.process().err();
    fleet.stop();

    // Every line whole and a JSON object (records() throws otherwise), and
    // each room's rounds without a gap: no line was lost or cut.
    std::vector<nlohmann::json> history;
    ASSERT_NO_THROW(history = server.records("duel-history.jsonl"));
    ASSERT_GT(history.size(), rooms.size());
    std::map<std::string, std::vector<std::uint64_t>> rounds;
    for (const nlohmann::json& line : history) {
        EXPECT_EQ(line.size(), 16u) << line;
        rounds[line.at("room").get<std::string>()].push_back(line.at("round").get<std::uint64_t>());
    }
    for (const net::Bytes16& room : rooms) {
        const std::vector<std::uint64_t>& played = rounds[server::hex_id(room)];
        ASSERT_FALSE(played.empty()) << server::hex_id(room);
        for (std::size_t i = 0; i < played.size(); ++i) EXPECT_EQ(played[i], i + 1) << server::hex_id(room);
    }
    std::vector<nlohmann::json> diagnostics;
    ASSERT_NO_THROW(diagnostics = server.movement_log_records());
    EXPECT_FALSE(diagnostics.empty());
    // No temporary file is left behind.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(server.path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
}

TEST(EndToEndFaults, AMapWhoseContentFailsVerificationIsRefusedAndTheServerGoesOn) {
    LobbyServerOptions options;
    // Content from a folder of the operator's (no downloads), with one byte
    // of bonsai's model changed.
    options.environment = {"QUOREL_UPSTREAM=assets-local/server-maps"};
    options.prepare = [](const ServerFolder& folder) {
        const fs::path model = folder.path() / "assets-local" / "server-maps" / "bonsai" / "bonsai.glb";
        std::fstream file(model, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(100);
        const char byte = static_cast<char>(file.get());
        file.seekp(100);
        file.put(static_cast<char>(byte ^ 0x5A));
    };
    LobbyServer server(options);

    const std::optional<LobbyReply> refused = server.create_room(bot_room("bonsai"));
    ASSERT_TRUE(refused.has_value()) << server.process().err();
    EXPECT_EQ(refused->kind, net::kind_byte(net::MessageKind::RoomCreated));
    EXPECT_EQ(refused->id(), net::Bytes16{});
    ASSERT_TRUE(server.query_status().has_value());
    EXPECT_TRUE(server.wait_for_error("Map load failed for bonsai: Missing or unverified map asset bonsai/bonsai.glb\n"))
        << server.process().err();

    // The server goes on: another map loads and its duel plays.
    const std::optional<net::Bytes16> room = server.create_room_id(bot_room());
    ASSERT_TRUE(room.has_value()) << server.process().err();
    SeatFleet fleet(sample_collision(), 1);
    fill_rooms(server, fleet, {*room});
    EXPECT_LT(longest_silence(fleet, 0, 500ms), kBlockedTickNs);
    // Asked again, the broken map is refused again.
    const std::optional<LobbyReply> again = server.create_room(bot_room("bonsai"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id(), net::Bytes16{});
    fleet.stop();
    EXPECT_EQ(server.stop(), 0) << server.process().err();
}

TEST(EndToEndFaults, AStalledCurlNeverBlocksATick) {
    // Scene lists from a local HTTPS server whose /stall/ answers send half
    // a file and then nothing; a missing file is a quick 404.
    TempDir served;
    auto https = std::make_unique<LocalHttpsServer>(served.path());
    LobbyServerOptions options;
    options.settings["duelSceneUrl"] = https->url("stall");
    LobbyServer server(options);

    // atrium loads while its remote list is missing (404), and plays.
    const std::optional<net::Bytes16> room = server.create_room_id(bot_room());
    ASSERT_TRUE(room.has_value()) << server.process().err();
    SeatFleet fleet(sample_collision(), 1);
    fill_rooms(server, fleet, {*room});

    // Now both lists exist and stall: a refresh of atrium's on the refresh
    // task, and bonsai's load on the load task.
    const std::string list = [] {
        std::ifstream in(fs::path(QZ_SOURCE_DIR) / "data" / "duels" / "atrium.json", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    served.write("atrium.json", list);
    served.write("bonsai.json", list);
    const auto stalled = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.lobby().refresh_scenes("atrium").has_value());
    EXPECT_FALSE(server.create_room(bot_room("bonsai"), 300ms).has_value()) << "bonsai still loads";
    for (int i = 0; i < 100 && curl_children(server.pid()) < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(curl_children(server.pid()), 2u) << "both downloads stall";

    EXPECT_LT(longest_silence(fleet, 0, 1'500ms), kBlockedTickNs);
    const std::optional<nlohmann::json> status = server.query_status(200ms);
    ASSERT_TRUE(status.has_value()) << "the status is answered at once";
    EXPECT_EQ(curl_children(server.pid()), 2u) << "still stalled";
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, 30s) << "curl's own limit did not end the stall";

    // The stalled transfers break off; the tasks end, bonsai loads from its
    // local list, and the server stops at once.
    https.reset();
    const std::optional<net::Bytes16> bonsai = server.create_room_id(bot_room("bonsai"), 10s);
    EXPECT_TRUE(bonsai.has_value()) << server.process().err();
    fleet.stop();
    EXPECT_EQ(server.stop(10s), 0) << server.process().err();
}

TEST(EndToEndFaults, AMissingCurlNeverBlocksATick) {
    // The server runs in a mount namespace of its own in which the system's
    // curl is hidden; that needs the right to make one (root here).
    if (::geteuid() != 0 || std::system("unshare --mount true 2>/dev/null") != 0) {
        GTEST_SKIP() << "cannot hide curl from the server here (no mount namespaces)";
    }
    LobbyServerOptions options;
    options.settings["duelSceneUrl"] = "https://127.0.0.1:9/scenes";
    options.prepare = [](const ServerFolder& folder) {
        // bonsai misses a content file, which the server downloads.
        fs::remove(folder.path() / "assets-local" / "server-maps" / "bonsai" / "bonsai.ropes.json");
        const fs::path real = folder.executable().string() + ".bin";
        fs::rename(folder.executable(), real);
        std::ofstream wrapper(folder.executable(), std::ios::binary);
        wrapper << "#!/bin/sh\n"
                   "exec unshare --mount sh -c 'mount --bind /dev/null /usr/bin/curl && test ! -x /usr/bin/curl "
                   "&& test ! -x /bin/curl && exec \"$0\" \"$@\"; exit 99' \""
                << real.string() << "\" \"$@\"\n";
        wrapper.close();
        fs::permissions(folder.executable(), fs::perms::owner_all);
    };
    LobbyServer server(options);

    // atrium has its content; its remote scene list cannot be fetched.
    const std::optional<net::Bytes16> room = server.create_room_id(bot_room());
    ASSERT_TRUE(room.has_value()) << server.process().err();
    SeatFleet fleet(sample_collision(), 1);
    fill_rooms(server, fleet, {*room});
    EXPECT_TRUE(server.lobby().refresh_scenes("atrium").has_value());

    // bonsai cannot be downloaded: refused with its message, the room plays on.
    const std::optional<LobbyReply> refused = server.create_room(bot_room("bonsai"));
    ASSERT_TRUE(refused.has_value()) << server.process().err();
    EXPECT_EQ(refused->id(), net::Bytes16{});
    EXPECT_TRUE(
        server.wait_for_error("Map load failed for bonsai: Could not download or verify bonsai/bonsai.ropes.json\n"))
        << server.process().err();
    EXPECT_LT(longest_silence(fleet, 0, 500ms), kBlockedTickNs);
    EXPECT_TRUE(server.query_status(200ms).has_value());
    fleet.stop();
    EXPECT_EQ(server.stop(), 0) << server.process().err();
}

}  // namespace
}  // namespace qz::test
