/*
 * Keeps one seat's input frames in a ring indexed by tick and hands them out one tick at a time.
 * store files a batch's frames; take empties the matching slot and remembers its frame, stripped
 * of one-time actions, so that a gap can repeat it. Both find a slot by tick mod kSize, and the
 * tick kept inside tells a match from a leftover. reset starts afresh with a given yaw in the
 * units yaw_units produces.
 */
#include "net/input_ring.h"

#include <cmath>
#include <numbers>

#include "net/prefetch.h"

namespace qz::net {

InputFrame InputRing::unpack_frame(const PackedSlot& slot) {
    InputFrame frame;
    frame.input.tick = slot.tick;
    frame.input.buttons = slot.buttons;
    frame.input.move_x = slot.move_x;
    frame.input.move_y = slot.move_y;
    frame.input.yaw = slot.yaw;
    frame.input.pitch = slot.pitch;
    frame.shot_codes = slot.shot_codes;
    frame.shot_count = slot.shot_count;
    return frame;
}

void InputRing::store(std::uint64_t now, const MoveBatch& batch) {
    const std::size_t count = batch.count < 4 ? batch.count : 4;
    for (std::size_t k = 0; k < count; ++k) {
        const InputFrame& frame = batch.frames[k];
        const std::uint64_t tick = frame.input.tick;
        // Unsigned on purpose: a tick below now wraps to a huge distance.
        if (tick < now || tick - now >= kSize) continue;
        const std::size_t index = tick % kSize;
        PackedSlot& slot = slots_[index];
        // A leftover of another tick fails this test and is overwritten. The window above keeps
        // two acceptable ticks from sharing a slot: with now = 5, ticks 5 to 132 pass, while 133,
        // which also maps to slot 5, is dropped.
        if (slot.valid != 0 && slot.tick == tick) continue;
        slot.tick = tick;
        slot.buttons = frame.input.buttons;
        slot.move_x = frame.input.move_x;
        slot.move_y = frame.input.move_y;
        slot.yaw = frame.input.yaw;
        slot.pitch = frame.input.pitch;
        slot.shot_codes = frame.shot_codes;
        slot.shot_count = frame.shot_count;
        // Only the references present are written: the others are never read.
        std::uint8_t present = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const std::optional<ShotRewind>& rewind = batch.rewinds[4 * k + j];
            if (!rewind.has_value()) continue;
            SlotRewinds& kept = rewinds_[index];
            kept.shot_tick[j] = rewind->shot_tick;
            kept.fraction[j] = rewind->fraction;
            kept.newer_sequence[j] = rewind->newer_sequence;
            kept.older_sequence[j] = rewind->older_sequence;
            present |= static_cast<std::uint8_t>(1u << j);
        }
        // Replaces the old bits whole, so references left by the slot's former frame stay hidden.
        slot.rewinds_present = present;
        slot.valid = 1;
    }
}

InputFrame InputRing::take(std::uint64_t tick, FrameRewinds* rewinds, bool* hit) {
    const std::size_t index = tick % kSize;
    PackedSlot& slot = slots_[index];
    const bool found = slot.valid != 0 && slot.tick == tick;
    if (hit != nullptr) *hit = found;
    if (!found) {
        // Only the tick changes here: the last hit or reset already removed the one-time buttons
        // and shots, so consecutive misses repeat the same input.
        last_.input.tick = tick;
        if (rewinds != nullptr) rewinds->fill(std::nullopt);
        return last_;
    }
    const InputFrame frame = unpack_frame(slot);
    if (rewinds != nullptr) {
        const SlotRewinds& kept = rewinds_[index];
        for (std::size_t j = 0; j < 4; ++j) {
            if ((slot.rewinds_present >> j) & 1u) {
                (*rewinds)[j] =
                    ShotRewind{kept.shot_tick[j], kept.fraction[j], kept.newer_sequence[j], kept.older_sequence[j]};
            } else {
                (*rewinds)[j].reset();
            }
        }
    }
    slot.valid = 0;
    last_ = frame;
    // Masks only the remembered copy; the caller's frame keeps its one-time buttons and shots.
    // Move axes and angles carry over into repeats.
    last_.input.buttons &= kRepeatButtonMask;
    last_.shot_count = 0;
    last_.shot_codes.fill(0);
    return frame;
}

void InputRing::prefetch(std::uint64_t tick) const {
    prefetch_write(&slots_[tick % kSize], sizeof(PackedSlot));
    prefetch_write(&last_, sizeof last_);
}

void InputRing::reset(std::uint16_t yaw) {
    // The references need no clearing: without their presence bits they are never read.
    slots_.fill(PackedSlot{});
    last_ = InputFrame{};
    last_.input.yaw = yaw;
}

std::uint16_t yaw_units(double radians) {
    const double units = radians * 65'536.0 / (2.0 * std::numbers::pi);
    // lround is unspecified outside the range of long; such a yaw is no
    // direction anyway.
    if (!std::isfinite(units) || std::fabs(units) > 9.0e18) return 0;
    // The unsigned casts wrap negative angles: -pi/2 gives -16384 and so 49152, while a full turn,
    // 65536, gives 0.
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(std::lround(units)));
}

}  // namespace qz::net
