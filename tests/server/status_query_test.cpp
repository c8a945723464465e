// The status reply and, over real UDP sockets on 127.0.0.1, the query client
// against a responder started by the test.
#include "server/status_query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/udp_socket.h"
#include "tests/support/expect_error.h"

namespace qz::server {
namespace {

using Clock = std::chrono::steady_clock;

// The span borrows the bytes of the text, so the string behind it must outlive the call that reads
// it.
std::span<const std::uint8_t> view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(StatusQueryDatagram, IsTheMagicAndZeroPadding) {
    const auto query = status_query_datagram();
    // The magic is 16 characters with no terminating zero counted, so the padding starts at index
    // 16.
    EXPECT_EQ(std::string(query.begin(), query.begin() + 16), "QUOREL_STATUS v1");
    for (std::size_t i = 16; i < query.size(); ++i) ASSERT_EQ(query[i], 0) << i;
    EXPECT_TRUE(is_status_query(query));
}

TEST(StatusQueryDatagram, OnlyTheExactBytesAreAQuery) {
    const auto query = status_query_datagram();
    std::vector<std::uint8_t> bytes(query.begin(), query.end());
    // Length is checked as well as content: 1023 matching bytes are too few, and one extra zero
    // after the full datagram is too many.
    EXPECT_FALSE(is_status_query(std::span(bytes).first(1023)));
    bytes.push_back(0);
    EXPECT_FALSE(is_status_query(bytes));
    bytes.pop_back();
    // Flips one bit at the first and last byte of the magic (0 and 15), at the first padding byte
    // (16), inside the padding and at index 1023, so a non-zero padding byte is refused just like
    // a wrong magic.
    for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{500}, std::size_t{1023}}) {
        std::vector<std::uint8_t> changed = bytes;
        changed[at] ^= 0x01;
        EXPECT_FALSE(is_status_query(changed)) << at;
    }
    // Neither an empty span nor the bare 16-byte magic without its padding counts as a query.
    EXPECT_FALSE(is_status_query({}));
    EXPECT_FALSE(is_status_query(view("QUOREL_STATUS v1")));
}

// The reply takes its name and maxRooms from these settings; the exact text expected below relies
// on the 32 set here.
ServerSettings named(std::string name) {
    ServerSettings settings;
    settings.name = std::move(name);
    settings.maxRooms = 32;
    return settings;
}

TEST(BuildStatusReply, WithoutRejectedScenesTheKeyIsAbsent) {
    // The figures are tick, uptime, rooms and rejected scenes, in that order. Comparing the whole
    // text also pins the sorted keys and the absence of spaces.
    const std::string text = status_text(named("Quorel"), StatusFigures{128, 1, 3, {}});
    EXPECT_EQ(text, "{\"adminProtocolVersion\":\"QZ3\",\"commit\":\"" + std::string(kBuildCommit) +
                        "\",\"gameUdpVersion\":\"QZ20\",\"maxRooms\":32,\"movementRuleset\":\"tirandel\","
                        "\"name\":\"Quorel\",\"rooms\":3,\"tick\":128,\"tickRate\":128,\"uptimeSeconds\":1,"
                        "\"version\":\"0.1.4\"}");
}

TEST(BuildStatusReply, RightAfterStartUpTickAndUptimeAreZero) {
    // Default-constructed figures must hold zeros, not indeterminate values.
    const nlohmann::json reply = nlohmann::json::parse(status_text(named("Quorel"), StatusFigures{}));
    EXPECT_EQ(reply["tick"], 0);
    EXPECT_EQ(reply["uptimeSeconds"], 0);
    EXPECT_EQ(reply["rooms"], 0);
}

TEST(BuildStatusReply, RejectedScenesKeepTheirOrderBetweenNameAndRooms) {
    const std::vector<StatusScene> rejected = {{"a-1", "atrium", "spawn blocked"}, {"b-2", "bonsai", "no sight"}};
    const std::string text = status_text(named("Q"), StatusFigures{5, 0, 1, rejected});
    EXPECT_NE(text.find("\"name\":\"Q\",\"rejectedScenes\":[{\"id\":\"a-1\",\"map\":\"atrium\",\"reason\":\"spawn "
                        "blocked\"},{\"id\":\"b-2\",\"map\":\"bonsai\",\"reason\":\"no sight\"}],\"rooms\":1"),
              std::string::npos)
        << text;
}

