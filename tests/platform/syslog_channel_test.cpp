/*
 * Sends lines through the channel to a datagram socket bound in a temporary directory, then reads
 * back what arrived. Time comes from a variable that the tests set by hand, so the retry interval
 * passes without waiting. The tests compare three things: the datagrams received, the lines
 * dropped and the connection attempts made. Together these show when the channel keeps, replaces
 * or gives up a connection.
 */
#include "platform/syslog_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qz::platform {
namespace {

// A log daemon's socket: bound at a path, read only when asked.
class FakeDaemon {
public:
    explicit FakeDaemon(const std::filesystem::path& path) : path_(path) {
        // Non-blocking, so that take() ends when the queue is empty instead of waiting for another
        // line.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short, so the path stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~FakeDaemon() {
        if (fd_ >= 0) ::close(fd_);
        // Closing a Unix socket leaves its file behind, and a later bind to the same path would
        // fail while it exists; the restart test depends on this removal.
        std::filesystem::remove(path_);
    }
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    bool bound() const { return bound_; }

    // Drains the queue: each recv returns one whole datagram, and the first failure ends the loop.
    // An empty datagram gives 0 and is kept.
    std::vector<std::string> take() {
        std::vector<std::string> datagrams;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) break;
            datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return datagrams;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool bound_ = false;
};

// "<15>Mmm dd hh:mm:ss " at the front, as the C library writes it.
bool has_stamp(const std::string& datagram) {
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (datagram.size() < 20 || !datagram.starts_with("<15>")) return false;
    const std::size_t month = months.find(datagram.substr(4, 3));
    // A match must start on a month boundary: "anF" is found at index 1, and 1 % 3 is not 0, so it
    // is refused.
    if (month == std::string::npos || month % 3 != 0) return false;
    const auto digit = [&](std::size_t i) { return datagram[i] >= '0' && datagram[i] <= '9'; };
    // The priority fills indexes 0 to 3 and the month 4 to 6. A day below 10 is padded with a
    // space, hence the two choices at index 8.
    return datagram[7] == ' ' && (datagram[8] == ' ' || digit(8)) && digit(9) && datagram[10] == ' ' && digit(11) &&
           digit(12) && datagram[13] == ':' && digit(14) && digit(15) && datagram[16] == ':' && digit(17) &&
           digit(18) && datagram[19] == ' ';
}

// The one datagram the daemon holds now; a failure, and "", when it holds
// another number of them.
std::string one_datagram(FakeDaemon& daemon) {
    const std::vector<std::string> got = daemon.take();
    EXPECT_EQ(got.size(), 1U);
    return got.size() == 1 ? got[0] : std::string();
}

// The member order matters: path is built from dir, and channel from path. The clock reads now at
// each call, so a test moves time by assigning to it.
struct ChannelTest : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path path = dir.path() / "log";
    std::int64_t now = 0;
    SyslogChannel channel{path.string(), "quorel-test", [this] { return now; }};
};

TEST(SyslogDatagramTest, HasTheFormOfTheCLibrarysLines) {
    // The month counts from 0, so 11 gives Dec; the day counts from 1 and is padded with a space,
    // while the time is padded with zeros.
    EXPECT_EQ(syslog_datagram("quorel_server", 11, 7, 4, 5, 6, "[info] hello"),
              "<15>Dec  7 04:05:06 quorel_server: [info] hello");
    EXPECT_EQ(syslog_datagram("q", 0, 27, 23, 59, 0, ""), "<15>Jan 27 23:59:00 q: ");
}

TEST_F(ChannelTest, SendsEachLineAsOneDatagramWithoutItsLineFeed) {
    FakeDaemon daemon(path);
    ASSERT_TRUE(daemon.bound());
    channel.send("[info] Duel round scene=a deck=3/4\n");
    channel.send("second");
    const std::vector<std::string> got = daemon.take();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_TRUE(has_stamp(got[0])) << got[0];
    EXPECT_TRUE(got[0].ends_with(" quorel-test: [info] Duel round scene=a deck=3/4")) << got[0];
    EXPECT_TRUE(got[1].ends_with(" quorel-test: second")) << got[1];
    EXPECT_EQ(channel.dropped(), 0U);
    EXPECT_EQ(channel.connect_attempts(), 1U);
}

