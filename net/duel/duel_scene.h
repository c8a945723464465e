#pragma once
// Duel scenes: one authored set-up of a map (where each side may spawn and
// face, the freeze and fight lengths, the player's side, the smokes). Plain
// values; a DuelSceneList owns its scenes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/math/vec3.h"

namespace qz::net {

// Where one side spawns: an axis-aligned box of feet points and a yaw range.
struct DuelSpawnArea {
    qz::sim::Vec3 min;
    qz::sim::Vec3 max;
    double yaw_min = 0.0;  // radians, the range a spawn may face
    double yaw_max = 0.0;
    // The point shown to the player: the area's centre when parsed, replaced
    // by the fitted centre and then by compute_sight_points.
    qz::sim::Vec3 sight_point;
    // Floor points where the player capsule was found to stand (filled by
    // the spawn checks); the room falls back to them when random spawns fail.
    std::vector<qz::sim::Vec3> candidates;
};

// A smoke placed at round start.
struct DuelSmoke {
    std::uint8_t agent = 0;  // 0 "shade", 1 "thistle", 2 "sulfur", 3 "gale"
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double delay_seconds = 0.0;  // 0 to 120 after round start
};

struct DuelScene {
    std::string id;  // 1 to 64 bytes, unique within a list
    DuelSpawnArea attacker;
    DuelSpawnArea defender;
    std::uint64_t freeze_ticks = 0;      // ceil(freezeSeconds x 128)
    std::uint64_t time_limit_ticks = 0;  // ceil(timeLimit x 128)
    double weight = 1.0;                 // kept; every scene is drawn alike
    std::optional<bool> player_side;     // true: the human player attacks
    std::vector<DuelSmoke> smokes;       // at most 6
};

}  // namespace qz::net
