/*
 * Builds a MovementError from its JSON block with the curve, number and decay readers that the
 * fire patterns use.
 */
#include "sim/weapons/movement_error.h"

#include "sim/weapons/rule_values.h"

namespace qz::sim {

MovementError parse_movement_error(const nlohmann::json& error) {
    MovementError result;
    const nlohmann::json& move = error.at("move");
    const nlohmann::json& tag = error.at("tag");
    // Entries past the seventh are ignored; a short array throws when the loop reaches the missing
    // index.
    for (std::size_t i = 0; i < 7; ++i) {
        result.move[i] = parse_weapon_curve(move.at(i), "move");
        result.tag[i] = parse_weapon_curve(tag.at(i), "tag");
    }
    result.land = parse_weapon_curve(error.at("land"), "land");
    result.decay = read_decay_rule(error.at("decay"));
    result.tagMin = rule_number_at(error, "tagMin");
    return result;
}

}  // namespace qz::sim
