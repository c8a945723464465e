#pragma once
// InputRing: one seat's input frames by the tick they are for, in 128 slots
// by tick mod 128, so that move batches may arrive early, late, twice or out
// of order while the room takes exactly one input per tick. A tick whose
// input is missing repeats the last one handed out, without the parts that
// must happen once (jump, use, ability keys, shots).
//
// Fixed storage inside the seat: each slot's frame packed in 32 bytes, two
// to a cache line, and its four rewind references apart, read only for the
// references present; never allocates, never fails.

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

// What one slot holds (the ring keeps it packed).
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

    // Cache hints for take(tick) (no other effect).
    void prefetch(std::uint64_t tick) const;

private:
    // The frame of an InputRingSlot with its presence bits, packed into 32
    // bytes: what every store's check and every take reads.
    struct PackedSlot {
        std::uint64_t tick = 0;
        std::uint32_t buttons = 0;
        std::uint16_t yaw = 0;
        std::int16_t pitch = 0;
        std::array<std::uint16_t, 4> shot_codes{};
        std::int8_t move_x = 0;
        std::int8_t move_y = 0;
        std::uint8_t shot_count = 0;
        std::uint8_t rewinds_present = 0;  // bit j: rewind j is present
        std::uint8_t valid = 0;
    };
    // A slot's rewind references; reference j means something only while
    // bit j of the slot's rewinds_present is set.
    struct SlotRewinds {
        std::array<std::uint64_t, 4> shot_tick{};
        std::array<std::uint64_t, 4> newer_sequence{};
        std::array<std::uint64_t, 4> older_sequence{};
        std::array<std::uint16_t, 4> fraction{};
    };
    static_assert(sizeof(PackedSlot) == 32);

    static InputFrame unpack_frame(const PackedSlot& slot);

    // The last frame first: every take reads or writes it, and so it lies
    // beside its owner's other per-tick numbers rather than behind the slots.
    InputFrame last_{};
    // On 32-byte boundaries, so that no slot straddles two cache lines.
    alignas(32) std::array<PackedSlot, kSize> slots_{};
    std::array<SlotRewinds, kSize> rewinds_{};
};

// A yaw in radians as the input's 16-bit units: lround(yaw x 65536 / 2 pi)
// cut to 16 bits; a non-finite yaw gives 0. What a ring reset faces.
std::uint16_t yaw_units(double radians);

}  // namespace qz::net
