#include "sim/abilities/first_ray_hit.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qz::sim {

namespace {

constexpr std::size_t kStackSize = 128;

// (distance, triangle) ascending is the order of ray_hits.
bool before(const ProjectileHit& a, const ProjectileHit& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.triangle < b.triangle);
}

}  // namespace

std::optional<ProjectileHit> first_ray_hit(const ProjectileBvh& world, const Vec3& origin,
                                           const Vec3& direction, double max_distance) {
    std::optional<ProjectileHit> best;
    if (world.nodes.empty()) return best;
    // The search limit shrinks to just above the best distance rather than to
    // it: a triangle at exactly that distance with a lower index must still
    // pass the box and triangle tests, or the answer would depend on the
    // traversal order where ray_hits' does not.
    double limit = max_distance;
    std::uint32_t stack[kStackSize];
    std::size_t size = 0;
    stack[size++] = 0;
    while (size > 0) {
        const std::uint32_t index = stack[--size];
        const ProjectileBvhNode& node = world.nodes[index];
        if (!intersect_ray_box(origin, direction, node.min, node.max, limit)) continue;
        if (node.right != 0) {
            // The build refuses trees deeper than the stack; the check only
            // keeps a malformed tree from writing past it.
            if (size + 2 > kStackSize) return best;
            stack[size++] = index + 1;
            stack[size++] = node.right;
            continue;
        }
        for (std::uint32_t k = node.first; k < node.end; ++k) {
            const std::uint32_t tri = world.order[k];
            const std::optional<ProjectileHit> hit =
                intersect_projectile_triangle(origin, direction, limit, world.triangles[tri], tri);
            if (hit && (!best || before(*hit, *best))) {
                best = hit;
                limit = std::nextafter(hit->distance, std::numeric_limits<double>::infinity());
            }
        }
    }
    return best;
}

}  // namespace qz::sim
