#include "sim/abilities/first_ray_hit.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace qz::sim {

namespace {

// (distance, triangle) ascending is the order of ray_hits.
bool before(const ProjectileHit& a, const ProjectileHit& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.triangle < b.triangle);
}

}  // namespace

std::optional<ProjectileHit> first_ray_hit(const ProjectileBvh& world, const Vec3& origin,
                                           const Vec3& direction, double max_distance) {
    std::optional<ProjectileHit> best;
    // The search limit shrinks to just above the best distance rather than to
    // it: a triangle at exactly that distance with a lower index must still
    // pass the box and triangle tests, or the answer would depend on the
    // traversal order where ray_hits' does not.
    double limit = max_distance;
    walk_projectile_bvh(world, origin, direction, limit, [&](std::uint32_t tri, const ProjectileTriangle& triangle) {
        const std::optional<ProjectileHit> hit = intersect_projectile_triangle(origin, direction, limit, triangle, tri);
        if (hit && (!best || before(*hit, *best))) {
            best = hit;
            limit = std::nextafter(hit->distance, std::numeric_limits<double>::infinity());
        }
        return false;
    });
    return best;
}

}  // namespace qz::sim
