#pragma once
// InputRing: one seat's input frames by the tick they are for, in 128 slots
// by tick mod 128, so that move batches may arrive early, late, twice or out
// of order while the room takes exactly one input per tick. A tick whose
// input is missing repeats the last one handed out, without the parts that
// must happen once (jump, use, ability keys, shots).
//
// Fixed storage inside the seat; never allocates, never fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/move_batch.h"

namespace qz::net {

// What a repeated tick keeps of the button word: everything but bits 0
// (jump), 3 (use), 5 and 16 to 22 (the ability keys and their helper bits).
inline constexpr std::uint32_t kRepeatButtonMask = 0xFF80FFD6u;

using FrameRewinds = std::array<std::optional<ShotRewind>, 4>;

struct InputRingSlot {
    InputFrame frame;
    FrameRewinds rewinds{};  // the rewind references of the frame's shots
    std::uint8_t valid = 0;
};

class InputRing {
public:
    static constexpr std::size_t kSize = 128;

    // Stores each frame of the batch, in batch order, whose tick t has
    // now <= t < now + 128, unless its slot already holds tick t (the first
    // arrival wins). Frame k takes the batch's rewinds 4k to 4k + 3.
    void store(std::uint64_t now, const MoveBatch& batch);

    // The input for `tick`. On a hit (its slot holds that tick): the stored
    // frame unchanged, its rewinds written out, the slot emptied, and the
    // frame kept, masked for repeating, as the last one. On a miss: the last
    // frame relabelled with `tick`, and no rewinds.
    InputFrame take(std::uint64_t tick, FrameRewinds* rewinds = nullptr, bool* hit = nullptr);

    // Every slot empty; the last frame all zero but facing `yaw`.
    void reset(std::uint16_t yaw);

    // The frame a missing tick repeats (already masked).
    const InputFrame& last() const { return last_; }

private:
    std::array<InputRingSlot, kSize> slots_{};
    InputFrame last_{};
};

// A yaw in radians as the input's 16-bit units: lround(yaw x 65536 / 2 pi)
// cut to 16 bits; a non-finite yaw gives 0. What a ring reset faces.
std::uint16_t yaw_units(double radians);

}  // namespace qz::net
