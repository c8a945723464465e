#pragma once
// The plain movement step of a duel seat: the movement step of the collision
// world with the weapon in hand's run speed, its zoom movement factor and the
// other duelist's body as an obstacle, every other movement modifier neutral.
// The duel room takes it whenever no ability shapes the seat's movement.
//
// Tick-thread code: allocates nothing. step_duel_player throws only for a
// weapon the movement rules give no run speed, which the duel rules rule out
// for every weapon a room can hand a seat.

#include <span>
#include <string_view>

#include "net/player_state.h"
#include "sim/collision/movement_map.h"
#include "sim/movement/movement_rules.h"
#include "sim/movement/movement_state.h"

namespace qz::net {

// The standing and fully crouched height of a duelist's body, metres.
inline constexpr double kDuelistHeight = 1.96;
inline constexpr double kDuelistCrouchShrink = 0.6;

// The other duelist as a cylinder: based at their feet, the capsule radius of
// the rules, 1.96 m tall standing and 0.6 m less at full crouch.
sim::ObstacleCylinder obstacle_from_player(const sim::MovementRules& rules, const PlayerState& other);

// The same cylinder from the duelist's feet and crouch alone.
sim::ObstacleCylinder obstacle_from_body(const sim::MovementRules& rules, const sim::Vec3& feet, double crouch);

// One movement step of `state` (a copy) with neutral modifiers but for the
// run speed of `weapon_id`, `speed_factor` and `obstacles`; returns the state
// with its new movement part, the player id and weapon block unchanged.
// Throws std::invalid_argument "Unknown weapon movement speed for " + id when
// the rules list no run speed for the weapon.
PlayerState step_duel_player(PlayerState state, const sim::PlayerInput& input, const sim::MovementRules& rules,
                             const MovementMap& world, std::string_view weapon_id, double speed_factor,
                             std::span<const sim::ObstacleCylinder> obstacles);

// The same step on `movement` in place, without copying the player: what
// step_duel_player gives as the movement part. On the throw `movement` is
// left as it was.
void step_duel_movement(sim::MovementState& movement, const sim::PlayerInput& input, const sim::MovementRules& rules,
                        const MovementMap& world, std::string_view weapon_id, double speed_factor,
                        std::span<const sim::ObstacleCylinder> obstacles);

}  // namespace qz::net
