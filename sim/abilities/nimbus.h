#pragma once
// Nimbus, gale's thrown smoke. A press commits a charge; after commitTicks the
// projectile leaves from in front of the eye, flies under reduced gravity,
// bends toward the aim while the key stays held, and bursts into a smoke where
// it meets the projectile world or where its fuse runs out. A player keeps up
// to three smokes, each growing, living and shrinking by its own age.
//
// All functions are pure arithmetic on the caller's records, never throw and
// never allocate; step_nimbus casts at most one ray per tick.

#include <cstdint>

#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/collision/projectile_bvh.h"
#include "sim/math/vec3.h"

namespace qz::sim {

// v turned toward the unit direction target by at most max_angle radians,
// keeping its length. v comes back unchanged when it is (nearly) zero, already
// along target, or exactly opposite it (no plane to turn in).
Vec3 rotate_toward(const Vec3& v, const Vec3& target, double max_angle);

// Size factor 0..1 of a smoke at the given age in ticks: the expand curve over
// the growth time, then 1, times the contract curve over the last
// telegraphTicks; 0 before it forms and from lifeTicks on.
double nimbus_scale(const NimbusRules& rules, std::int64_t age);

// A smoke slot holds a live smoke at tick: formed, and younger than lifeTicks.
bool nimbus_smoke_live(const NimbusSmoke& smoke, const NimbusRules& rules, std::int64_t tick);

// One tick of a gale seat's Nimbus, after the movement step.
//   unlimited   GaleRules::unlimited: presses spend no charge
//   key_pressed AbilityKeys flag 0 (press edge of button bit 16)
//   key_held    button bit 16 set this tick (AbilityKeys does not carry it)
//   eye         the eye after the move; yaw, pitch the view plus aim recoil
//   gravity     MovementRules::gravity, m/s^2
//   world       the map's projectile world, or null for none (nothing is hit)
// The flight collides with every triangle of the world, the projectile set
// included, from either side.
void step_nimbus(NimbusState& state, const NimbusRules& rules, bool unlimited,
                 std::int64_t tick, bool key_pressed, bool key_held, const Vec3& eye,
                 double yaw, double pitch, double gravity, const ProjectileBvh* world);

}  // namespace qz::sim
