#pragma once
// The first triangle a ray meets in the projectile world, projectile-set
// triangles and back faces included: exactly the first entry that
// ProjectileBvh::ray_hits would return (nearest distance, then lowest triangle
// index), found without building the whole list, so a tick can ask it without
// allocating.

#include <optional>

#include "sim/collision/projectile_bvh.h"
#include "sim/math/vec3.h"

namespace qz::sim {

// Nearest hit with 1e-7 < distance < max_distance; empty when nothing is hit.
// The direction is not normalised. Never allocates; walks the tree with
// walk_projectile_bvh, so it throws only for a hand-assembled node list
// deeper than the walk's stack (a built tree never is).
std::optional<ProjectileHit> first_ray_hit(const ProjectileBvh& world, const Vec3& origin,
                                           const Vec3& direction, double max_distance);

}  // namespace qz::sim
