/*
 * Checks a 128-tick buffer of player input, first with hand-picked ticks and then with random
 * traffic compared against a plain reference. Batches are stored against a current tick, and
 * frames come back one tick at a time. A hit hands the frame out once and empties its slot. A miss
 * repeats the last frame taken, with one-shot buttons and shots removed, so each answer depends on
 * the takes before it. The random test therefore drives the ring and the reference through the
 * same calls in the same order.
 */
#include "net/input_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>

namespace qz::net {
namespace {

// The axes, yaw and pitch are fixed and nonzero, so a repeated frame can be told from a default
// one. Shot codes count up from 0x100, and the caller keeps shots within the size of shot_codes.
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

// List order matters: the frame at position k owns rewinds 4k to 4k + 3. The list must fit the
// frames array, as nothing here stops a longer one.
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
    // The window is 128 ticks long: 1127 - 1000 = 127 is in, 128 is out. Modulo 128, ticks 999 and
    // 1127 share slot 103, and 1000 and 1128 share slot 104. The two refused ticks come last in
    // the batch, so storing either would also wipe an accepted frame.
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
    // At now = 1001 tick 1005 is still inside the window, so it is refused only because its slot
    // already holds that tick. Buttons and sequences differ between the batches to show which one
    // was kept.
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
    // Tick 12 has a shot count of 0, yet its rewind must come back: the four rewinds of a frame
    // are stored whatever its shot count is.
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
    // 1005 and 1133 both fall in slot 109, and 1133 - 1006 = 127 is the last tick the window
    // takes.
    ring->store(1006, batch_of({frame(1133, 2)}));
    bool hit = true;
    // The miss on 1005 must leave the slot alone, or the take of 1133 below would miss too.
    ring->take(1005, nullptr, &hit);
    EXPECT_FALSE(hit);
    const InputFrame later = ring->take(1133, nullptr, &hit);
    EXPECT_TRUE(hit);
    EXPECT_EQ(later.input.buttons, 2u);
}

TEST_F(InputRingTest, TakingTwiceMissesTheSecondTimeWithTheMaskedRepeat) {
    // Bits 0, 3, 5, 16, 20 and 22 are dropped from the repeat; 1, 2, 4, 6, 23 and 31 stay held.
    const std::uint32_t held = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) |
                               (1u << 16) | (1u << 20) | (1u << 22) | (1u << 23) | (1u << 31);
    ring->store(50, batch_of({frame(50, held, 2)}));
    const InputFrame first = ring->take(50);
    EXPECT_EQ(first.input.buttons, held) << "a hit returns the frame as sent";
    EXPECT_EQ(first.shot_count, 2);
    FrameRewinds rewinds;
    // Filled beforehand so that the check below proves a miss clears the caller's rewinds instead
    // of leaving them as they were.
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
    // A second miss in a row repeats the same remembered frame; only its tick follows the one
    // asked for.
    const InputFrame next = ring->take(51);
    EXPECT_EQ(next.input.tick, 51u);
    EXPECT_EQ(next.input.buttons, again.input.buttons);
}

