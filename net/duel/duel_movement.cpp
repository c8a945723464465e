/*
 * Turns the other duelist into an obstacle cylinder and runs one movement step for a seat. The
 * PlayerState forms pass their movement part to the forms that do the work, so both give the same
 * result.
 */
#include "net/duel/duel_movement.h"

#include "sim/movement/player_step.h"

namespace qz::net {

sim::ObstacleCylinder obstacle_from_player(const sim::MovementRules& rules, const PlayerState& other) {
    return obstacle_from_body(rules, other.movement.position, other.movement.crouch);
}

sim::ObstacleCylinder obstacle_from_body(const sim::MovementRules& rules, const sim::Vec3& feet, double crouch) {
    // The height falls linearly with crouch: at 0.5 it is 1.96 - 0.6 * 0.5 = 1.66 m.
    return {feet.x, feet.y, feet.z, 1.0, rules.capsule.radius, kDuelistHeight - kDuelistCrouchShrink * crouch};
}

PlayerState step_duel_player(PlayerState state, const sim::PlayerInput& input, const sim::MovementRules& rules,
                             const MovementMap& world, std::string_view weapon_id, double speed_factor,
                             std::span<const sim::ObstacleCylinder> obstacles) {
    step_duel_movement(state.movement, input, rules, world, weapon_id, speed_factor, obstacles);
    return state;
}

void step_duel_movement(sim::MovementState& movement, const sim::PlayerInput& input, const sim::MovementRules& rules,
                        const MovementMap& world, std::string_view weapon_id, double speed_factor,
                        std::span<const sim::ObstacleCylinder> obstacles) {
    sim::MoveModifiers modifiers;
    // Looked up before the step touches movement, so an unknown weapon throws with the state still
    // unchanged. Modifiers not set here keep their defaults.
    modifiers.run_speed = sim::weapon_run_speed(rules, weapon_id);
    modifiers.speed_factor = speed_factor;
    modifiers.obstacles = obstacles;
    sim::step_player_input(rules, movement, input, world, modifiers);
}

}  // namespace qz::net
