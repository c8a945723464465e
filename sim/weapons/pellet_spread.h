#pragma once
// Placing pellets inside a spread cone from seeded random draws; the same seed
// always gives the same pellets. Nothing here allocates.

#include <cstdint>

#include "sim/math/vec3.h"
#include "sim/weapons/shot_request.h"

namespace qz::sim {

// The direction at angle b^power x `angle_degrees` from the unit `axis`, turned
// 2 pi a around it. An angle of 0 or below returns `axis` unchanged.
Vec3 cone_sample(const Vec3& axis, double angle_degrees, double power, double a, double b) noexcept;

// Fills the directions and draws of request.pellets[0 .. pellet_count) (at most
// 16) inside request.spread_degrees around `aim`. Each pellet takes the best of
// retries + 1 candidate draw pairs (none when retries < 0), the one farthest
// from the pellets already placed, so that one shot's pellets spread apart.
void spread_pellets(ShotRequest& request, const Vec3& aim, double power, std::int32_t retries,
                    std::uint32_t& seed) noexcept;

}  // namespace qz::sim
