#include "sim/weapons/movement_error.h"

#include "sim/weapons/rule_values.h"

namespace qz::sim {

MovementError parse_movement_error(const nlohmann::json& error) {
    MovementError result;
    // Curve i of "move", then curve i of "tag": of several faults, the one
    // met first in that order is reported.
    for (std::size_t i = 0; i < 7; ++i) {
        result.move[i] = parse_weapon_curve(error.at("move").at(i), "move");
        result.tag[i] = parse_weapon_curve(error.at("tag").at(i), "tag");
    }
    result.land = parse_weapon_curve(error.at("land"), "land");
    result.decay = read_decay_rule(error.at("decay"));
    result.tagMin = rule_number_at(error, "tagMin");
    return result;
}

}  // namespace qz::sim
