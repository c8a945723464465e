/*
 * Checks that ReplayWindow accepts a nonzero sequence number at most once, and only while it is
 * less than 64 behind the highest accepted. Fixed sequences pin the edges of the window, and a
 * random run compares each answer with a model that remembers all accepted numbers. The window
 * carries its state from one accept to the next, so the order of the calls matters in each test.
 */
#include "net/wire/replay_window.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>
#include <vector>

namespace qz::net {
namespace {

struct Step {
    std::uint64_t sequence;
    bool accepted;
};

TEST(ReplayWindowTest, TheSequenceOfTheProtocol) {
    ReplayWindow window;
    // After 70 the window reaches down to 7: 70 - 6 = 64 is too old, while 70 - 7 = 63 is the last
    // distance still taken.
    const std::vector<Step> steps = {{5, true}, {5, false}, {4, true}, {4, false}, {70, true},
                                     {6, false}, {7, true}, {7, false}};
    for (const Step& s : steps) {
        EXPECT_EQ(window.accept(s.sequence), s.accepted) << s.sequence;
    }
    EXPECT_EQ(window.highest, 70u);
}

TEST(ReplayWindowTest, ShiftOfSixtyFourEmptiesTheWindow) {
    ReplayWindow window;
    ASSERT_TRUE(window.accept(1));
    ASSERT_TRUE(window.accept(65));
    // Bit 0 stands for the highest sequence itself, so only 65 is marked and the mark of 1 is
    // gone.
    EXPECT_EQ(window.bitmap, 1u);
    EXPECT_FALSE(window.accept(1));
    ASSERT_TRUE(window.accept(2));  // d = 63
}

TEST(ReplayWindowTest, HugeJumpsDoNotShiftByTheWordSize) {
    ReplayWindow window;
    ASSERT_TRUE(window.accept(3));
    ASSERT_TRUE(window.accept(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(window.bitmap, 1u);
    EXPECT_FALSE(window.accept(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_FALSE(window.accept(3));
}

TEST(ReplayWindowTest, ZeroAndNullAreRefusedWithoutChange) {
    ReplayWindow window;
    EXPECT_FALSE(window.accept(0));
    EXPECT_EQ(window.highest, 0u);
    EXPECT_EQ(window.bitmap, 0u);
    EXPECT_FALSE(wire_replay_accept(nullptr, 5));
}

// Against a brute-force model: every sequence is accepted once, when it is
// within 64 of the highest accepted so far.
TEST(ReplayWindowTest, MatchesTheSetModelOnRandomTraffic) {
    std::mt19937_64 rng(7);
    ReplayWindow window;
    std::set<std::uint64_t> seen;
    std::uint64_t highest = 0;
    std::uint64_t base = 1;
    for (int i = 0; i < 20000; ++i) {
        if (rng() % 500 == 0) base += 50 + rng() % 200;
        std::uint64_t s = base + rng() % 90;
        base += rng() % 3;
        // The subtraction runs only when s <= highest, so the unsigned difference cannot wrap.
        bool expected = !seen.count(s) && (s > highest || highest - s < 64);
        ASSERT_EQ(window.accept(s), expected) << i;
        if (expected) {
            seen.insert(s);
            highest = std::max(highest, s);
        }
    }
}

}  // namespace
}  // namespace qz::net
