#pragma once
// What the shot pose reads of a duel room's hit-target settings: the weapon
// the target holds and whether it aims down sights. The room copies its
// record for every shot and fills both from the target.

#include <optional>
#include <string>

namespace qz::sim {

struct HitTargetSettings {
    std::optional<std::string> weapon;  // the target's equipped weapon id
    std::optional<std::string> zoom;    // "ads" while the target aims down sights
};

}  // namespace qz::sim