// Only whole leading entries that keep the text within 1,024 bytes; checked
// against the direct rule (render the whole object after each entry).
TEST(BuildStatusReply, ManyRejectedScenesAreCutToWhatFits) {
    // Multiplying by 37 makes the ids differ in length, from "scene-0" to "scene-7363", so the
    // entries are not all of one size.
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) ids.push_back("scene-" + std::to_string(i * 37));
    for (const std::string& name : std::vector<std::string>{"Q", std::string(80, 'n'), std::string(80, '\x01')}) {
        std::vector<StatusScene> rejected;
        for (const std::string& id : ids) rejected.push_back({id, "atrium", "Spawn area is blocked"});
        const std::string text = status_text(named(name), StatusFigures{1, 2, 3, rejected});
        EXPECT_LE(text.size(), kStatusReplyLimit);

        std::size_t fitting = 0;
        // Renders ever longer prefixes and stops at the first one that comes back with fewer
        // entries than it was given. If five entries return five and six return five, fitting is
        // 5.
        for (std::size_t n = 1; n <= rejected.size(); ++n) {
            const std::string candidate = status_text(named(name), StatusFigures{1, 2, 3, std::span(rejected).first(n)});
            if (nlohmann::json::parse(candidate)["rejectedScenes"].size() != n) break;
            fitting = n;
        }
        const nlohmann::json reply = nlohmann::json::parse(text);
        ASSERT_EQ(reply["rejectedScenes"].size(), fitting);
        // Without this, a reply that dropped every scene would pass the size and count checks
        // above.
        EXPECT_GT(fitting, 3u);
        // One more entry would not have fitted.
        nlohmann::json longer = reply;
        // The kept entries have indexes 0 to fitting - 1, so ids[fitting] is the first one left
        // out.
        longer["rejectedScenes"].push_back({{"id", ids[fitting]}, {"map", "atrium"}, {"reason", "Spawn area is blocked"}});
        EXPECT_GT(longer.dump().size(), kStatusReplyLimit);
    }
}

TEST(BuildStatusReply, AFirstEntryThatCannotFitLeavesTheKeyOut) {
    const std::string huge(1000, 'r');
    // The second entry would fit by itself, but only leading entries are kept. When the first is
    // too large nothing after it is used, and the key is absent rather than an empty array.
    const std::vector<StatusScene> rejected = {{"a", "atrium", huge}, {"b", "atrium", "small"}};
    const nlohmann::json reply = nlohmann::json::parse(status_text(named("Q"), StatusFigures{0, 0, 0, rejected}));
    EXPECT_FALSE(reply.contains("rejectedScenes"));
}

TEST(StatusReplyCache, BuildsOncePerTick) {
    StatusReplyCache cache;
    int builds = 0;
    // The builder counts its own calls and puts the count in the text, so both a needless rebuild
    // and a stale reply show up in the comparisons.
    auto build = [&] {
        ++builds;
        return "reply " + std::to_string(builds);
    };
    // Asking for tick 0 first makes sure that a new cache is not mistaken for one that already
    // holds the text of tick 0.
    EXPECT_EQ(cache.text(0, build), "reply 1");
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(cache.text(0, build), "reply 1");
    EXPECT_EQ(cache.text(1, build), "reply 2");
    EXPECT_EQ(cache.text(1, build), "reply 2");
    EXPECT_EQ(builds, 2);
}

