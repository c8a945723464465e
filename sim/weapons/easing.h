#pragma once
// Easing kinds and timed transitions (`EasedValue`) that drive every eased
// track of the recoil state.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace qz::sim {

enum class Easing : std::int32_t {
    Linear = 0,
    QuadraticEaseIn = 1,
    QuadraticEaseOut = 2,
    QuadraticEaseInEaseOut = 3,
    Instant = 4,
};

// One timed transition from `start` to `target`. The owner counts `remaining`
// down (seconds) and keeps it at 0 or above.
struct EasedValue {
    double start = 0;
    double target = 0;
    double remaining = 0;
    double duration = 0;
    Easing easing = Easing::Linear;
};

// Exactly "Linear", "QuadraticEaseIn", "QuadraticEaseOut" or
// "QuadraticEaseInEaseOut"; any other value (other case, null, a number) is
// Instant. Never throws.
Easing parse_easing(const nlohmann::json& value);

// The transition's current value. Progress is 1 - remaining / duration, or 1
// when the duration is not positive; it is not clamped, so a `remaining`
// above `duration` extrapolates. Pure, allocates nothing.
double ease(const EasedValue& e) noexcept;

}  // namespace qz::sim
