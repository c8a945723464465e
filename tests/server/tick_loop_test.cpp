// TickLoop over real objects: a map cache on the sample content, a room
// registry, a game socket on 127.0.0.1 and a pipe as the console.
#include "server/tick_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "server/map_cache.h"
#include "server/stop_signal.h"
#include "server/tick_clock.h"

namespace qz::server {
namespace {

const std::filesystem::path kSource = QZ_SOURCE_DIR;

// The console: a pipe whose read end the loop polls.
struct ConsolePipe {
    int ends[2] = {-1, -1};
    ConsolePipe() {
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~ConsolePipe() {
        ::close(ends[0]);
        close_writer();
    }
    void close_writer() {
        if (ends[1] >= 0) ::close(ends[1]);
        ends[1] = -1;
    }
};

class TickLoopTest : public ::testing::Test {
protected:
    TickLoopTest() { game.bind_port(0, true); }
    ~TickLoopTest() override { g_stop_requested.store(false); }

    void type(std::string_view text) {
        ASSERT_EQ(::write(console.ends[1], text.data(), text.size()), ssize_t(text.size()));
    }

    // The lines written so far, from the given one on.
    std::vector<std::string> lines(std::size_t from = 0) const {
        std::vector<std::string> all;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    }

    ConsolePipe console;
    ServerSettings settings;
    MapCache maps{kSource / "assets-local/server-maps", false, 2, false, "", kSource / "data/duels",
                  kSource / "data/rulesets"};
    net::Rooms rooms{16, net::Bytes(), [](std::string_view, std::string_view) { return nullptr; }, 0, {}, {}, {}};
    net::UdpSocket game = net::UdpSocket::open();
    std::ostringstream out;
    TickLoop loop{TickLoop::Parts{settings, maps, rooms, game, nullptr, false}, ConsoleInput(console.ends[0]), out};
};

TEST_F(TickLoopTest, TheFirstTickIsTickZeroAndTheStatusCountsCompletedTicks) {
    type("status\n");
    ASSERT_TRUE(loop.run_tick());
    ASSERT_EQ(lines().size(), 1u);
    const nlohmann::json first = nlohmann::json::parse(lines()[0]);
    EXPECT_EQ(first["tick"], 0);
    EXPECT_EQ(first["uptimeSeconds"], 0);
    EXPECT_EQ(first["rooms"], 0);

    for (int i = 1; i < 128; ++i) ASSERT_TRUE(loop.run_tick());
    EXPECT_EQ(loop.completed(), 128u);
    type("status\n");
    ASSERT_TRUE(loop.run_tick());
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines()[1])["tick"], 128);
    // 128 ticks take one second of the schedule: tick 128 is due exactly
    // one second after the start, and never runs before it.
    EXPECT_EQ(loop.last_tick().deadline, loop.loop_start() + 1'000'000'000);
    EXPECT_GE(loop.last_tick().start, loop.last_tick().deadline);
}

TEST_F(TickLoopTest, AQueryOfATickIsAnsweredWithTheConsolesText) {
    net::UdpSocket peer = net::UdpSocket::open();
    peer.bind_port(0, true);
    const auto query = status_query_datagram();
    ASSERT_TRUE(peer.send({htonl(INADDR_LOOPBACK), game.local_port()}, query));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    type("status\n");
    ASSERT_TRUE(loop.run_tick());
    std::array<std::uint8_t, 1024> buffer;
    net::UdpEndpoint from;
    const net::UdpReceived reply = peer.receive(buffer, from);
    ASSERT_TRUE(reply.received);
    ASSERT_NE(reply.data, nullptr);
    EXPECT_EQ(std::string(reply.data, reply.data + reply.length), lines().at(0));
    // Between ticks the status is that of the next tick.
    EXPECT_EQ(nlohmann::json::parse(loop.status())["tick"], 1);
}

TEST_F(TickLoopTest, HelpUnknownAndStop) {
    type("help\nstatus please\n");
    ASSERT_TRUE(loop.run_tick());
    EXPECT_EQ(lines(), (std::vector<std::string>{"Commands: status, stop, help", "Unknown command. Type help."}));
    // "stop" ends the tick at once: the lines after it are not read out.
    type("stop\nhelp\n");
    EXPECT_FALSE(loop.run_tick());
    EXPECT_EQ(lines(2), std::vector<std::string>{});
}

TEST_F(TickLoopTest, RunEndsAtTheTopOfATickOnceTheStopFlagIsSet) {
    g_stop_requested.store(true);
    loop.run();
    EXPECT_EQ(loop.completed(), 0u);

    g_stop_requested.store(false);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_stop_requested.store(true);
    });
    loop.run();
    stopper.join();
    EXPECT_GE(loop.completed(), 5u);
    EXPECT_EQ(out.str(), "");
}

TEST_F(TickLoopTest, AnEndedConsoleLeavesTheLoopRunning) {
    console.close_writer();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.run_tick());
    EXPECT_EQ(loop.completed(), 3u);
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qz::server