TEST_F(InputRingTest, ResetMissesEveryTickFacingTheGivenYaw) {
    ring->store(0, batch_of({frame(3, 0xFFFF), frame(2)}));
    ring->reset(16'384);
    // 200 ticks go past the 128 slots, so each slot is asked at least once, the ones that held
    // ticks 2 and 3 included. The yaw must also survive the long run of misses.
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
    // Tick 1 sits in the fourth and last frame, so a hit on it shows that the cap is four and not
    // less.
    batch.count = 9;
    ring->store(0, batch);
    bool hit = false;
    ring->take(1, nullptr, &hit);
    EXPECT_TRUE(hit);
}

TEST(YawUnits, RadiansToSixteenBitUnits) {
    // A full turn is 65536 units, so a quarter turn is 16384 and minus a quarter wraps to 65536 -
    // 16384 = 49152. NaN has no angle and gives 0.
    EXPECT_EQ(yaw_units(std::numbers::pi / 2), 16'384);
    EXPECT_EQ(yaw_units(0.0), 0);
    EXPECT_EQ(yaw_units(2 * std::numbers::pi), 0) << "a full turn wraps to 0";
    EXPECT_EQ(yaw_units(-std::numbers::pi / 2), 49'152);
    EXPECT_EQ(yaw_units(std::nan("")), 0);
}

// The ring as it was before its slots were packed, kept literally as the
// reference.
class ReferenceInputRing {
public:
    // Slot count and window length are the same number, so two different ticks accepted at the
    // same now cannot share a slot.
    static constexpr std::size_t kSize = 128;

    void store(std::uint64_t now, const MoveBatch& batch) {
        const std::size_t count = batch.count < 4 ? batch.count : 4;
        for (std::size_t k = 0; k < count; ++k) {
            const InputFrame& frame = batch.frames[k];
            const std::uint64_t tick = frame.input.tick;
            // The distance is taken only once tick < now is ruled out, so it cannot wrap, and no
            // sum now + kSize is formed that could overflow near the top of the range.
            if (tick < now || tick - now >= kSize) continue;
            InputRingSlot& slot = slots_[tick % kSize];
            // The first arrival is kept while it waits. An older tick left in the slot does not
            // match and is overwritten. After a take the slot is invalid, so the same tick can be
            // stored again while it is in the window.
            if (slot.valid != 0 && slot.frame.input.tick == tick) continue;
            slot.frame = frame;
            for (std::size_t j = 0; j < 4; ++j) slot.rewinds[j] = batch.rewinds[4 * k + j];
            slot.valid = 1;
        }
    }

    InputFrame take(std::uint64_t tick, FrameRewinds* rewinds = nullptr, bool* hit = nullptr) {
        InputRingSlot& slot = slots_[tick % kSize];
        // The tick is compared as well as the flag, because a slot may hold a frame 128 ticks or
        // more away from the one asked for.
        const bool found = slot.valid != 0 && slot.frame.input.tick == tick;
        if (hit != nullptr) *hit = found;
        if (!found) {
            // A miss changes only the tick of the remembered frame, and last() shows that change
            // as well.
            last_.input.tick = tick;
            if (rewinds != nullptr) rewinds->fill(std::nullopt);
            return last_;
        }
        const InputFrame frame = slot.frame;
        if (rewinds != nullptr) *rewinds = slot.rewinds;
        slot.valid = 0;
        last_ = frame;
        // Only the remembered copy is masked and loses its shots; the caller gets the frame as it
        // was stored.
        last_.input.buttons &= kRepeatButtonMask;
        last_.shot_count = 0;
        last_.shot_codes.fill(0);
        return frame;
    }

    void reset(std::uint16_t yaw) {
        slots_.fill(InputRingSlot{});
        // Clearing the slots alone would let the next miss repeat input from before the reset.
        // Only the yaw is carried in.
        last_ = InputFrame{};
        last_.input.yaw = yaw;
    }

    const InputFrame& last() const { return last_; }

private:
    std::array<InputRingSlot, kSize> slots_{};
    InputFrame last_{};
};

::testing::AssertionResult same_frame(const InputFrame& a, const InputFrame& b) {
    const sim::PlayerInput& x = a.input;
    const sim::PlayerInput& y = b.input;
    // All shot codes are compared, also those past shot_count, so the ring has to keep them
    // unchanged on a hit.
    if (x.tick != y.tick || x.buttons != y.buttons || x.move_x != y.move_x || x.move_y != y.move_y || x.yaw != y.yaw ||
        x.pitch != y.pitch || a.shot_codes != b.shot_codes || a.shot_count != b.shot_count) {
        return ::testing::AssertionFailure() << "frames differ at tick " << x.tick << " / " << y.tick;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_rewinds(const FrameRewinds& a, const FrameRewinds& b) {
    for (std::size_t j = 0; j < 4; ++j) {
        if (a[j].has_value() != b[j].has_value()) return ::testing::AssertionFailure() << "presence of rewind " << j;
        if (!a[j].has_value()) continue;
        if (a[j]->shot_tick != b[j]->shot_tick || a[j]->fraction != b[j]->fraction ||
            a[j]->newer_sequence != b[j]->newer_sequence || a[j]->older_sequence != b[j]->older_sequence) {
            return ::testing::AssertionFailure() << "rewind " << j;
        }
    }
    return ::testing::AssertionSuccess();
}

// Batches early, late, twice, out of order and out of the window, with
// random buttons, axes, shot codes beyond the shot count and rewinds (all
// bits of every field); takes mostly in tick order with skips and repeats;
// resets now and then. Every answer equals the reference's.
TEST(InputRingReference, RandomTrafficGivesTheReferenceAnswers) {
    // The fixed seed makes a failing step number repeatable.
    std::mt19937_64 rng(99);
    const auto chance = [&rng](unsigned percent) { return rng() % 100 < percent; };
    auto ring = std::make_unique<InputRing>();
    auto reference = std::make_unique<ReferenceInputRing>();
    std::uint64_t now = 1000;
    int hits = 0;
    for (int step = 0; step < 40000; ++step) {
        if (chance(60)) {
            MoveBatch batch;
            batch.count = static_cast<std::uint8_t>(rng() % 7);  // above 4 reads four
            // Gives now - 6 to now + 133. At now = 1000 that is 994 to 1133, past both ends of the
            // window 1000 to 1127.
            const std::uint64_t newest = now + rng() % 140 - 6;
            for (std::size_t k = 0; k < 4; ++k) {
                InputFrame& f = batch.frames[k];
                f.input.tick = chance(5) ? rng() : newest - k;
                f.input.buttons = static_cast<std::uint32_t>(rng());
                f.input.move_x = static_cast<std::int8_t>(rng());
                f.input.move_y = static_cast<std::int8_t>(rng());
                f.input.yaw = static_cast<std::uint16_t>(rng());
                f.input.pitch = static_cast<std::int16_t>(rng());
                for (std::uint16_t& code : f.shot_codes) code = static_cast<std::uint16_t>(rng());
                // Up to 5, one more than the codes a frame has: the count must come back as stored
                // and not be clipped.
                f.shot_count = static_cast<std::uint8_t>(rng() % 6);
            }
            for (std::optional<ShotRewind>& rewind : batch.rewinds) {
                if (chance(40)) rewind = ShotRewind{rng(), static_cast<std::uint16_t>(rng()), rng(), rng()};
            }
            ring->store(now, batch);
            reference->store(now, batch);
        }
        if (chance(70)) {
            const std::uint64_t tick = chance(90) ? now : now + rng() % 300 - 150;
            FrameRewinds got_rewinds;
            FrameRewinds want_rewinds;
            bool got_hit = false;
            bool want_hit = true;
            const InputFrame got = ring->take(tick, &got_rewinds, &got_hit);
            const InputFrame want = reference->take(tick, &want_rewinds, &want_hit);
            ASSERT_EQ(got_hit, want_hit) << step;
            ASSERT_TRUE(same_frame(got, want)) << step;
            ASSERT_TRUE(same_rewinds(got_rewinds, want_rewinds)) << step;
            // The remembered frame is compared after each take, so a difference shows at its own
            // step and not only at some later miss.
            ASSERT_TRUE(same_frame(ring->last(), reference->last())) << step;
            hits += got_hit ? 1 : 0;
            // Time moves at most one tick per step and only after a take, so a tick can be asked
            // for again or filled late.
            if (chance(80)) ++now;
        }
        if (chance(1)) {
            const std::uint16_t yaw = static_cast<std::uint16_t>(rng());
            ring->reset(yaw);
            reference->reset(yaw);
        }
    }
    // Both the stored and the repeated answers were compared.
    EXPECT_GT(hits, 5000);
}

}  // namespace
}  // namespace qz::net
