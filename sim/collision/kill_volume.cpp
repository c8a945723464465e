/*
 * Bounds a triangle mesh with a box and tests whether a point lies inside it. The builder stores
 * box and triangles together; the query rejects by box first, then counts ray crossings, which is
 * meaningful only for a closed surface.
 */
#include "sim/collision/kill_volume.h"

#include <algorithm>

#include "sim/collision/collision_bvh.h"

namespace qz::sim {

KillVolume make_kill_volume(std::vector<CollisionTriangle> triangles) {
    KillVolume volume;
    if (!triangles.empty()) {
        // Seeding from a real vertex keeps the origin out of the box: x from 5 to 8 gives min.x 5,
        // not 0.
        volume.min = volume.max = triangles.front().a;
        for (const CollisionTriangle& t : triangles) {
            for (const Vec3f* v : {&t.a, &t.b, &t.c}) {
                volume.min.x = std::min(volume.min.x, v->x);
                volume.min.y = std::min(volume.min.y, v->y);
                volume.min.z = std::min(volume.min.z, v->z);
                volume.max.x = std::max(volume.max.x, v->x);
                volume.max.y = std::max(volume.max.y, v->y);
                volume.max.z = std::max(volume.max.z, v->z);
            }
        }
    }
    // Moved last, since the loop above still reads the list.
    volume.triangles = std::move(triangles);
    return volume;
}

bool point_in_kill_volume(const KillVolume& volume, const Vec3& point) {
    if (volume.triangles.empty()) return false;
    const Vec3 lo = widen(volume.min);
    const Vec3 hi = widen(volume.max);
    if (point.x < lo.x || point.x > hi.x || point.y < lo.y || point.y > hi.y || point.z < lo.z || point.z > hi.z) {
        return false;
    }
    // A fixed, deliberately skewed direction keeps the ray off the axis-aligned
    // edges and faces that volumes are usually built from.
    const Vec3 direction{0.2873, 0.9219, 0.2601};
    std::size_t crossings = 0;
    for (const CollisionTriangle& t : volume.triangles) {
        // Only hits with a positive result count, so surfaces behind the point do not.
        if (intersect_ray_triangle(point, direction, t, 1e-12) > 0.0) ++crossings;
    }
    // Odd means inside: a point in a notch that crosses two walls is outside.
    return crossings % 2 == 1;
}

}  // namespace qz::sim
