/*
 * Pins down how the arguments and SERVER_PORT become a port, a set of switches or a query, and how
 * failures reach the user. The tests go from the inside out: the port text alone, then the parsed
 * command line, then run_main with a serve function that records its calls instead of opening a
 * server. The parsing functions throw std::runtime_error, and run_main turns that into one line on
 * the error stream and exit code 1.
 */
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/expect_error.h"

namespace qz::server {
namespace {

// A std::string, so that tests can append the newline run_main prints after the message.
const std::string kUsage(kUsageText);
const std::string kPort(kPortErrorText);

// An omitted env stands for an unset SERVER_PORT.
CommandLine parse(std::vector<std::string_view> arguments, std::optional<std::string_view> env = std::nullopt) {
    return parse_command_line(arguments, env);
}

struct PortCase {
    const char* text;
    bool allow_zero;
    int expected;  // -1: refused
};

TEST(ParseUdpPort, DigitsOnlyWithinSixteenBitsAndZeroOnlyWhenAllowed) {
    // The large numbers probe overflow: 4294967296 is 2^32 and would wrap to 0 in 32 bits, and the
    // longest text does not fit in 64 bits either. Leading zeros are plain decimal, so 00080 is
    // 80, and 000 counts as zero and needs allow_zero.
    const std::vector<PortCase> cases = {
        {"7000", false, 7000},     {"1", false, 1},           {"65535", false, 65535},
        {"65536", false, -1},      {"0", false, -1},          {"0", true, 0},
        {"00080", false, 80},      {"000", true, 0},          {"99999", false, -1},
        {"4294967295", false, -1}, {"4294967296", false, -1}, {"99999999999999999999999", false, -1},
        {"", false, -1},           {"-1", false, -1},         {"+80", false, -1},
        {" 80", false, -1},        {"80 ", false, -1},        {"0x50", false, -1},
        {"8a", false, -1},         {"abc", true, -1},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        if (c.expected < 0) {
            EXPECT_THROW_MESSAGE(parse_udp_port(c.text, c.allow_zero), std::runtime_error, kPort);
        } else {
            EXPECT_EQ(parse_udp_port(c.text, c.allow_zero), c.expected);
        }
    }
}

TEST(ParseCommandLine, NoArgumentsServeOnPort7000WithEverySwitchOff) {
    const CommandLine line = parse({});
    EXPECT_EQ(line.action, CommandLine::Action::Serve);
    EXPECT_EQ(line.port, 7000);
    EXPECT_FALSE(line.loopback);
    EXPECT_FALSE(line.profileRoomTicks);
    EXPECT_FALSE(line.devDuelDrafts);
}

TEST(ParseCommandLine, SwitchesSetTheirFlagsAndMayRepeat) {
    const CommandLine line =
        parse({"--dev-duel-drafts", "--loopback", "--profile-room-ticks", "--loopback", "--dev-duel-drafts"});
    // Two of the switches come twice and stay on: a switch sets its flag and does not toggle it.
    EXPECT_TRUE(line.loopback);
    EXPECT_TRUE(line.profileRoomTicks);
    EXPECT_TRUE(line.devDuelDrafts);
}

struct ServeCase {
    std::vector<std::string_view> arguments;
    std::optional<std::string_view> env;
    int port;               // -1 usage error, -2 port error
};

TEST(ParseCommandLine, PortRulesTable) {
    // Port 0 depends on --loopback wherever that stands, so the check has to wait until the whole
    // line is read. The last --port wins, and once one is given SERVER_PORT has no say, which is
    // why 9200 beside junk is accepted. A missing value is a usage error, an empty one a port
    // error.
    const std::vector<ServeCase> cases = {
        {{"--port", "8123"}, std::nullopt, 8123},
        {{"--port", "8123", "--port", "9000"}, std::nullopt, 9000},
        {{"--port", "00080"}, std::nullopt, 80},
        {{"--port", "4294967296"}, std::nullopt, -2},
        {{"--port", "99999"}, std::nullopt, -2},
        {{"--port", "0"}, std::nullopt, -2},
        {{"--port", "0", "--loopback"}, std::nullopt, 0},
        {{"--loopback", "--port", "0"}, std::nullopt, 0},
        {{"--port", ""}, std::nullopt, -2},
        {{"--port"}, std::nullopt, -1},
        {{"--loopback", "--port"}, std::nullopt, -1},
        // SERVER_PORT when no --port is given; empty counts as unset.
        {{}, "9100", 9100},
        {{"--port", "9200"}, "9100", 9200},
        {{"--port", "9200"}, "junk", 9200},
        {{}, "", 7000},
        {{}, "abc", -2},
        {{}, "-5", -2},
        {{}, "80 ", -2},
        {{}, "65536", -2},
        {{}, "0", -2},
        {{"--loopback"}, "0", 0},
    };
    for (const ServeCase& c : cases) {
        std::string trace;
        for (std::string_view a : c.arguments) trace += std::string(a) + " ";
        trace += "| SERVER_PORT=" + (c.env ? std::string(*c.env) : std::string("(unset)"));
        SCOPED_TRACE(trace);
        if (c.port == -1) {
            EXPECT_THROW_MESSAGE(parse(c.arguments, c.env), std::runtime_error, kUsage);
        } else if (c.port == -2) {
            EXPECT_THROW_MESSAGE(parse(c.arguments, c.env), std::runtime_error, kPort);
        } else {
            const CommandLine line = parse(c.arguments, c.env);
            EXPECT_EQ(line.action, CommandLine::Action::Serve);
            EXPECT_EQ(line.port, c.port);
        }
    }
}

TEST(ParseCommandLine, QueryOnlyAsExactlyTwoArguments) {
    // A query does not need a port from SERVER_PORT, so the unusable text there causes no error.
    const CommandLine line = parse({"--query", "127.0.0.1:7000"}, "not a port");
    EXPECT_EQ(line.action, CommandLine::Action::Query);
    EXPECT_EQ(line.queryTarget, "127.0.0.1:7000");

    // Switch names have to match exactly, case included, with no short form and no equals sign.
    const std::vector<std::vector<std::string_view>> refused = {
        {"--query"},
        {"--query", "127.0.0.1:7000", "extra"},
        {"--loopback", "--query", "127.0.0.1:7000"},
        {"--port", "7000", "--query"},
        {"--Loopback"},
        {"--port=7000"},
        {"--loop"},
        {"-p", "7000"},
        {"serve"},
        {""},
    };
    for (const auto& arguments : refused) {
        EXPECT_THROW_MESSAGE(parse(arguments), std::runtime_error, kUsage);
    }
}

// Captures the calls run_main makes to serve and the text it writes to both streams. GoogleTest
// builds a new fixture for each test, but within one test calls and text pile up over several
// runs.
class RunMainTest : public ::testing::Test {
protected:
    int run(std::vector<std::string_view> arguments, std::optional<std::string_view> env = std::nullopt) {
        return run_main(arguments, env, serve, out, err);
    }

