#pragma once
// The spread that the shooter's movement adds ("movementError" and its
// "zoomed" variant).

#include <array>

#include <nlohmann/json.hpp>

#include "sim/weapons/fire_pattern.h"

namespace qz::sim {

struct MovementError {
    std::array<WeaponCurve, 7> move;  // per WeaponMoveState, degrees over the speed fraction
    std::array<WeaponCurve, 7> tag;   // replaces `move` while the shooter is slowed by tagging
    WeaponCurve land;                 // factor over the seconds since landing
    DecayRule decay;
    double tagMin = 0;                // least speed fraction at which a `tag` curve applies
};

// "move" and "tag" (at least seven curves each, read alternately), "land",
// "decay", "tagMin". Keys only the outer block carries ("zoomed", "walkDelay",
// "runTrigger") are not read here. Throws the JSON library's errors and
// "Nonfinite weapon rule " + key.
MovementError parse_movement_error(const nlohmann::json& error);

}  // namespace qz::sim