TEST(UptimeSeconds, TruncatesAndNeverGoesBelowZero) {
    const Clock::time_point start{};
    EXPECT_EQ(uptime_seconds(start, start + std::chrono::milliseconds(999)), 0);
    EXPECT_EQ(uptime_seconds(start, start + std::chrono::milliseconds(61'999)), 61);
    // A current time five seconds before the start gives 0, not -5.
    EXPECT_EQ(uptime_seconds(start + std::chrono::seconds(5), start), 0);
}

TEST(PrintableStatusReply, DropsControlCharactersAndBytesThatAreNotUtf8) {
    // Each pair is the received bytes and the text expected from them. Of an escape sequence only
    // the control byte goes, so "[2J" stays as ordinary text. Some literals are split after \x9b
    // because a hex escape takes in every hex digit that follows it, and the "31" would become
    // part of the number. The string with a zero byte needs its explicit length of 7, or it would
    // end at "nul".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"name\":\"Quorel\"}", "{\"name\":\"Quorel\"}"},
        {"a\x1b[2Jb", "a[2Jb"},
        {"line\r\nbreak\ttab\x7f", "linebreaktab"},
        {std::string("nul\0end", 7), "nulend"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"c1\xc2\x9b" "31m\xc2\x85", "c131m"},         // C1 controls, UTF-8 encoded
        {"raw\x9b" "31m", "raw31m"},                 // a lone CSI byte
        {"\xc3", ""},                                // cut short
        {"\xc0\xaf\xe0\x80\xaf", ""},                // overlong forms
        {"\xed\xa0\x80", ""},                        // a surrogate
        {"\xf4\x90\x80\x80", ""},                    // past U+10FFFF
        {"\xe2\x82x", "x"},                          // broken sequence, next byte read afresh
    };
    for (const auto& [reply, printed] : cases) {
        EXPECT_EQ(printable_status_reply(view(reply)), printed);
    }
}

struct QueryRefusal {
    const char* target;
    const char* message;
};

TEST(QueryStatus, BadTargetsAreRefusedWithTheirTexts) {
    const std::vector<QueryRefusal> cases = {
        {"", "Expected --query <host:port> with an IPv4 host"},
        {"127.0.0.1", "Expected --query <host:port> with an IPv4 host"},
        {":7000", "Expected --query <host:port> with an IPv4 host"},
        {"127.0.0.1:", "Expected a UDP port from 1 to 65535"},
        {"127.0.0.1:0", "Expected a UDP port from 1 to 65535"},
        {"127.0.0.1:65536", "Expected a UDP port from 1 to 65535"},
        {"127.0.0.1:70x", "Expected a UDP port from 1 to 65535"},
        {"127.0.0.1:7000:1", "Expected a UDP port from 1 to 65535"},
    };
    for (const QueryRefusal& c : cases) {
        SCOPED_TRACE(c.target);
        std::ostringstream out, err;
        // A malformed target throws, unlike a time-out, which returns 1 and writes its message to
        // the error stream.
        EXPECT_THROW_MESSAGE(query_status(c.target, out, err), std::runtime_error, c.message);
        EXPECT_EQ(out.str(), "");
    }
}

// A responder on 127.0.0.1 that answers the first status query it sees from
// the given socket (the one it listens on, or another one).
class Responder {
public:
    // The thread is started last, when the sockets, the reply and the port are set. Nothing writes
    // port_ after that, so port() needs no lock.
    explicit Responder(std::string reply, bool answer_from_other_port = false)
        : listen_(bound()), other_(bound()), reply_(std::move(reply)), other_port_(answer_from_other_port) {
        port_ = listen_.local_port();
        thread_ = std::thread([this] { run(); });
    }
    // The flag has to be set before the join, or run() would never leave its loop. The join in
    // turn keeps the sockets alive until the thread has stopped using them.
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int queries() const { return queries_.load(); }

private:
    // Port 0 lets the system pick a free port, so tests do not compete for a fixed number.
    static net::UdpSocket bound() {
        net::UdpSocket socket = net::UdpSocket::open();
        socket.bind_port(0, true);
        return socket;
    }
    void run() {
        std::array<std::uint8_t, 2048> buffer{};
        while (!stop_) {
            net::UdpEndpoint sender{};
            const net::UdpReceived got = listen_.receive(buffer, sender);
            // When nothing has arrived the thread sleeps for 1 ms and looks at stop_ again, so it
            // does not spin and the destructor is not kept waiting for a datagram.
            if (!got.received) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // A receive can succeed with null data, so the pointer is checked before a span is
            // made from it. Other datagrams are neither counted nor answered.
            if (got.data != nullptr && is_status_query({got.data, got.length})) {
                ++queries_;
                (other_port_ ? other_ : listen_).send(sender, std::string_view(reply_));
            }
        }
    }

    net::UdpSocket listen_;
    // Bound to a port of its own, so a reply sent from here carries a source port that the client
    // did not query.
    net::UdpSocket other_;
    std::string reply_;
    bool other_port_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Atomic because the responder's thread raises it while the test's thread reads it.
    std::atomic<int> queries_{0};
    std::thread thread_;
};

TEST(QueryStatusLoopback, PrintsTheReplyWithALineBreakAndReturnsZero) {
    const std::string reply = status_text(named("Quorel"), StatusFigures{128, 1, 0, {}});
    Responder responder(reply);
    std::ostringstream out, err;
    EXPECT_EQ(query_status("127.0.0.1:" + std::to_string(responder.port()), out, err), 0);
    // The responder sends no line break; query_status adds it.
    EXPECT_EQ(out.str(), reply + "\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(responder.queries(), 1);
}

TEST(QueryStatusLoopback, ResolvesAHostName) {
    Responder responder("{\"name\":\"Quorel\"}");
    std::ostringstream out, err;
    // The refusal text asks for an IPv4 host, yet a name is accepted too.
    EXPECT_EQ(query_status("localhost:" + std::to_string(responder.port()), out, err), 0);
    EXPECT_EQ(out.str(), "{\"name\":\"Quorel\"}\n");
}

TEST(QueryStatusLoopback, StripsControlCharactersFromARemoteReply) {
    Responder responder("{\"name\":\"\x1b]0;owned\x07\x1b[2J\"}\r\n");
    std::ostringstream out, err;
    EXPECT_EQ(query_status("127.0.0.1:" + std::to_string(responder.port()), out, err), 0);
    // The escape and bell bytes are gone but the characters between them remain. The reply's own
    // "\r\n" is dropped as well, so the single line break is the one the client adds.
    EXPECT_EQ(out.str(), "{\"name\":\"]0;owned[2J\"}\n");
}

TEST(QueryStatusLoopback, AReplyFromAnotherPortIsIgnoredUntilTheTimeOut) {
    Responder responder("{\"name\":\"elsewhere\"}", /*answer_from_other_port=*/true);
    std::ostringstream out, err;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(query_status("127.0.0.1:" + std::to_string(responder.port()), out, err), 1);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Quorel status query timed out after 3 seconds\n");
    // The lower bound shows that the stray reply did not end the wait early; the upper bound
    // leaves two seconds of slack for a slow machine.
    EXPECT_GE(waited, std::chrono::seconds(3));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The query did arrive, so the time-out comes from the ignored reply and not from a lost
    // datagram. The count of one also shows that the client does not send again while waiting.
    EXPECT_EQ(responder.queries(), 1);
}

}  // namespace
}  // namespace qz::server
