#include "net/input_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

namespace qz::net {
namespace {

InputFrame frame(std::uint64_t tick, std::uint32_t buttons = 0, std::uint8_t shots = 0) {
    InputFrame f;
    f.input.tick = tick;
    f.input.buttons = buttons;
    f.input.move_x = 100;
    f.input.move_y = -20;
    f.input.yaw = 1234;
    f.input.pitch = -55;
    f.shot_count = shots;
    for (std::uint8_t i = 0; i < shots; ++i) f.shot_codes[i] = static_cast<std::uint16_t>(0x100 + i);
    return f;
}

MoveBatch batch_of(std::initializer_list<InputFrame> frames) {
    MoveBatch batch;
    batch.count = 0;
    for (const InputFrame& f : frames) batch.frames[batch.count++] = f;
    return batch;
}

class InputRingTest : public ::testing::Test {
protected:
    std::unique_ptr<InputRing> ring = std::make_unique<InputRing>();
};

TEST_F(InputRingTest, StoresOnlyTicksWithinTheWindowFromNow) {
    ring->store(1000, batch_of({frame(1127), frame(1000), frame(999), frame(1128)}));
    bool hit = false;
    ring->take(1000, nullptr, &hit);
    EXPECT_TRUE(hit);
    ring->take(1127, nullptr, &hit);
    EXPECT_TRUE(hit);
    ring->take(999, nullptr, &hit);
    EXPECT_FALSE(hit);
    ring->take(1128, nullptr, &hit);
    EXPECT_FALSE(hit);
}

TEST_F(InputRingTest, FirstArrivalOfATickWinsWithItsRewinds) {
    MoveBatch first = batch_of({frame(1005, 0x10, 1)});
    first.rewinds[0] = ShotRewind{1004, 7, 20, 19};
    MoveBatch second = batch_of({frame(1005, 0x20, 1)});
    second.rewinds[0] = ShotRewind{1003, 9, 30, 29};
    ring->store(1000, first);
    ring->store(1001, second);
    FrameRewinds rewinds;
    bool hit = false;
    const InputFrame got = ring->take(1005, &rewinds, &hit);
    ASSERT_TRUE(hit);
    EXPECT_EQ(got.input.buttons, 0x10u);
    ASSERT_TRUE(rewinds[0].has_value());
    EXPECT_EQ(rewinds[0]->newer_sequence, 20u);
    EXPECT_FALSE(rewinds[1].has_value());
}

TEST_F(InputRingTest, FrameKTakesRewindsFourKToFourKPlusThree) {
    MoveBatch batch = batch_of({frame(12, 0, 0), frame(11, 0, 2)});
    batch.rewinds[4] = ShotRewind{10, 1, 5, 4};
    batch.rewinds[5] = ShotRewind{10, 2, 5, 4};
    batch.rewinds[0] = ShotRewind{99, 9, 9, 9};
    ring->store(10, batch);
    FrameRewinds rewinds;
    ring->take(11, &rewinds);
    ASSERT_TRUE(rewinds[0].has_value() && rewinds[1].has_value());
    EXPECT_EQ(rewinds[0]->fraction, 1);
    EXPECT_EQ(rewinds[1]->fraction, 2);
    ring->take(12, &rewinds);
    EXPECT_EQ(rewinds[0]->shot_tick, 99u);
}

TEST_F(InputRingTest, AnUntakenFrameIsOverwrittenByTheSameSlotsNextTick) {
    ring->store(1000, batch_of({frame(1005, 1)}));
    ring->store(1006, batch_of({frame(1133, 2)}));
    bool hit = true;
    ring->take(1005, nullptr, &hit);
    EXPECT_FALSE(hit);
    const InputFrame later = ring->take(1133, nullptr, &hit);
    EXPECT_TRUE(hit);
    EXPECT_EQ(later.input.buttons, 2u);
}

TEST_F(InputRingTest, TakingTwiceMissesTheSecondTimeWithTheMaskedRepeat) {
    const std::uint32_t held = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) |
                               (1u << 16) | (1u << 20) | (1u << 22) | (1u << 23) | (1u << 31);
    ring->store(50, batch_of({frame(50, held, 2)}));
    const InputFrame first = ring->take(50);
    EXPECT_EQ(first.input.buttons, held) << "a hit returns the frame as sent";
    EXPECT_EQ(first.shot_count, 2);
    FrameRewinds rewinds;
    rewinds[0] = ShotRewind{};
    bool hit = true;
    const InputFrame again = ring->take(50, &rewinds, &hit);
    EXPECT_FALSE(hit);
    EXPECT_FALSE(rewinds[0].has_value());
    EXPECT_EQ(again.input.tick, 50u);
    EXPECT_EQ(again.input.buttons, (1u << 1) | (1u << 2) | (1u << 4) | (1u << 6) | (1u << 23) | (1u << 31));
    EXPECT_EQ(again.shot_count, 0);
    EXPECT_EQ(again.input.move_x, 100) << "axes, yaw and pitch repeat unchanged";
    EXPECT_EQ(again.input.move_y, -20);
    EXPECT_EQ(again.input.yaw, 1234);
    EXPECT_EQ(again.input.pitch, -55);
    const InputFrame next = ring->take(51);
    EXPECT_EQ(next.input.tick, 51u);
    EXPECT_EQ(next.input.buttons, again.input.buttons);
}

TEST_F(InputRingTest, ResetMissesEveryTickFacingTheGivenYaw) {
    ring->store(0, batch_of({frame(3, 0xFFFF), frame(2)}));
    ring->reset(16'384);
    for (std::uint64_t tick = 0; tick < 200; ++tick) {
        bool hit = true;
        const InputFrame f = ring->take(tick, nullptr, &hit);
        ASSERT_FALSE(hit) << tick;
        EXPECT_EQ(f.input.tick, tick);
        EXPECT_EQ(f.input.yaw, 16'384);
        EXPECT_EQ(f.input.buttons, 0u);
        EXPECT_EQ(f.input.move_x, 0);
        EXPECT_EQ(f.input.pitch, 0);
        EXPECT_EQ(f.shot_count, 0);
    }
}

TEST_F(InputRingTest, BatchCountAboveFourReadsFourFrames) {
    MoveBatch batch = batch_of({frame(4), frame(3), frame(2), frame(1)});
    batch.count = 9;
    ring->store(0, batch);
    bool hit = false;
    ring->take(1, nullptr, &hit);
    EXPECT_TRUE(hit);
}

TEST(YawUnits, RadiansToSixteenBitUnits) {
    EXPECT_EQ(yaw_units(std::numbers::pi / 2), 16'384);
    EXPECT_EQ(yaw_units(0.0), 0);
    EXPECT_EQ(yaw_units(2 * std::numbers::pi), 0) << "a full turn wraps to 0";
    EXPECT_EQ(yaw_units(-std::numbers::pi / 2), 49'152);
    EXPECT_EQ(yaw_units(std::nan("")), 0);
}

}  // namespace
}  // namespace qz::net
