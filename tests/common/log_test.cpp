/*
 * Checks the exact output of log_message as gathered by test::DebugCapture. A line consists of the
 * bracketed level name, a space, the text and a line feed, and levels outside 0 to 3 are written
 * as unknown. The last test writes from several threads at once and looks for lines that were lost
 * or mixed.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/debug_capture.h"

namespace qz {
namespace {

struct LevelCase {
    int level;
    const char* line;
};

class LogLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelTest, WritesBracketedLevelNameAndOneLineFeed) {
    test::DebugCapture capture;
    log_message(GetParam().level, "x");
    // Comparing the whole vector also proves that one call yields one entry.
    ASSERT_EQ(capture.lines(), std::vector<std::string>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(LevelCase{0, "[debug] x\n"}, LevelCase{1, "[info] x\n"},
                                           LevelCase{2, "[warning] x\n"}, LevelCase{3, "[error] x\n"},
                                           LevelCase{7, "[unknown] x\n"}, LevelCase{-1, "[unknown] x\n"},
                                           LevelCase{4, "[unknown] x\n"}),
                         [](const auto& info) {
                             const int level = info.param.level;
                             // Test names cannot hold a minus sign, so -1 becomes Minus1 while 7
                             // stays 7.
                             return (level < 0 ? "Minus" + std::to_string(-level) : std::to_string(level));
                         });

TEST(LogTest, EmptyTextKeepsTheSpaceAndLineFeed) {
    test::DebugCapture capture;
    log_message(1, "");
    ASSERT_EQ(capture.lines(), std::vector<std::string>{"[info] \n"});
}

TEST(LogTest, TextWithNulAndLineBreaksIsPassedAsOneLine) {
    test::DebugCapture capture;
    // The explicit length 5 keeps the text after the NUL, where a plain C string would end.
    log_message(2, std::string_view("a\0b\nc", 5));
    // 16 is 10 for the prefix with its space, 5 for the text and 1 for the line feed.
    ASSERT_EQ(capture.lines(), std::vector<std::string>{std::string("[warning] a\0b\nc\n", 16)});
}

TEST(LogTest, ConcurrentWritersProduceWholeLines) {
    test::DebugCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Thread 0 writes 64 times a, thread 7 writes h, so a mixed line shows a foreign
            // letter.
            const std::string text(64, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) log_message(1, text);
        });
    }
    // Joining first ensures that all 4000 lines are written before they are read.
    for (auto& thread : threads) thread.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        ASSERT_EQ(line.size(), 7u + 64u + 1u);
        ASSERT_EQ(line.substr(0, 7), "[info] ");
        ASSERT_EQ(line.back(), '\n');
        // From index 7 the first differing character must be the line feed at index 71; the size
        // check above makes line[7] valid.
        ASSERT_EQ(line.find_first_not_of(line[7], 7), line.size() - 1) << line;
    }
}

}  // namespace
}  // namespace qz
