// The real quorel_server as an operator runs it: started on 127.0.0.1 with a
// system-chosen port, asked for its status, driven through its console and
// stopped by the console, SIGTERM or SIGINT; and refusing to start on bad
// settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/udp_socket.h"
#include "server/command_line.h"
#include "server/status_query.h"
#include "tests/server/process/server_process.h"

namespace qz::test {
namespace {

using namespace std::chrono_literals;

// Both prefixes end with the space before the number, because wait_for_port expects the digits
// right after its prefix.
constexpr std::string_view kServerReady = "Quorel server ready on UDP port ";
constexpr std::string_view kAdminReady = "Quorel room admin ready on UDP port ";
// Forty bytes long, a length the server accepts; the SecretLength row below shows that a nine-byte
// secret is refused.
const std::string kSecret = "a-lobby-secret-of-forty-bytes-0123456789";
const std::string kSecretVariable = "QUOREL_LOBBY_SECRET=" + kSecret;

std::string target(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One status query through the program's own client code.
nlohmann::json query(std::uint16_t port) {
    // The query runs inside the test process, so its output goes to string streams instead of the
    // terminal. The exit code is checked with EXPECT because ASSERT needs a function that returns
    // void. If the query printed nothing, the parse throws and the test fails there.
    std::ostringstream out, err;
    const int code = server::query_status(target(port), out, err);
    EXPECT_EQ(code, 0) << err.str();
    return nlohmann::json::parse(out.str());
}

TEST(ServerProcess, ReadyOnLoopbackAnswersTheQueryClientAndTheConsole) {
    ServerFolder folder;
    // Port 0 lets the system choose a free port, so tests can run side by side; the server takes
    // it only together with --loopback. The profile flag is there for the last check of this test.
    ServerProcess server(folder, {"--loopback", "--port", "0", "--profile-room-ticks"});
    // Waiting for the ready line also keeps the queries below from racing the server's start.
    const std::uint16_t port = server.wait_for_port(kServerReady);
    ASSERT_NE(port, 0);

    // The program's own query client, run as an operator would.
    const ProcessResult asked = run_server(folder, {"--query", target(port)});
    EXPECT_EQ(asked.code, 0) << asked.err;
    ASSERT_FALSE(asked.out.empty());
    EXPECT_EQ(asked.out.back(), '\n');
    // The client prints the reply as one JSON document followed by a line feed, so the whole
    // output parses as it stands.
    const nlohmann::json reply = nlohmann::json::parse(asked.out);
    EXPECT_EQ(reply["name"], "Quorel");
    EXPECT_EQ(reply["maxRooms"], 16);
    EXPECT_EQ(reply["rooms"], 0);
    EXPECT_EQ(reply["tickRate"], 128);
    EXPECT_EQ(reply["gameUdpVersion"], "QZ20");
    EXPECT_FALSE(reply.contains("rejectedScenes"));

    server.write_input("help\n");
    EXPECT_TRUE(server.wait_for_line("Commands: status, stop, help"));
    // The command arrives in two writes with a pause between them, so the console has to keep
    // "sta" until the line feed comes. The carriage return before the line feed must not count as
    // part of the command, or "status\r" would be unknown.
    server.write_input("sta");
    std::this_thread::sleep_for(50ms);
    server.write_input("tus\r\n");
    // The status reply is a JSON object on a single line, so an opening brace is enough to find it
    // and the line parses whole.
    const std::optional<std::string> status = server.wait_for_line("{");
    ASSERT_TRUE(status);
    EXPECT_EQ(nlohmann::json::parse(*status)["name"], "Quorel");
    // Commands are matched exactly: the trailing space makes this an unknown command, and the
    // server has to go on running for the next step.
    server.write_input("stop \n");
    EXPECT_TRUE(server.wait_for_line("Unknown command. Type help."));
    // Two lines in one write must be handled one after the other. "STOP" differs in case and is
    // unknown, "stop" then ends the server. As wait_for_line looks only at lines after the last
    // one it looked at, the second "Unknown command" found here is a new one.
    server.write_input("STOP\nstop\n");
    EXPECT_TRUE(server.wait_for_line("Unknown command. Type help."));
    // wait_exit also collects the remaining output, so the checks on err() and out() belong after
    // it; earlier they could miss late lines.
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(server.err(), "");
    // No session ever connected: the room-tick profile has nothing to print.
    EXPECT_EQ(server.out().find("Room tick profile"), std::string::npos);
}

TEST(ServerProcess, TicksAt128PerSecondOnItsSchedule) {
    ServerFolder folder;
    ServerProcess server(folder, {"--loopback", "--port", "0"});
    const std::uint16_t port = server.wait_for_port(kServerReady);

    // Each query is bracketed by two clock readings, because the moment at which the server read
    // its tick lies somewhere between them. The true time between both ticks is therefore at least
    // `shortest` and at most `longest`.
    const auto before_first = std::chrono::steady_clock::now();
    const nlohmann::json first = query(port);
    const auto after_first = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1200ms);
    const auto before_second = std::chrono::steady_clock::now();
    const nlohmann::json second = query(port);
    const auto after_second = std::chrono::steady_clock::now();

    const auto ticks = second["tick"].get<std::uint64_t>() - first["tick"].get<std::uint64_t>();
    const double longest = std::chrono::duration<double>(after_second - before_first).count();
    const double shortest = std::chrono::duration<double>(before_second - after_first).count();
    // Deadlines are absolute: never more ticks than the time allows; a
    // stalled tick is caught up at once, so never many fewer either.
    EXPECT_LE(static_cast<double>(ticks), longest * 128.0 + 2.0);
    // The slack of 64 ticks is half a second at 128 per second. With `shortest` at 1.2 s the bound
    // is 153.6 - 64 = 89.6, so 90 ticks are enough, while a server that drops the ticks of a long
    // stall falls below it.
    EXPECT_GE(static_cast<double>(ticks), shortest * 128.0 - 64.0);
    // The uptime is read in whole seconds; the sleep of 1.2 s alone brings it to at least 1.
    EXPECT_GE(second["uptimeSeconds"].get<std::int64_t>(), 1);
    // One second is added because the uptime leaves out the begun second: at a reported 1 the
    // server may have run for nearly 2 s, which allows up to 256 ticks.
    EXPECT_LE(second["tick"].get<std::uint64_t>(),
              static_cast<std::uint64_t>(second["uptimeSeconds"].get<std::int64_t>() + 1) * 128);

    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

// The parameter is the number of the signal sent to the child.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsAnOrderlyRunWithExitCodeZero) {
    ServerFolder folder;
    // With a lobby secret in its environment the server opens the room admin port as well, so this
    // run has two sockets to close when the signal comes.
    ServerProcess server(folder, {"--port", "0", "--loopback"}, {kSecretVariable});
    // The admin line has to be awaited first, as the server prints it before the game line. Lines
    // already looked at are not searched again, so the other order would skip it and run into the
    // time-out.
    const std::uint16_t admin = server.wait_for_port(kAdminReady);
    const std::uint16_t game = server.wait_for_port(kServerReady);
    EXPECT_NE(admin, 0);
    EXPECT_NE(game, 0);
    EXPECT_NE(admin, game);
    EXPECT_EQ(query(game)["rooms"], 0);

    server.send_signal(GetParam());
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(server.err(), "");
    // Standard error was just found empty, so searching standard output covers everything the
    // child printed.
    EXPECT_EQ(server.out().find(kSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignal, ::testing::Values(SIGTERM, SIGINT));

TEST(ServerProcess, KeepsServingWhenTheConsoleInputEnds) {
    ServerFolder folder;
    ServerProcess server(folder, {"--loopback", "--port", "0"});
    const std::uint16_t port = server.wait_for_port(kServerReady);
    // The child now reads end of input, as it would when started without a console. The pause
    // gives it time to notice before the query checks that it still answers.
    server.close_input();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(query(port)["tickRate"], 128);
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    // The comparison covers the entire output: neither the end of the input nor the signal may add
    // a line.
    EXPECT_EQ(server.out(), std::string(kServerReady) + std::to_string(port) + "\n");
}

// One row of the table of refused starts. The name becomes part of the test's name, so it must be
// unique and made of letters and digits.
struct StartFailure {
    const char* name;
    std::string settings;                   // the settings file; empty: none
    std::vector<std::string> environment;
    std::vector<std::string> arguments;
    std::string message;                    // standard error, less its LF
};

class StartUpFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(StartUpFailure, PrintsItsMessageAndExitsWithOne) {
    const StartFailure& failure = GetParam();
    ServerFolder folder;
    // An empty text means that no settings file exists at all, which is a different case from an
    // empty file.
    if (!failure.settings.empty()) folder.write_settings(failure.settings);
    const ProcessResult result = run_server(folder, failure.arguments, failure.environment);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, failure.message + "\n");
    // Nothing on standard output means that the server gave up before it announced any port.
    EXPECT_EQ(result.out, "");
}

// Other tests start a server with exactly these arguments, so in the rows that use them the
// settings or the environment must be what is refused.
const std::vector<std::string> kLoopback{"--loopback", "--port", "0"};

// Several rows sit just outside a limit: capacity 65 against 64, port 65536 against 65535.
// ArenaCapacity gives no secret either, yet expects the capacity message, so that check has to
// come before the one for the secret. An empty QUOREL_ADMIN_PORT is an error, not the same as an
// unset one. The last row passes no arguments, which leaves SERVER_PORT to supply the port.
INSTANTIATE_TEST_SUITE_P(
    Table, StartUpFailure,
    ::testing::Values(
        StartFailure{"RoomLimit", R"({"maxRooms": 0})", {}, kLoopback, "maxRooms must be an integer from 1 to 1024"},
        StartFailure{"Name", R"({"name": ""})", {}, kLoopback, "name must contain 1 to 80 UTF-8 bytes"},
        StartFailure{"SceneUrl", R"({"duelSceneUrl": "http://scenes.example/"})", {}, kLoopback,
                     "duelSceneUrl must name an HTTPS directory"},
        StartFailure{"SecretFile", R"({"lobbySecretFile": "missing-secret"})", {}, kLoopback,
                     "Could not read lobby secret file"},
        StartFailure{"ArenaWithoutSecret", R"({"arena": {"map": "atrium"}})", {}, kLoopback,
                     "The arena needs a lobby secret"},
        StartFailure{"ArenaCapacity", R"({"arena": {"map": "atrium", "capacity": 65}})", {}, kLoopback,
                     "arena.capacity must be 2 to 64"},
        StartFailure{"SecretLength", "", {"QUOREL_LOBBY_SECRET=too-short"}, kLoopback, "Invalid lobby secret length"},
        StartFailure{"EmptyAdminPort", "", {kSecretVariable, "QUOREL_ADMIN_PORT="}, kLoopback,
                     std::string(server::kPortErrorText)},
        StartFailure{"AdminPortRange", "", {kSecretVariable, "QUOREL_ADMIN_PORT=65536"}, kLoopback,
                     std::string(server::kPortErrorText)},
        StartFailure{"ArenaWithDrafts", R"({"arena": {"map": "atrium"}})", {kSecretVariable},
                     {"--loopback", "--port", "0", "--dev-duel-drafts"}, "Arena servers cannot use draft scenes"},
        StartFailure{"ArenaOnAnUnknownMap", R"({"arena": {"map": "nowhere"}})", {kSecretVariable}, kLoopback,
                     "Arena needs playable approved scenes and map content for nowhere"},
        StartFailure{"Usage", "", {}, {"--loopback", "--verbose"}, std::string(server::kUsageText)},
        StartFailure{"PortZeroNeedsLoopback", "", {}, {"--port", "0"}, std::string(server::kPortErrorText)},
        StartFailure{"ServerPortVariable", "", {"SERVER_PORT=70000"}, {}, std::string(server::kPortErrorText)}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST(ServerProcess, PreparesTheArenaBeforeItsSockets) {
    ServerFolder folder;
    // The settings must be in place before the child starts.
    folder.write_settings(R"({"arena": {"map": "atrium", "capacity": 4}})");
    ServerProcess server(folder, kLoopback, {kSecretVariable});
    // Waiting in this sequence proves the order of the lines: had a port line come before the
    // arena line, this wait would have passed over it and the later wait for it would fail.
    const std::optional<std::string> arena = server.wait_for_line("Quorel arena ready on ");
    ASSERT_TRUE(arena) << server.err();
    EXPECT_EQ(*arena, "Quorel arena ready on atrium for up to 4 players");
    // The admin port itself is not needed here; the call checks that its line comes between the
    // other two.
    server.wait_for_port(kAdminReady);
    const std::uint16_t game = server.wait_for_port(kServerReady);
    EXPECT_EQ(query(game)["tickRate"], 128);
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(server.err(), "");
}

TEST(ServerProcess, RefusesAGamePortThatIsTaken) {
    net::UdpSocket taken = net::UdpSocket::open();
    // Binding to port 0 picks a free port, which local_port() then reads back. The socket stays
    // open until the test ends, so the port is still taken while the server tries it.
    taken.bind_port(0, true);
    const std::uint16_t port = taken.local_port();
    ServerFolder folder;
    const ProcessResult result = run_server(folder, {"--loopback", "--port", std::to_string(port)});
    EXPECT_EQ(result.code, 1);
    // Only the start is compared, since the text after "failed: " is the system's own reason and
    // can differ between machines.
    EXPECT_TRUE(result.err.starts_with("UDP bind on port " + std::to_string(port) + " failed: ")) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(ServerProcess, NeverPrintsTheLobbySecret) {
    ServerFolder folder;
    // A secret file that is too short: the message names the problem, not
    // the bytes.
    const std::string short_secret = "short-secret-bytes";
    folder.write("secret.txt", short_secret);
    folder.write_settings(R"({"lobbySecretFile": "secret.txt"})");
    // A valid secret is in the environment too, but the bad file still stops the start instead of
    // being passed over.
    const ProcessResult result = run_server(folder, kLoopback, {kSecretVariable});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Invalid lobby secret file length\n");
    EXPECT_EQ(result.err.find(short_secret), std::string::npos);
    EXPECT_EQ(result.err.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace qz::test