TEST_F(ChannelTest, MissingDaemonIsTriedAgainOnlyAfterTheInterval) {
    channel.send("lost");
    EXPECT_EQ(channel.dropped(), 1U);
    EXPECT_EQ(channel.connect_attempts(), 1U);

    FakeDaemon daemon(path);
    ASSERT_TRUE(daemon.bound());
    // The failed attempt was at time 0. One nanosecond before the interval ends the line is
    // dropped without trying, although the daemon is already there.
    now = SyslogChannel::kRetryIntervalNs - 1;
    channel.send("still lost");
    EXPECT_EQ(channel.dropped(), 2U);
    EXPECT_EQ(channel.connect_attempts(), 1U);
    EXPECT_TRUE(daemon.take().empty());

    now = SyslogChannel::kRetryIntervalNs;
    channel.send("found");
    EXPECT_TRUE(one_datagram(daemon).ends_with(": found"));
    EXPECT_EQ(channel.connect_attempts(), 2U);
    EXPECT_EQ(channel.dropped(), 2U);
}

TEST_F(ChannelTest, DaemonThatStopsReadingCostsDroppedLinesNotWaiting) {
    FakeDaemon daemon(path);
    ASSERT_TRUE(daemon.bound());
    constexpr int kLines = 5000;  // far beyond a datagram socket's queue
    for (int i = 0; i < kLines; ++i) channel.send("line " + std::to_string(i) + "\n");
    const std::vector<std::string> got = daemon.take();
    EXPECT_GT(channel.dropped(), 0U);
    // Each line is either received or counted as dropped, so none is lost silently.
    EXPECT_EQ(got.size() + channel.dropped(), static_cast<std::size_t>(kLines));
    ASSERT_FALSE(got.empty());
    // The queue keeps the oldest lines, and it is the later ones that are dropped once it is full.
    EXPECT_TRUE(got.front().ends_with(": line 0"));
    // Dropping keeps the connection: once the daemon reads again, lines arrive.
    channel.send("after");
    EXPECT_TRUE(one_datagram(daemon).ends_with(": after"));
    EXPECT_EQ(channel.connect_attempts(), 1U);
}

TEST_F(ChannelTest, RestartedDaemonIsFoundAgainAtTheNextLine) {
    {
        FakeDaemon first(path);
        ASSERT_TRUE(first.bound());
        channel.send("one");
        EXPECT_TRUE(one_datagram(first).ends_with(": one"));
    }
    FakeDaemon second(path);
    ASSERT_TRUE(second.bound());
    // The send to the closed socket fails, the channel reconnects and sends the same line again,
    // so nothing is dropped. The interval holds back only attempts that follow a failed connect.
    channel.send("two");  // same clock reading: a working connection is replaced at once
    EXPECT_TRUE(one_datagram(second).ends_with(": two"));
    EXPECT_EQ(channel.dropped(), 0U);
    EXPECT_EQ(channel.connect_attempts(), 2U);
}

TEST_F(ChannelTest, DaemonGoneForGoodIsTriedOnceAndThenAfterTheInterval) {
    {
        FakeDaemon daemon(path);
        ASSERT_TRUE(daemon.bound());
        channel.send("one");
    }
    // This line finds the connection broken, makes the second attempt, fails and is dropped. The
    // next one falls within the interval and is dropped with no attempt, which gives two drops and
    // two attempts.
    channel.send("two");
    channel.send("three");
    EXPECT_EQ(channel.dropped(), 2U);
    EXPECT_EQ(channel.connect_attempts(), 2U);
}

}  // namespace
}  // namespace qz::platform
