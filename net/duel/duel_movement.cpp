#include "net/duel/duel_movement.h"

#include "sim/movement/player_step.h"

namespace qz::net {

sim::ObstacleCylinder obstacle_from_player(const sim::MovementRules& rules, const PlayerState& other) {
    const sim::Vec3& feet = other.movement.position;
    return {feet.x, feet.y, feet.z, 1.0, rules.capsule.radius,
            kDuelistHeight - kDuelistCrouchShrink * other.movement.crouch};
}

PlayerState step_duel_player(PlayerState state, const sim::PlayerInput& input, const sim::MovementRules& rules,
                             const MovementMap& world, std::string_view weapon_id, double speed_factor,
                             std::span<const sim::ObstacleCylinder> obstacles) {
    sim::MoveModifiers modifiers;
    modifiers.run_speed = sim::weapon_run_speed(rules, weapon_id);
    modifiers.speed_factor = speed_factor;
    modifiers.obstacles = obstacles;
    sim::step_player_input(rules, state.movement, input, world, modifiers);
    return state;
}

}  // namespace qz::net
