/*
 * Swaps the shared debug sink and checks where each line lands. The sinks capture local vectors by
 * reference, so each test puts the original back before those vectors go out of scope.
 */
#include "platform/debug_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::platform {
namespace {

TEST(DebugOutputTest, ReplacedSinkReceivesLinesAndPreviousSinkIsReturned) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    const DebugSink original = set_debug_sink([&](std::string_view line) { first.emplace_back(line); });
    debug_output("one\n");
    const DebugSink previous = set_debug_sink([&](std::string_view line) { second.emplace_back(line); });
    debug_output("two\n");
    // A replaced sink stays callable on its own: "three" goes to the first vector although the
    // second sink is the installed one.
    previous("three\n");
    set_debug_sink(original);
    EXPECT_EQ(first, (std::vector<std::string>{"one\n", "three\n"}));
    EXPECT_EQ(second, std::vector<std::string>{"two\n"});
}

TEST(DebugOutputTest, EmptySinkRestoresTheDefault) {
    std::vector<std::string> captured;
    const DebugSink original = set_debug_sink([&](std::string_view line) { captured.emplace_back(line); });
    set_debug_sink({});
    debug_output("to syslog\n");  // must not reach the replaced sink, nor crash
    set_debug_sink(original);
    EXPECT_TRUE(captured.empty());
}

}  // namespace
}  // namespace qz::platform
