#pragma once
// Torch's two abilities. The satchel is thrown, sticks to the first surface it
// meets, arms after armSeconds and is detonated by the key (at least throttle
// after the throw) or by its lifetime, pushing its thrower away and, when
// armed, blasting the opponent. The rocket launcher opens a window of
// ultSeconds; it fires one rocket whose speed follows the rocketSpeed curve and
// which explodes on impact or at the end of its life, the launch pushing the
// thrower back. Pushes set the velocity and then shape the movement step's
// acceleration, friction and braking for a short time.
//
// Everything runs on the tick thread, never throws and allocates only when it
// appends to the result's blast and event lists. A null world means there is
// no projectile world: nothing is hit and every sight line is clear.

#include <cstdint>
#include <span>

#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/abilities/ability_step.h"
#include "sim/collision/projectile_bvh.h"
#include "sim/math/vec3.h"
#include "sim/movement/movement_state.h"

namespace qz::sim {

// The torch branch of step_abilities: a slot key puts the launcher away (the
// window stays open), then step_torch, the push shaping, and the busy block
// (torch_busy, declared with TorchState) with its run speed.
void step_torch_abilities(TorchState& torch, const TorchRules& rules, std::int64_t tick,
                          const AbilityKeys& keys, const DecodedInput& input,
                          MovementState& movement, double weapon_run_speed, const Vec3& eye,
                          const ProjectileBvh* world, AbilityStepResult& result);

// Satchel flight, key and throw, launcher window and fire, rocket flight, for
// one tick; yaw and pitch are the input's view angles in radians.
void step_torch(TorchState& torch, const TorchRules& rules, std::int64_t tick,
                const AbilityKeys& keys, double yaw, double pitch, MovementState& movement,
                const Vec3& eye, const ProjectileBvh* world, AbilityStepResult& result);

// Blows the live satchel up where it is: pushes the thrower when he is within
// blastRadius and one of three sight lines from the satchel reaches him, and
// blasts the opponent when it was armed.
void detonate_satchel(TorchState& torch, const TorchRules& rules, std::int64_t tick,
                      MovementState& movement, const ProjectileBvh* world,
                      AbilityStepResult& result);

// Replaces the velocity by the impulse, lifts the player off the ground when it
// points up, and remembers the push (the newest four).
void push_knockback(TorchState& torch, MovementState& movement, const Vec3& impulse,
                    std::uint8_t kind, std::int64_t tick);

// The velocity after a satchel push: satchel at s, thrower's capsule centre at
// centre, thrower height above his take-off point height.
Vec3 satchel_knockback(const TorchRules& rules, const Vec3& velocity, const Vec3& centre,
                       const Vec3& satchel, double height);

// Multiplies the result's acceleration, friction and braking factors by the
// shaping of every remembered push still within its force time, and sets the
// decay override of the last one.
void apply_knockback_modifiers(const TorchState& torch, const TorchRules& rules,
                               std::int64_t tick, AbilityStepResult& result);

// The segment from -> to is clear of the world, 5 cm of slack at the far end;
// always clear when shorter than 10 cm or without a world.
bool ability_line_of_sight(const Vec3& from, const Vec3& to, const ProjectileBvh* world);

// Rocket speed in m/s after t seconds of flight: 5 without keys, the first or
// last value outside the keys, else the segment's line or cubic Hermite.
double rocket_speed(std::span<const RocketSpeedKey> keys, double t);

}  // namespace qz::sim
