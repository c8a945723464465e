/*
 * Maps easing names to enum values and computes a transition's value from its remaining time, so a
 * track stores no current value and callers recompute it on demand.
 */
#include "sim/weapons/easing.h"

#include <string>

namespace qz::sim {

Easing parse_easing(const nlohmann::json& value) {
    if (!value.is_string()) return Easing::Instant;
    const auto& name = value.get_ref<const std::string&>();
    if (name == "Linear") return Easing::Linear;
    if (name == "QuadraticEaseIn") return Easing::QuadraticEaseIn;
    if (name == "QuadraticEaseOut") return Easing::QuadraticEaseOut;
    if (name == "QuadraticEaseInEaseOut") return Easing::QuadraticEaseInEaseOut;
    return Easing::Instant;
}

double ease(const EasedValue& e) noexcept {
    // A NaN duration fails the test, so it counts as finished as well.
    const double p = e.duration > 0 ? 1 - e.remaining / e.duration : 1.0;
    const double d = e.target - e.start;
    switch (e.easing) {
        case Easing::Linear:
            return e.start + d * p;
        case Easing::QuadraticEaseIn:
            return e.start + d * (p * p);
        case Easing::QuadraticEaseOut:
            return e.start + d * (1 - (1 - p) * (1 - p));
        case Easing::QuadraticEaseInEaseOut:
            // The halves meet at p = 0.5 with half the distance covered. From 0 to 10, p = 0.25
            // gives 10 * 0.5 * 0.25 = 1.25.
            if (p < 0.5) return e.start + d * 0.5 * ((2 * p) * (2 * p));
            return e.start + d * 0.5 * (2 - (2 - 2 * p) * (2 - 2 * p));
        // Instant jumps to the target even while time remains.
        default:
            return e.target;
    }
}

}  // namespace qz::sim
