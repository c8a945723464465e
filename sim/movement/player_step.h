#pragma once
// The fixed-step player movement: one call advances one player by one tick of
// 1/128 s (ground, air, jump, crouch, landing and tagging slows, ropes,
// obstacle push-out, collision, kill volumes).
//
// Tick-thread code: allocates nothing and never throws on a map whose BVHs
// came from build_collision_bvh. Inputs are integers, so nothing a client
// sends can make the state non-finite.

#include <cstdint>

#include "sim/collision/movement_map.h"
#include "sim/movement/movement_rules.h"
#include "sim/movement/movement_state.h"

namespace qz::sim {

// Seconds per tick.
inline constexpr double kTickSeconds = 1.0 / 128.0;
// Radians per yaw or pitch unit: 2 pi / 65536.
inline constexpr double kAngleUnitRadians = 9.587379924285257e-05;

DecodedInput decode_player_input(const MovementRules& rules, const PlayerInput& input);

// Advances `state` by one tick. Returns true when a rope moved the player
// (the rest of the step is skipped), otherwise the new in_kill_volume.
bool step_player(const MovementRules& rules, MovementState& state, const DecodedInput& input,
                 const qz::net::MovementMap& map, const MoveModifiers& modifiers);

// decode_player_input, then step_player with a copy of the modifiers.
bool step_player_input(const MovementRules& rules, MovementState& state, const PlayerInput& input,
                       const qz::net::MovementMap& map, const MoveModifiers& modifiers);

// Blends two states at `fraction` (yaw the short way round, not wrapped).
ViewPose interpolate_player_state(const MovementRules& rules, const MovementState& from,
                                  const MovementState& to, double fraction);

// Starts tagging slow `row` (0..2) unless a stronger one runs; other rows are ignored.
void start_tag_slow(MovementState& state, int row);

// Speed multiplier of the running tagging slow, 1 when none.
double tag_slow_factor(const MovementState& state);

}  // namespace qz::sim
