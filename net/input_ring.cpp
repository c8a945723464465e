#include "net/input_ring.h"

#include <cmath>
#include <numbers>

namespace qz::net {

void InputRing::store(std::uint64_t now, const MoveBatch& batch) {
    const std::size_t count = batch.count < 4 ? batch.count : 4;
    for (std::size_t k = 0; k < count; ++k) {
        const InputFrame& frame = batch.frames[k];
        const std::uint64_t tick = frame.input.tick;
        // Unsigned on purpose: a tick below now wraps to a huge distance.
        if (tick < now || tick - now >= kSize) continue;
        InputRingSlot& slot = slots_[tick % kSize];
        if (slot.valid != 0 && slot.frame.input.tick == tick) continue;
        slot.frame = frame;
        for (std::size_t j = 0; j < 4; ++j) slot.rewinds[j] = batch.rewinds[4 * k + j];
        slot.valid = 1;
    }
}

InputFrame InputRing::take(std::uint64_t tick, FrameRewinds* rewinds, bool* hit) {
    InputRingSlot& slot = slots_[tick % kSize];
    const bool found = slot.valid != 0 && slot.frame.input.tick == tick;
    if (hit != nullptr) *hit = found;
    if (!found) {
        last_.input.tick = tick;
        if (rewinds != nullptr) rewinds->fill(std::nullopt);
        return last_;
    }
    const InputFrame frame = slot.frame;
    if (rewinds != nullptr) *rewinds = slot.rewinds;
    slot.valid = 0;
    last_ = frame;
    last_.input.buttons &= kRepeatButtonMask;
    last_.shot_count = 0;
    last_.shot_codes.fill(0);
    return frame;
}

void InputRing::reset(std::uint16_t yaw) {
    slots_.fill(InputRingSlot{});
    last_ = InputFrame{};
    last_.input.yaw = yaw;
}

std::uint16_t yaw_units(double radians) {
    const double units = radians * 65'536.0 / (2.0 * std::numbers::pi);
    // lround is unspecified outside the range of long; such a yaw is no
    // direction anyway.
    if (!std::isfinite(units) || std::fabs(units) > 9.0e18) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(std::lround(units)));
}

}  // namespace qz::net