    struct Call {
        std::uint16_t port;
        bool loopback, profile, drafts;
    };
    std::vector<Call> calls;
    int serve_result = 0;
    // Reads serve_result at the time of the call, so a test can set a new return code between two
    // runs.
    ServeFunction serve = [this](std::uint16_t port, bool loopback, bool profile, bool drafts) {
        calls.push_back({port, loopback, profile, drafts});
        return serve_result;
    };
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(RunMainTest, PassesTheParsedLineToServeAndReturnsItsCode) {
    serve_result = 0;
    EXPECT_EQ(run({"--loopback", "--port", "0", "--profile-room-ticks"}), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].port, 0);
    EXPECT_TRUE(calls[0].loopback);
    EXPECT_TRUE(calls[0].profile);
    EXPECT_FALSE(calls[0].drafts);
    // A non-zero code from serve is passed through unchanged and writes nothing to err.
    serve_result = 3;
    EXPECT_EQ(run({}, "7100"), 3);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].port, 7100);
    EXPECT_EQ(err.str(), "");
}

TEST_F(RunMainTest, UsageAndPortErrorsPrintOneLineAndExitWithOne) {
    EXPECT_EQ(run({"--bogus"}), 1);
    EXPECT_EQ(err.str(), kUsage + "\n");
    // Clears the earlier message; the stream would otherwise hold both lines at the next
    // comparison.
    err.str("");
    EXPECT_EQ(run({}, "65536"), 1);
    EXPECT_EQ(err.str(), kPort + "\n");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(out.str(), "");
}

TEST_F(RunMainTest, ExceptionsFromServeBecomeTheirMessageAndExitCodeOne) {
    serve = [](std::uint16_t, bool, bool, bool) -> int { throw std::runtime_error("The arena needs a lobby secret"); };
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(err.str(), "The arena needs a lobby secret\n");
}

TEST_F(RunMainTest, QueryErrorsAreReportedWithoutCallingServe) {
    // Two arguments are enough for the parser, so the bad target is found only afterwards. Port 0
    // is refused there, with the same text as a bad --port.
    EXPECT_EQ(run({"--query", "no-colon"}), 1);
    EXPECT_EQ(err.str(), "Expected --query <host:port> with an IPv4 host\n");
    err.str("");
    EXPECT_EQ(run({"--query", "127.0.0.1:0"}), 1);
    EXPECT_EQ(err.str(), kPort + "\n");
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace qz::server
