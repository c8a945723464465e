// Real files in temporary folders, the real writer thread: hourly files, the
// queue bound, failure runs and draining on stop.
#include "server/movement_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A clock that hands out the stamps the test chooses, one per push.
struct ScriptedClock {
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t operator()() const { return now->load(); }
};

class MovementLogTest : public ::testing::Test {
protected:
    MovementLog::Options options() {
        MovementLog::Options o;
        o.folder = dir.path() / "movement-logs";
        o.clock = clock;
        o.errors = &errors;
        return o;
    }

    test::TempDir dir;
    ScriptedClock clock;
    std::ostringstream errors;  // read only after the log is destroyed
};

TEST(MovementLogLine, PutsTimeFirstAndKeepsTheRecordsKeys) {
    EXPECT_EQ(movement_log_line(100, "{\"event\":\"connected\"}"), "{\"time\":100,\"event\":\"connected\"}\n");
    EXPECT_EQ(movement_log_line(0, "{\"a\":1,\"b\":[2]}"), "{\"time\":0,\"a\":1,\"b\":[2]}\n");
    EXPECT_EQ(movement_log_file_name(3599), "movement-0.jsonl");
    EXPECT_EQ(movement_log_file_name(3600), "movement-1.jsonl");
    EXPECT_EQ(movement_log_file_name(7199), "movement-1.jsonl");
}

TEST_F(MovementLogTest, EntriesGoToTheHourOfTheirOwnStamp) {
    {
        MovementLog log(options());
        const std::vector<std::uint64_t> stamps = {100, 3599, 3600, 7199, 7200, 3601};
        for (std::uint64_t stamp : stamps) {
            clock.now->store(stamp);
            EXPECT_TRUE(log.push("{\"at\":" + std::to_string(stamp) + "}"));
        }
    }
    const fs::path folder = dir.path() / "movement-logs";
    EXPECT_EQ(read_lines(folder / "movement-0.jsonl"),
              (std::vector<std::string>{"{\"time\":100,\"at\":100}", "{\"time\":3599,\"at\":3599}"}));
    EXPECT_EQ(read_lines(folder / "movement-1.jsonl"),
              (std::vector<std::string>{"{\"time\":3600,\"at\":3600}", "{\"time\":7199,\"at\":7199}",
                                        "{\"time\":3601,\"at\":3601}"}));
    EXPECT_EQ(read_lines(folder / "movement-2.jsonl"), (std::vector<std::string>{"{\"time\":7200,\"at\":7200}"}));
    EXPECT_EQ(errors.str(), "");
}

TEST_F(MovementLogTest, StopWritesEveryQueuedEntryBeforeTheThreadEnds) {
    constexpr int kEntries = 1000;
    clock.now->store(50);
    {
        MovementLog log(options());
        for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(log.push("{\"n\":" + std::to_string(i) + "}"));
    }
    const std::vector<std::string> lines = read_lines(dir.path() / "movement-logs" / "movement-0.jsonl");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kEntries));
    for (int i = 0; i < kEntries; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i)], "{\"time\":50,\"n\":" + std::to_string(i) + "}");
    }
}

// The writer is held in its open of a FIFO that stands where the hour file
// would be, so the queue fills while it waits; opening the FIFO's other end
// lets it go on.
TEST_F(MovementLogTest, PushBeyondTheBoundIsDroppedCountedAndReportedAfterTheNextWrite) {
    const fs::path folder = dir.path() / "movement-logs";
    fs::create_directories(folder);
    const fs::path fifo = folder / "movement-0.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::vector<std::string> received;
    std::thread reader;
    {
        MovementLog log(options());
        ASSERT_TRUE(log.push("{\"n\":\"first\"}"));
        // Taken by the writer, which now waits for a reader of the FIFO.
        while (log.queued() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (std::size_t i = 0; i < MovementLog::kQueueLimit; ++i) ASSERT_TRUE(log.push("{\"n\":1}"));
        EXPECT_EQ(log.queued(), MovementLog::kQueueLimit);
        EXPECT_FALSE(log.push("{\"n\":\"dropped\"}"));
        reader = std::thread([&] {
            std::ifstream in(fifo);
            for (std::string line; std::getline(in, line);) received.push_back(line);
        });
    }  // the writer drains the queue into the FIFO and closes it, which ends the reader
    reader.join();
    ASSERT_EQ(received.size(), MovementLog::kQueueLimit + 1);
    EXPECT_EQ(received.front(), "{\"time\":0,\"n\":\"first\"}");
    for (const std::string& line : received) EXPECT_EQ(line.find("dropped"), std::string::npos);
    EXPECT_EQ(errors.str(), "Dropped 1 movement log entries\n");
}

TEST_F(MovementLogTest, AFolderThatCannotBeCreatedIsReportedOnceForTheWholeRun) {
    MovementLog::Options o = options();
    o.folder = dir.write("blocked", "a file, not a folder") / "movement-logs";
    {
        MovementLog log(o);
        for (int i = 0; i < 5; ++i) log.push("{\"n\":1}");
    }
    EXPECT_EQ(errors.str(), "Cannot write movement logs\n");
}

// Hour 0's file is a folder, so its entries fail; hour 1's file works. Each run
// of failures is reported once, and the entry after a failure reopens.
TEST_F(MovementLogTest, EachRunOfFailuresIsReportedOnceAndLaterEntriesRetry) {
    const fs::path folder = dir.path() / "movement-logs";
    fs::create_directories(folder / "movement-0.jsonl");
    {
        MovementLog log(options());
        // The writer takes entries in push order: fail, fail, write, fail, write, write.
        for (std::uint64_t stamp : {10, 20, 3600, 30, 3700, 3800}) {
            clock.now->store(stamp);
            log.push("{\"at\":" + std::to_string(stamp) + "}");
        }
    }
    EXPECT_EQ(errors.str(), "Cannot write movement logs\nCannot write movement logs\n");
    EXPECT_EQ(read_lines(folder / "movement-1.jsonl"),
              (std::vector<std::string>{"{\"time\":3600,\"at\":3600}", "{\"time\":3700,\"at\":3700}",
                                        "{\"time\":3800,\"at\":3800}"}));
}

TEST_F(MovementLogTest, CountsFailedEntries) {
    fs::create_directories(dir.path() / "movement-logs" / "movement-0.jsonl");
    MovementLog log(options());
    for (int i = 0; i < 3; ++i) log.push("{\"n\":1}");
    while (log.failed_entries() != 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(log.queued(), 0u);
}

}  // namespace
}  // namespace qz::server
