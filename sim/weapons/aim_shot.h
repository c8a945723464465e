#pragma once
// Building the ShotRequest of one shot: recoil on the view, the channel's
// shot, the spread cone from the pattern and the movement spread, and the
// pellets inside it. Called by update_weapon; allocates nothing.

#include <cstdint>

#include "sim/math/vec3.h"
#include "sim/weapons/shot_request.h"
#include "sim/weapons/weapon_rules.h"
#include "sim/weapons/weapon_state.h"

namespace qz::sim {

// Fills `request` for a shot of `state` with `model`. `yaw` and `pitch` are
// the view angles, moved by the recoil (not for a weapon with projectile
// alternate fire). Never writes more than 16 pellets, whatever the magazine
// holds: the pellet count is clamped to 0..16.
void aim_shot(ShotRequest& request, WeaponState& state, const WeaponDefinition::Model& model,
              const TriggerInput& trigger, double& yaw, double& pitch, const Vec3& eye, double interval_seconds,
              std::uint32_t& seed) noexcept;

}  // namespace qz::sim
