#pragma once
// Gale's movement abilities: Liftoff (a timed upward lift), Slipstream
// (prime, then dash along the movement input), glide (slow fall with
// steering while the glide bit is held) and the request for the Shardstorm
// knives; with the post-movement timers and the Slipstream recharge by
// kills. Nimbus, gale's smoke, is stepped on its own by the duel room.
//
// The pieces that step_abilities, AbilityState::after_move, on_kills and
// ability_view dispatch to for a gale state; callers have checked that the
// state is active and its agent is gale. Tick-thread code: nothing throws;
// only appending events allocates.

#include <cstdint>
#include <vector>

#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/abilities/ability_step.h"
#include "sim/math/vec3.h"
#include "sim/movement/movement_state.h"

namespace qz::sim {

// The gale branch of step_abilities: Shardstorm request, Liftoff key and
// lift, glide, Slipstream key and dash push, in that order.
void step_gale(AbilityState& state, const AbilityRules& rules, std::int64_t tick,
               const AbilityKeys& keys, const DecodedInput& input, MovementState& movement,
               bool on_ground, double glide_floor_distance, AbilityStepResult& result);

// Slipstream phase changes by time and the wall stop of a dash; the glide
// block after a wall contact.
void gale_after_move(AbilityState& state, const AbilityRules& rules, std::int64_t tick,
                     bool wall_contact, const Vec3& contact_normal);

// Counts kills toward restoring every Slipstream charge at once.
void gale_on_kills(AbilityState& state, const AbilityRules& rules, std::int32_t kills,
                   std::vector<AbilityEvent>& events);

// Fewer than liftoff.recoverySeconds have passed since the last Liftoff.
bool liftoff_recovering(const AbilityState& state, const AbilityRules& rules, std::int64_t tick);

}  // namespace qz::sim
